// SPDX-License-Identifier: MIT
// Fuzz target: the polling loop with arbitrary settings, list contents and replies.
//
// Each input drives a fresh driver object through a sequence of steps chosen by the input: list
// additions, read-list rebuilds, settings changes by the host, host reads and writes, and
// ComCommunication/DataCom round trips whose replies are raw fuzz bytes, replies of the expected
// length with a correct CRC (so that they reach the image), truncated ones, null replies and lengths
// that disagree with the buffer. The calling contract is kept (one DataCom per non-null
// ComCommunication), and after every round trip the properties that must hold for any input are
// checked: result codes, retry accounting, the queue, list bounds and where a stored reply landed.
#include "fuzz_common.h"

#include "protocol/checksums.h"

#include <memory>

namespace {

struct CallbackLog {
    int calls = 0;
    int32_t lastArg = 0;
    int32_t lastStatus = 0;
};
CallbackLog g_callbacks;

void NT_CALL onOnceReadEnded(int32_t arg, int32_t, int32_t, int32_t status) {
    ++g_callbacks.calls;
    g_callbacks.lastArg = arg;
    g_callbacks.lastStatus = status;
}

void appendCrc(QByteArray& frame) {
    const uint16_t crc =
        crc16Span(reinterpret_cast<const uint8_t*>(frame.constData()), size_t(frame.size()));
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
}

enum class ReplyKind { Raw, RawAnyLength, Valid, ValidTruncated, Null, Nothing };

struct Round {
    NorvadTessal& d;
    ComInfo& ci;
    FuzzedDataProvider& in;
    int forcedWrites = 0;
    int directOnceReads = 0;

    void run() {
        PendingRequest* req = d.ComCommunication();
        FUZZ_CHECK(d.requestQueue.size() <= 1);
        if (!req) {
            FUZZ_CHECK(d.requestQueue.isEmpty());
            return;
        }
        FUZZ_CHECK(req == &d.requestQueue.first());
        FUZZ_CHECK(req->frameLength == req->frame.size());
        // The queue was empty, so this request is new: the reply counters start afresh.
        FUZZ_CHECK(ci.repliesNeeded == 1 && ci.repliesDone == 0);
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) ci.repliesNeeded = 2;  // host asks for two
        // The host sends the request, possibly several times over the retries.
        for (int attempt = 0; attempt < 6 && req; ++attempt) {
            const QByteArray frameSent = req->frame;
            const PendingRequest snapshot = *req;
            const bool sameLink = snapshot.var.linkId == ci.linkId;
            const int32_t retryBefore = ci.retryCount;
            // retryCount is the host's field: at its maximum it stays there (and gives up).
            const int32_t retryNext = retryBefore == INT32_MAX ? INT32_MAX : retryBefore + 1;
            const int32_t limit = ci.retryLimit;

            ReplyKind kind = ReplyKind(in.ConsumeIntegralInRange<int>(0, 5));
            QByteArray reply;
            int32_t length = 0;
            const bool craftable = snapshot.replyLength >= 2 && snapshot.replyLength <= 2048;
            if ((kind == ReplyKind::Valid || kind == ReplyKind::ValidTruncated) && !craftable)
                kind = ReplyKind::Raw;
            switch (kind) {
            case ReplyKind::Raw:
                reply = fz::bytes(in, 300);
                length = reply.size();
                break;
            case ReplyKind::RawAnyLength:
                reply = fz::bytes(in, 300);
                length = fz::number(in, 0, 300);
                break;
            case ReplyKind::Valid:
            case ReplyKind::ValidTruncated: {
                reply = fz::bytes(in, size_t(snapshot.replyLength));
                reply = reply.leftJustified(snapshot.replyLength - 2, '\0', true);
                appendCrc(reply);
                length = reply.size();
                if (kind == ReplyKind::ValidTruncated) {
                    const int cut = in.ConsumeIntegralInRange<int>(1, 3);
                    if (in.ConsumeBool())
                        reply.chop(cut);  // buffer shorter than length
                    else
                        length -= cut;  // length shorter than the reply
                }
                break;
            }
            case ReplyKind::Null:
            case ReplyKind::Nothing:
                length = kind == ReplyKind::Nothing ? 0 : fz::number(in, 0, 20);
                break;
            }

            const bool nullReply = kind == ReplyKind::Null;
            PlcVar* result = d.DataCom(nullReply ? nullptr : &reply, length);
            FUZZ_CHECK(result == &d.lastResult);
            const int32_t r = result->resultCode;
            FUZZ_CHECK(fz::isResultCode(r));

            // A reply of exactly the expected length with a correct CRC answers a read or write.
            if (kind == ReplyKind::Valid &&
                (snapshot.var.direction == 0 || snapshot.var.direction == 1))
                FUZZ_CHECK(r == 1 || r == 100);
            if (kind == ReplyKind::Valid && snapshot.var.direction == 0 && sameLink &&
                !d.multiStationMode())
                checkStoredFlat(snapshot, reply);
            // No reply where one is expected never succeeds; a broadcast needs none.
            if (length == 0 && snapshot.replyLength != 0) FUZZ_CHECK(r != 1 && r != 100);
            if (length == 0 && snapshot.replyLength == 0 && snapshot.var.station == 0 &&
                (snapshot.var.direction == 0 || snapshot.var.direction == 1))
                FUZZ_CHECK(r == 1 || r == 100);

            if (r == 1 || r == 100) {
                FUZZ_CHECK(d.requestQueue.isEmpty());
                FUZZ_CHECK(ci.retryCount == retryBefore);
                FUZZ_CHECK(!d.commError);
                return;
            }
            FUZZ_CHECK(d.commError);
            if (r == 0) {
                // Retry pending: the same request stays queued and is handed out again unchanged.
                FUZZ_CHECK(ci.retryCount == retryNext && retryNext <= limit);
                FUZZ_CHECK(d.requestQueue.size() == 1);
                req = d.ComCommunication();
                FUZZ_CHECK(req == &d.requestQueue.first());
                FUZZ_CHECK(req->frame == frameSent);
                continue;
            }
            // Given up.
            FUZZ_CHECK(ci.retryCount == 0);
            FUZZ_CHECK(retryNext > limit);
            FUZZ_CHECK(d.requestQueue.isEmpty());
            if (!d.multiStationMode()) {
                FUZZ_CHECK(d.writeList.isEmpty());
                FUZZ_CHECK(d.onceReadList.isEmpty());
            }
            return;
        }
        // Still retrying after the attempts this input allows: give the driver a reply-less end.
        if (req) {
            ci.retryLimit = 0;
            ci.retryCount = 0;
            PlcVar* result = d.DataCom(nullptr, 0);
            FUZZ_CHECK(result == &d.lastResult);
            FUZZ_CHECK(d.requestQueue.isEmpty() || result->resultCode == 1 ||
                       result->resultCode == 100);
        }
    }

