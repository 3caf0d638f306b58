// SPDX-License-Identifier: MIT
// One-shot reads: a host's read request cut into byte-aligned pieces of at most the block length,
// each queued once per host key.
#pragma once

#include <norvad_tessal.h>

#include <QList>

#include <cstdint>

// Where the pieces of a one-shot read start and how long they are in all.
struct OnceReadSpan {
    int32_t start;
    int64_t total;
    bool bitSteps;  // bit areas: a piece's count is in bytes and its address moves by 8 per byte
};

// Prepares the host's record for queueing (param fields 0, station in single-station mode, start
// and total as address and count) and returns the span. `converted` is the address of its text.
OnceReadSpan prepareOnceRead(PlcVar& record, int32_t converted, bool multiStation,
                             int32_t defaultStation);

// Appends the span's pieces of at most `blockLength` to `list`, each unless an entry of the same
// key and place is queued already or the list is full. The record ends holding the last piece.
void appendOnceReadPieces(QList<PlcVar>& list, PlcVar& record, const OnceReadSpan& span,
                          int32_t blockLength);
