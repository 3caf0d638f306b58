// SPDX-License-Identifier: MIT
// DataCom: judge the reply to the pending request, store read values, retry or give up, advance
// the list the request came from, notify the host of ended one-shot reads, purge after a give-up,
// and count the polling pass.
#include "driver/tessal_driver.h"

#include "core/int32_math.h"
#include "core/protocol_numbers.h"
#include "protocol/reply_check.h"

#include <new>

namespace {

bool isSuccess(int32_t code) {
    return code == result_code::kOk || code == result_code::kOtherLinkOk;
}

// Copies every field of a list entry into lastResult except the value bytes, which stay empty.
void copyWithoutValue(PlcVar& to, const PlcVar& from) {
    to = from;
    to.value = QByteArray();
}

template <typename Pred>
void removeWhere(QList<PlcVar>& list, Pred pred) {
    for (int i = list.size() - 1; i >= 0; --i) {
        if (pred(list.at(i))) list.removeAt(i);
    }
}

}  // namespace

// A good data reply whose values cannot be kept (the image could not grow) counts as a reply that
// failed its check, so it is retried and given up like one.
int32_t NorvadTessal::handleOwnLinkReply(const QByteArray& reply, int32_t length) {
    const PendingRequest& request = requestQueue.first();
    const ReplyVerdict verdict = judgeOwnLinkReply(request, reply, length);
    if (verdict.store && !storeReplyGuarded(reply)) {
        return result_code::kInvalid + failureShift(request.var);
    }
    return verdict.code;
}

int32_t NorvadTessal::handleOtherLinkReply(const QByteArray& reply, int32_t length) {
    const PendingRequest& request = requestQueue.first();
    const ReplyVerdict verdict = judgeOtherLinkReply(request, reply, length, info().repliesDone);
    if (verdict.store && !storeReplyGuarded(reply)) {
        return result_code::kOtherLinkBase + result_code::kInvalid + failureShift(request.var);
    }
    return verdict.code;
}

bool NorvadTessal::storeReplyGuarded(const QByteArray& reply) {
    QMutexLocker image(&imageMutex);
    try {
        storeReply(reply);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

PlcVar* NorvadTessal::unfinishedDataCom() {
    QMutexLocker lists(&listMutex);
    lastResult.resultCode = result_code::kRetry;
    return &lastResult;
}

PlcVar* NorvadTessal::DataCom(const QByteArray* reply, int32_t length) {
    if (requestQueue.isEmpty()) {
        lastResult.resultCode = result_code::kOk;
        return &lastResult;
    }
    static const QByteArray noBytes;
    const QByteArray& bytes = reply ? *reply : noBytes;
    const bool sameLink = requestQueue.first().var.linkId == info().linkId;
    const int32_t r =
        sameLink ? handleOwnLinkReply(bytes, length) : handleOtherLinkReply(bytes, length);

    QMutexLocker lists(&listMutex);
    ComInfo& ci = info();
    if (isSuccess(r)) {
        commError = false;
        requestQueue.removeFirst();
        ci.repliesDone = saturatingIncrement(ci.repliesDone);  // host-owned: may hold anything
        if (ci.repliesDone < ci.repliesNeeded) {               // more replies complete this request
            lastResult.resultCode = r;
            return &lastResult;
        }
        if (ci.cycleFinished == 0 && sameLink) {
            ++cycleCounter;
            if (cycleCounter > cyclicReadList.size()) {
                cycleCounter = 0;
                ci.cycleFinished = 1;
            }
        }
    } else {
        commError = true;
        cycleCounter = 0;
        ci.cycleFinished = 0;
        ci.retryCount = saturatingIncrement(ci.retryCount);
        if (ci.retryCount <= ci.retryLimit) {  // the same request goes out again
            lastResult.resultCode = result_code::kRetry;
            return &lastResult;
        }
        ci.retryCount = 0;  // given up
        requestQueue.clear();
    }

    listStep(sameLink);

    if (commError) {  // a request was given up: drop the queued writes and one-shot reads
        if (!multiStationMode()) {
            onceReadList.clear();
            writeList.clear();
        } else {
            purgeStation(lastResult.station);
        }
    }
    lastResult.resultCode = r;
    return &lastResult;
}

// Advances the list that the finished request was built from.
void NorvadTessal::listStep(bool sameLink) {
    switch (currentSource) {
    case source::kWriteList:
        if (!writeList.isEmpty()) {
            copyWithoutValue(lastResult, writeList.first());
            writeList.removeFirst();
        }
        break;
    case source::kOnceReadList:
        if (!onceReadList.isEmpty()) {
            const PlcVar& head = onceReadList.first();
            if (sameLink) {
                bool keyStillQueued = false;
                for (int i = 1; i < onceReadList.size() && !keyStillQueued; ++i) {
                    const PlcVar& e = onceReadList.at(i);
                    keyStillQueued = e.hostType == head.hostType && e.hostId == head.hostId;
                }
                const NorvadTessalCallback callback = hostCallback.load();
                if (!keyStillQueued && callback) {
                    callback(info().callbackArg, head.hostType, head.hostId,
                             commError ? kCallbackFailed : kCallbackSucceeded);
                }
            }
            copyWithoutValue(lastResult, onceReadList.first());
            onceReadList.removeFirst();
        }
        break;
    case source::kCyclicReadList:
        if (!cyclicReadList.isEmpty()) {
            copyWithoutValue(lastResult, cyclicReadList.first());
            cyclicReadList.rotate();
        }
        break;
    default:  // no request built yet
        break;
    }
}

// Multi-station purge: the failed station's queued one-shot reads and writes go, the rest stay.
void NorvadTessal::purgeStation(int32_t station) {
    removeWhere(onceReadList, [station](const PlcVar& v) { return v.station == station; });
    writeList.removeIf([station](const PlcVar& v) { return v.station == station; });
}