    // A good same-link read reply in single-station mode lands in the flat image byte for byte.
    void checkStoredFlat(const PendingRequest& p, const QByteArray& reply) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(reply.constData());
        const int64_t address = p.var.address;
        if (address < 0 || p.payloadOffset < 0 || p.payloadLength < 0) return;
        if (p.var.area >= 0 && p.var.area <= 2) {
            for (int64_t j = 0; j < p.payloadLength; ++j) {
                const int64_t pos = p.payloadOffset + j, at = address / 8 + j;
                if (pos >= reply.size() || at >= kBitAreaBytes) break;
                FUZZ_CHECK(d.bitAreas[p.var.area][at] == bytes[pos]);
            }
        } else if (p.var.area == 3) {
            for (int64_t k = 0; k < p.payloadLength / 2; ++k) {
                const int64_t pos = p.payloadOffset + 2 * k, at = address + k;
                if (pos + 1 >= reply.size() || at >= kWordAreaWords) break;
                FUZZ_CHECK(d.wordArea[at] == uint16_t(bytes[pos] << 8 | bytes[pos + 1]));
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    auto d = std::make_unique<NorvadTessal>();
    ComInfo ci{};
    fz::settings(in, ci);
    g_callbacks = CallbackLog{};
    if (in.ConsumeBool()) d->RegistCallBackFuncIntf(onOnceReadEnded, 7);
    d->SetComInfo(&ci);

    Round round{*d, ci, in};
    for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: {
            PlcVar v = fz::plcVar(in, ci);
            const int before = d->cyclicReadList.size();
            FUZZ_CHECK(d->AddListReadVar(&v) == before + 1);
            break;
        }
        case 1: {
            PlcVar v = fz::plcVar(in, ci);
            v.direction = in.ConsumeIntegralInRange<int>(0, 7) ? 1 : v.direction;
            const int32_t force = in.ConsumeBool() ? 1 : fz::number(in, 0, 2);
            round.forcedWrites += force == 1;
            const int n = d->AddListWriteVar(&v, force);
            FUZZ_CHECK(n == d->writeList.size());
            FUZZ_CHECK(n <= 1024 + round.forcedWrites);
            break;
        }
        case 2: {
            PlcVar v = fz::plcVar(in, ci);
            v.direction = 0;
            const int32_t direct = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? 1 : 0;
            round.directOnceReads += direct;
            const int n = d->AddListOnceReadVar(&v, direct);
            FUZZ_CHECK(n == 0 || n == d->onceReadList.size());
            FUZZ_CHECK(d->onceReadList.size() <= 1024 + round.directOnceReads);
            break;
        }
        case 3: {
            const QList<PlcVarDef> defs = fz::defs(in, 6);
            d->ReCreatReadVarList(&defs);
            break;
        }
        case 4:  // the host changes its settings between two round trips
            fz::settings(in, ci);
            break;
        case 5: {
            const QString text = fz::addressText(in);
            QByteArray values = fz::bytes(in, 40);
            d->GetRegisterData(nullptr, fz::area(in), &text, fz::number(in, 0, 4), &values,
                               fz::count(in));
            break;
        }
        case 6: {
            const QString text = fz::addressText(in);
            const QByteArray values = fz::bytes(in, 80);
            d->SetRegisterData(nullptr, fz::area(in), &text, fz::number(in, 0, 4), &values,
                               fz::count(in), fz::number(in, -1, 12), fz::number(in, -1, 3));
            break;
        }
        case 7: {  // DataCom while nothing is pending
            if (!d->requestQueue.isEmpty()) break;
            const PlcVar before = d->lastResult;
            const QByteArray reply = fz::bytes(in, 16);
            PlcVar* result = d->DataCom(in.ConsumeBool() ? &reply : nullptr, fz::number(in, 0, 16));
            FUZZ_CHECK(result == &d->lastResult && result->resultCode == 1);
            FUZZ_CHECK(result->address == before.address && result->station == before.station);
            break;
        }
        default: round.run(); break;
        }
        if (g_callbacks.calls) {
            FUZZ_CHECK(g_callbacks.lastStatus == 1 || g_callbacks.lastStatus == 2);
            FUZZ_CHECK(g_callbacks.lastArg == ci.callbackArg);
            g_callbacks.calls = 0;
        }
        FUZZ_CHECK(d->requestQueue.size() <= 1);
    }
    // Whatever the input did, the driver still polls: drain what is pending.
    for (int i = 0; i < 8 && !d->requestQueue.isEmpty(); ++i) d->DataCom(nullptr, 0);
    return 0;
}
