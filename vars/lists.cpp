// How entries come into the three lists: cyclic reads, writes and one-shot reads.
#include "driver/norvad_tessal.h"
#include "vars/address.h"
#include "vars/pieces.h"

namespace {

constexpr int kListCapacity = 1024;  // writeList and onceReadList through the non-forced paths

bool samePlace(const PlcVar& a, const PlcVar& b) {
    return a.station == b.station && a.area == b.area && a.address == b.address &&
           a.count == b.count;
}

bool sameKeyAndPlace(const PlcVar& a, const PlcVar& b) {
    return a.hostType == b.hostType && a.hostId == b.hostId && samePlace(a, b);
}

}  // namespace

int32_t NorvadTessal::AddListReadVar(const PlcVar* newVar) {
    QMutexLocker lists(&listMutex);
    if (newVar) cyclicReadList.append(*newVar);
    return cyclicReadList.size();
}

int32_t NorvadTessal::AddListWriteVar(const PlcVar* newVar, int32_t force) {
    QMutexLocker lists(&listMutex);
    if (!newVar) return writeList.size();
    if (force == 1 || writeList.size() < 2) {
        writeList.append(*newVar);
        return writeList.size();
    }
    // A newer value for a write waiting behind the head replaces it in place; the head is the
    // entry the scheduler builds from and is never touched.
    for (int i = 1; i < writeList.size(); ++i) {
        if (samePlace(writeList.at(i), *newVar)) {
            writeList[i] = *newVar;
            return writeList.size();
        }
    }
    if (writeList.size() < kListCapacity) writeList.append(*newVar);
    return writeList.size();
}

int32_t NorvadTessal::AddListOnceReadVar(PlcVar* newVar, int32_t direct) {
    if (!newVar) {
        QMutexLocker lists(&listMutex);
        return onceReadList.size();
    }
    if (direct == 1) {
        QMutexLocker lists(&listMutex);
        onceReadList.append(*newVar);
        return onceReadList.size();
    }
    const int32_t b = convertAddress(newVar->area, newVar->addressText);
    if (b < 0) return 0;

    // From here on the host's record itself carries the piece being queued.
    newVar->param1 = 0;
    newVar->param2 = 0;
    if (!multiStationMode()) newVar->station = info().defaultStation;

    const bool bitSteps = isBitArea(newVar->area);
    int32_t start = newVar->address;  // areas without an image keep the stored address
    int64_t total = newVar->count;
    if (bitSteps) {
        start = byteAligned(b);
        const int64_t bits = int64_t(b & 7) + newVar->count;
        total = bits / 8 + (bits % 8 ? 1 : 0);
    } else if (newVar->area == kWordArea) {
        start = b;
    }
    newVar->address = start;
    newVar->count = int32_t(total);

    const Pieces pieces(total, blockLength());
    const int64_t step = bitSteps ? 8 * pieces.limit : pieces.limit;
    QMutexLocker lists(&listMutex);
    for (int64_t i = 0; i < pieces.count; ++i) {
        newVar->address = wrapAdd(start, i * step);
        newVar->count = int32_t(pieces.lengthOf(i));
        bool duplicate = false;
        for (const PlcVar& e : qAsConst(onceReadList)) {
            if (sameKeyAndPlace(e, *newVar)) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) continue;
        if (onceReadList.size() >= kListCapacity) {
            // Every further piece would be dropped as well; the record ends on the last piece.
            newVar->address = wrapAdd(start, (pieces.count - 1) * step);
            newVar->count = int32_t(pieces.last);
            break;
        }
        onceReadList.append(*newVar);
    }
    return onceReadList.size();
}
