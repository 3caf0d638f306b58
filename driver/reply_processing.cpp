// DataCom: judge the reply to the pending request, store read values, retry or give up, advance
// the list the request came from, notify the host of ended one-shot reads, purge after a give-up,
// and count the polling pass.
#include "driver/norvad_tessal.h"
#include "vars/pieces.h"

namespace {

// Failure codes are shifted by the variable's hostType: s = hostType + 1 for 0..11, else 1.
int32_t shiftOf(const PlcVar& var) {
    return (var.hostType >= 0 && var.hostType <= 11) ? var.hostType + 1 : 1;
}

bool isSuccess(int32_t code) { return code == 1 || code == 100; }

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

int32_t NorvadTessal::handleOwnLinkReply(const QByteArray& reply, int32_t length) {
    const PendingRequest& req = requestQueue.first();
    const int32_t s = shiftOf(req.var);
    if (length == 0 && req.replyLength != 0) return 40 + s;
    if (length != req.replyLength && req.replyLength != -1) return 70 + s;
    switch (validateReply(reply, length)) {
    case 1: {
        QMutexLocker image(&imageMutex);
        storeReply(reply);
        return 1;
    }
    case 2:
        return 1;
    default:
        return 10 + s;
    }
}

int32_t NorvadTessal::handleOtherLinkReply(const QByteArray& reply, int32_t length) {
    const PendingRequest& req = requestQueue.first();
    const int32_t s = shiftOf(req.var);
    if (length == 0 && req.replyLength != 0) return 140 + s;
    if (length != req.replyLength && req.replyLength != -1) return 170 + s;
    if (validateReply(reply, length) == 0) return 110 + s;
    if (req.var.param1 != -1) return 100;
    {
        QMutexLocker image(&imageMutex);
        storeReply(reply);
    }
    return info().repliesDone == 1 ? 100 : 1;
}

PlcVar* NorvadTessal::DataCom(const QByteArray* reply, int32_t length) {
    if (requestQueue.isEmpty()) {
        lastResult.resultCode = 1;
        return &lastResult;
    }
    static const QByteArray noBytes;
    const QByteArray& bytes = reply ? *reply : noBytes;
    const bool sameLink = requestQueue.first().var.linkId == info().linkId;
    const int32_t r = sameLink ? handleOwnLinkReply(bytes, length)
                               : handleOtherLinkReply(bytes, length);

    QMutexLocker lists(&listMutex);
    ComInfo& ci = info();
    if (isSuccess(r)) {
        commError = false;
        requestQueue.removeFirst();
        ci.repliesDone = saturatingIncrement(ci.repliesDone);  // host-owned: may hold anything
        if (ci.repliesDone < ci.repliesNeeded) {  // more replies complete this request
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
            lastResult.resultCode = 0;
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
    case 1:
        if (!writeList.isEmpty()) {
            copyWithoutValue(lastResult, writeList.first());
            writeList.removeFirst();
        }
        break;
    case 2:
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
                    callback(info().callbackArg, head.hostType, head.hostId, commError ? 2 : 1);
                }
            }
            copyWithoutValue(lastResult, onceReadList.first());
            onceReadList.removeFirst();
        }
        break;
    case 0:
        if (!cyclicReadList.isEmpty()) {
            copyWithoutValue(lastResult, cyclicReadList.first());
            cyclicReadList.move(0, cyclicReadList.size() - 1);
        }
        break;
    default:  // no request built yet
        break;
    }
}

// Multi-station purge: the failed station's queued one-shot reads and writes go, the rest stay.
void NorvadTessal::purgeStation(int32_t station) {
    removeWhere(onceReadList, [station](const PlcVar& v) { return v.station == station; });
    removeWhere(writeList, [station](const PlcVar& v) { return v.station == station; });
}
