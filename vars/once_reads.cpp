// SPDX-License-Identifier: MIT
#include "vars/once_reads.h"

#include "core/areas.h"
#include "core/int32_math.h"
#include "core/protocol_numbers.h"

namespace {

bool sameKeyAndPlace(const PlcVar& a, const PlcVar& b) {
    return a.hostType == b.hostType && a.hostId == b.hostId && a.station == b.station &&
           a.area == b.area && a.address == b.address && a.count == b.count;
}

}  // namespace

OnceReadSpan prepareOnceRead(PlcVar& record, int32_t converted, bool multiStation,
                             int32_t defaultStation) {
    record.param1 = 0;
    record.param2 = 0;
    if (!multiStation) record.station = defaultStation;

    OnceReadSpan span{record.address, record.count, isBitArea(record.area)};
    if (span.bitSteps) {  // areas without an image keep the stored address
        span.start = byteAligned(converted);
        const int64_t bits = int64_t(converted & 7) + record.count;
        span.total = bits / 8 + (bits % 8 ? 1 : 0);
    } else if (record.area == kWordArea) {
        span.start = converted;
    }
    record.address = span.start;
    record.count = int32_t(span.total);
    return span;
}

void appendOnceReadPieces(QList<PlcVar>& list, PlcVar& record, const OnceReadSpan& span,
                          int32_t blockLength) {
    const Pieces pieces(span.total, blockLength);
    const int64_t step = span.bitSteps ? 8 * pieces.limit : pieces.limit;
    for (int64_t i = 0; i < pieces.count; ++i) {
        record.address = wrapAdd(span.start, i * step);
        record.count = int32_t(pieces.lengthOf(i));
        bool duplicate = false;
        for (const PlcVar& e : list) {
            if (sameKeyAndPlace(e, record)) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) continue;
        if (list.size() >= kListCapacity) {
            // Every further piece would be dropped as well; the record ends on the last piece.
            record.address = wrapAdd(span.start, (pieces.count - 1) * step);
            record.count = int32_t(pieces.last);
            break;
        }
        list.append(record);
    }
}
