// SPDX-License-Identifier: MIT
// Counting replacements of the global allocation functions (see alloc_counter.h).
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace {
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_news{0};

std::atomic<int64_t> g_bytes{0};
std::atomic<int64_t> g_peak{0};

inline void countAlloc() { g_allocs.fetch_add(1, std::memory_order_relaxed); }

// The usable size of a block of this allocator (0 for a null pointer).
inline int64_t blockBytes(void* p) { return p ? int64_t(malloc_usable_size(p)) : 0; }

inline void held(int64_t delta) {
    const int64_t now = g_bytes.fetch_add(delta, std::memory_order_relaxed) + delta;
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {}
}
}  // namespace

#if defined(__GLIBC__)
// glibc exports its allocator under these names, so the interposed malloc family can forward to
// it without dlsym (which itself allocates).
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    if (p) {
        countAlloc();
        held(blockBytes(p));
    }
    return p;
}
void* calloc(std::size_t n, std::size_t size) {
    void* p = __libc_calloc(n, size);
    if (p) {
        countAlloc();
        held(blockBytes(p));
    }
    return p;
}
void* realloc(void* old, std::size_t size) {
    const int64_t before = blockBytes(old);
    void* p = __libc_realloc(old, size);
    if (p) {
        countAlloc();
        held(blockBytes(p) - before);
    } else if (size == 0) {
        held(-before);  // freed
    }
    return p;
}
void free(void* p) {
    held(-blockBytes(p));
    __libc_free(p);
}
}
namespace {
void* rawAlloc(std::size_t size) {
    void* p = __libc_malloc(size);
    held(blockBytes(p));
    return p;
}
void rawFree(void* p) {
    held(-blockBytes(p));
    __libc_free(p);
}
}  // namespace
#    define NT_RAW_ALLOC(size) rawAlloc(size)
#    define NT_RAW_FREE(p) rawFree(p)
static constexpr bool kCountsMalloc = true;
#else
#    define NT_RAW_ALLOC(size) std::malloc(size)
#    define NT_RAW_FREE(p) std::free(p)
static constexpr bool kCountsMalloc = false;
#endif

namespace {
void* countedNew(std::size_t size) {
    if (size == 0) size = 1;
    void* p = NT_RAW_ALLOC(size);
    if (!p) throw std::bad_alloc();
    countAlloc();
    g_news.fetch_add(1, std::memory_order_relaxed);
    return p;
}
}  // namespace

void* operator new(std::size_t size) { return countedNew(size); }
void* operator new[](std::size_t size) { return countedNew(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedNew(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedNew(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { NT_RAW_FREE(p); }
void operator delete[](void* p) noexcept { NT_RAW_FREE(p); }
void operator delete(void* p, std::size_t) noexcept { NT_RAW_FREE(p); }
void operator delete[](void* p, std::size_t) noexcept { NT_RAW_FREE(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { NT_RAW_FREE(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { NT_RAW_FREE(p); }

namespace bench {
uint64_t heapAllocations() { return g_allocs.load(std::memory_order_relaxed); }
uint64_t newAllocations() { return g_news.load(std::memory_order_relaxed); }
bool countsMalloc() { return kCountsMalloc; }
int64_t heapBytesInUse() { return g_bytes.load(std::memory_order_relaxed); }
int64_t heapPeakBytes() { return g_peak.load(std::memory_order_relaxed); }
void resetHeapPeak() {
    g_peak.store(g_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
}
}  // namespace bench
