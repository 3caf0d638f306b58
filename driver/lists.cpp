// SPDX-License-Identifier: MIT
// The list exports: each takes listMutex for its list work and leaves the work to vars/.
#include "driver/tessal_driver.h"

#include "core/protocol_numbers.h"
#include "vars/address.h"
#include "vars/once_reads.h"
#include "vars/rebuild.h"

int32_t NorvadTessal::AddListReadVar(const PlcVar* newVar) {
    QMutexLocker lists(&listMutex);
    if (newVar) cyclicReadList.append(*newVar);
    return cyclicReadList.size();
}

int32_t NorvadTessal::AddListWriteVar(const PlcVar* newVar, int32_t force) {
    QMutexLocker lists(&listMutex);
    if (!newVar) return writeList.size();
    return writeList.add(*newVar, force == 1);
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
    const int32_t converted = convertAddress(newVar->area, newVar->addressText);
    if (converted < 0) return 0;
    // From here on the host's record itself carries the piece being queued.
    const OnceReadSpan span =
        prepareOnceRead(*newVar, converted, multiStationMode(), info().defaultStation);
    const int32_t m = blockLength();
    QMutexLocker lists(&listMutex);
    appendOnceReadPieces(onceReadList, *newVar, span, m);
    return onceReadList.size();
}

int32_t NorvadTessal::ReCreatReadVarList(const QList<PlcVarDef>* defs) {
    QMutexLocker lists(&listMutex);
    if (!defs) return 0;
    cyclicReadList.clear();
    if (defs->isEmpty()) return 0;

    ComInfo& ci = info();
    cycleCounter = 0;
    ci.cycleFinished = 0;
    const RebuildSettings settings{blockLength(), multiStationMode(), ci.defaultStation,
                                   ci.frameVariant, ci.linkId};
    cyclicReadList.assign(buildReadBlocks(*defs, settings));
    return settings.multiStation ? cyclicReadList.size() : 0;
}
