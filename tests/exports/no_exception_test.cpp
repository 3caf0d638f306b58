// SPDX-License-Identifier: MIT
// No exception leaves the library: with every operator new of the process failing (this program
// replaces it), each export the failure reaches ends with its failure value, holds no lock
// afterwards, and works again once memory is back. Only the public header and the shared library.
#include <gtest/gtest.h>

#include <norvad_tessal.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdlib>
#include <new>

#include "plc_reply.h"

namespace {
std::atomic<bool> g_failing{false};
std::atomic<long> g_refused{0};

void* allocate(std::size_t n) {
    if (g_failing.load()) {
        ++g_refused;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

// Allocations fail while one of these lives.
struct NoMemory {
    NoMemory() { g_failing = true; }
    ~NoMemory() { g_failing = false; }
};
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
// Qt 6 keeps a QList's elements in a block of its own, taken with malloc and realloc rather than
// operator new (Qt 5 holds a record of the size of PlcVar through a pointer from new), and throws
// std::bad_alloc when malloc fails. So that the same allocations fail there, malloc and realloc fail
// too while a NoMemory lives, passed on to the C library otherwise. Sanitizer builds keep their own
// malloc (Qt 5 there: operator new alone reaches every allocation of the library).
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) && defined(__GLIBC__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void* malloc(std::size_t n) {
    if (g_failing.load()) {
        ++g_refused;
        return nullptr;
    }
    return __libc_malloc(n);
}
void* realloc(void* p, std::size_t n) {
    if (g_failing.load()) {
        ++g_refused;
        return nullptr;
    }
    return __libc_realloc(p, n);
}
}
#endif
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

ComInfo g_info;

PlcVar wordVar(int32_t address, int32_t count, int32_t station) {
    PlcVar v{};
    v.linkId = 1;
    v.area = 3;
    v.address = address;
    v.station = station;
    v.count = count;
    return v;
}

TEST(NoExceptionAtTheExports, AFailedAllocationGivesEachExportsFailureValue) {
    g_info = ComInfo{};
    g_info.maxBlockLength = 32;
    g_info.defaultStation = 1;
    g_info.retryLimit = 0;
    g_info.linkId = 1;
    g_info.multiStation = 1;
    SetComInfo(&g_info);
    const QString label, text = QStringLiteral("200");  // word 100
    const QByteArray values = QByteArray::fromHex("3412");
    QByteArray back;

    // Image writes that need a new page of a station.
    int32_t r = -2;
    {
        NoMemory none;
        r = SetRegisterData(&label, 3, &text, 5, &values, 1, 0, 0);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(GetRegisterData(&label, 3, &text, 5, &back, 1), 1);
    EXPECT_EQ(back.toHex(), "0000");
    EXPECT_EQ(SetRegisterData(&label, 3, &text, 5, &values, 1, 0, 0), 1);
    EXPECT_EQ(GetRegisterData(&label, 3, &text, 5, &back, 1), 1);
    EXPECT_EQ(back.toHex(), "3412");

    // List entries.
    const PlcVar write = wordVar(7, 1, 5);
    PlcVar once = wordVar(0, 2, 5);
    once.addressText = QStringLiteral("40");
    QList<PlcVarDef> defs;
    defs.append(PlcVarDef{});
    defs.first().area = 3;
    defs.first().addressText = QStringLiteral("10");
    defs.first().count = 4;
    defs.first().station = 5;
    int32_t lists[4] = {-2, -2, -2, -2};
    {
        NoMemory none;
        lists[0] = AddListWriteVar(&write, 1);
        lists[1] = AddListReadVar(&write);
        lists[2] = AddListOnceReadVar(&once, 0);
        lists[3] = ReCreatReadVarList(&defs);
    }
    for (int32_t length : lists) EXPECT_EQ(length, 0);
    EXPECT_EQ(AddListWriteVar(nullptr, 0), 0);
    EXPECT_EQ(AddListReadVar(nullptr), 0);
    EXPECT_EQ(AddListOnceReadVar(nullptr, 0), 0);

    // A request that cannot be queued, then a reply whose values cannot be kept.
    const PlcVar read = wordVar(300, 2, 9);  // a station nothing was stored for yet
    ASSERT_EQ(AddListReadVar(&read), 1);
    const auto* refused = reinterpret_cast<const PendingRequest*>(&g_info);
    {
        NoMemory none;
        refused = ComCommunication();
    }
    EXPECT_EQ(refused, nullptr);
    PendingRequest* request = ComCommunication();
    ASSERT_NE(request, nullptr);
    const QByteArray reply = withCrc(QByteArray::fromHex("090404abcd1234"));
    ASSERT_EQ(request->replyLength, reply.size());
    const PlcVar* result = nullptr;
    {
        NoMemory none;
        result = DataCom(&reply, reply.size());
    }
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->resultCode, 11);  // like a reply that failed its check, given up
    // Memory is back: the same read is served and stored, and no lock was left taken.
    ASSERT_NE(request = ComCommunication(), nullptr);
    EXPECT_EQ(DataCom(&reply, reply.size())->resultCode, 1);
    const QString at300 = QStringLiteral("600");
    EXPECT_EQ(GetRegisterData(&label, 3, &at300, 9, &back, 2), 1);
    EXPECT_EQ(back.toHex(), "cdab3412");
    EXPECT_GT(g_refused.load(), 0);
}

}  // namespace
