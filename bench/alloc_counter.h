// SPDX-License-Identifier: MIT
// Heap allocation counter of the benchmark binary.
//
// alloc_counter.cpp replaces the global operator new/delete and, on glibc, interposes malloc,
// calloc and realloc as well, because Qt's containers (QByteArray, QString, QVector, QHash) take
// their memory from malloc directly. Every successful allocation call counts once; frees are not
// counted. The counters are process-wide and lock-free. The bytes held (by the usable size of each
// block) are followed as well, with a high-water mark that a benchmark may reset.
#pragma once

#include <cstdint>

namespace bench {
// All allocation calls so far (operator new, malloc, calloc, realloc).
uint64_t heapAllocations();
// The subset made through operator new (C++ objects, e.g. the nodes of a QList of records).
uint64_t newAllocations();
// Whether malloc-level counting is active (glibc); otherwise only operator new is seen.
bool countsMalloc();
// Heap bytes held now, and the most held since the last resetHeapPeak().
int64_t heapBytesInUse();
int64_t heapPeakBytes();
void resetHeapPeak();
}  // namespace bench
