// SPDX-License-Identifier: MIT
// Heap allocation counter of the benchmark binary.
//
// alloc_counter.cpp replaces the global operator new/delete and, on glibc, interposes malloc,
// calloc and realloc as well, because Qt's containers (QByteArray, QString, QVector, QHash) take
// their memory from malloc directly. Every successful allocation call counts once; frees are not
// counted. The counters are process-wide and lock-free.
#pragma once

#include <cstdint>

namespace bench {
// All allocation calls so far (operator new, malloc, calloc, realloc).
uint64_t heapAllocations();
// The subset made through operator new (C++ objects, e.g. the nodes of a QList of records).
uint64_t newAllocations();
// Whether malloc-level counting is active (glibc); otherwise only operator new is seen.
bool countsMalloc();
}  // namespace bench
