// SPDX-License-Identifier: MIT
// ComCommunication: what goes out next.
//
// A request still waiting for its reply goes out again. Otherwise the first entry of writeList,
// then of onceReadList, then of cyclicReadList is built into a request; each of the two upper lists
// may send at most five requests in a row before a lower one gets its turn.
#include "driver/tessal_driver.h"

#include "core/protocol_numbers.h"

PendingRequest* NorvadTessal::ComCommunication() {
    QMutexLocker lists(&listMutex);
    if (!requestQueue.isEmpty()) return &requestQueue.first();

    const bool recordFrames = info().frameVariant != 0;
    if (!writeList.isEmpty() && writeBurst <= kBurstLimit) {
        currentSource = source::kWriteList;
        if (recordFrames)
            buildRecordWrite(writeList.first());
        else
            buildWriteRequest(writeList.first());
        ++writeBurst;
    } else if (!onceReadList.isEmpty() && onceReadBurst <= kBurstLimit) {
        currentSource = source::kOnceReadList;
        if (recordFrames)
            buildRecordRead(onceReadList.first());
        else
            buildReadRequest(onceReadList.first());
        ++onceReadBurst;
    } else if (!cyclicReadList.isEmpty()) {
        currentSource = source::kCyclicReadList;
        if (recordFrames)
            buildRecordRead(cyclicReadList.first());
        else
            buildReadRequest(cyclicReadList.first());
        writeBurst = 0;
        onceReadBurst = 0;
    } else {
        writeBurst = 0;
        onceReadBurst = 0;
        info().cycleFinished = 1;
    }
    return requestQueue.isEmpty() ? nullptr : &requestQueue.first();
}
