// SPDX-License-Identifier: MIT
// Fuzz target: the library's exported C functions, called as a host calls them: SetComInfo with a
// settings record the input fills, the callback, the list calls, the rebuild, the image calls and
// the polling loop of ComCommunication and DataCom, with replies that are right (made from the
// request), spoiled, cut short, foreign or missing, and null pointers everywhere one may stand.
// driver/exports.cpp is compiled into this file as it is (the fuzz build makes no shared library),
// so the calls go through the same guards and the one driver object a loaded library has. Every
// input starts as a fresh load of the library would: the driver object is made anew (an entry that
// no request can be built for stays in its list for good, so a kept object would make an input's
// outcome depend on the inputs before it). Properties, besides ASan/UBSan:
//   - a request is never null while something is queued, its frame is as long as it says, its
//     reply fields fit together, and DataCom never returns null;
//   - a right reply to a read of the word area of this link is taken (result 1), and the words
//     read back with GetRegisterData are the reply's;
//   - the callback runs only inside DataCom, with status 1 or 2;
//   - list lengths reported by the list calls move by the rules: a read entry adds exactly one,
//     the rebuild's multi-station result is the read list's length, writes stay within 1024.
#include "driver/exports.cpp"
#include "fuzz_common.h"
#include "protocol/checksums.h"

#include <algorithm>
#include <new>

namespace {

ComInfo settings{};
bool inDataCom = false;
int callbacks = 0;

void NT_CALL onDone(int32_t, int32_t, int32_t, int32_t status) {
    FUZZ_CHECK(inDataCom);
    FUZZ_CHECK(status == 1 || status == 2);
    ++callbacks;
}

PlcVar* dataCom(const QByteArray* reply, int32_t length) {
    inDataCom = true;
    PlcVar* r = DataCom(reply, length);
    inDataCom = false;
    FUZZ_CHECK(r != nullptr);
    return r;
}

// The library's driver object as a fresh load makes it.
void reset() {
    driver.~NorvadTessal();
    new (&driver) NorvadTessal();
    settings = ComInfo{};
}

bool isWrite(const PendingRequest& req) {
    const int function = uint8_t(req.frame.at(1));
    return function == 5 || function == 6 || function == 15 || function == 16;
}

// A right RTU reply to `req`: the echo of a write, or station, function, byte count and data.
QByteArray rightReply(const PendingRequest& req, FuzzedDataProvider& in) {
    QByteArray r;
    if (isWrite(req)) {
        r = req.frame.left(6);
    } else {
        r.append(req.frame.at(0));
        r.append(req.frame.at(1));
        r.append(char(req.payloadLength));
        QByteArray data = fz::bytes(in, size_t(req.payloadLength));
        r.append(data.leftJustified(req.payloadLength, '\x5A', true));
    }
    const uint16_t crc = crc16(reinterpret_cast<const uint8_t*>(r.constData()), uint16_t(r.size()));
    r.append(char(crc & 0xFF));
    r.append(char(crc >> 8));
    return r;
}

void poll(FuzzedDataProvider& in) {
    PendingRequest* req = ComCommunication();
    if (!req) return;
    FUZZ_CHECK(req->frame.size() == req->frameLength);
    if (req->replyLength > 0)
        FUZZ_CHECK(req->payloadOffset >= 0 &&
                   req->payloadOffset + req->payloadLength <= req->replyLength);
    const PendingRequest snapshot = *req;
    const bool rtu = settings.frameVariant == 0 && snapshot.var.frameVariant == 0;
    const bool craftable =
        rtu && snapshot.frame.size() >= 6 && snapshot.replyLength >= 5 &&
        snapshot.payloadLength >= 1 && snapshot.payloadLength < 256 &&
        (isWrite(snapshot) || snapshot.replyLength == snapshot.payloadLength + 5);
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
    case 1:
        if (craftable) {
            const QByteArray reply = rightReply(snapshot, in);
            const PlcVar* r = dataCom(&reply, reply.size());
            const bool ownLink = snapshot.var.linkId == settings.linkId;
            const bool known = snapshot.var.direction == 0 || snapshot.var.direction == 1;
            if (ownLink && known && reply.size() == snapshot.replyLength) {
                FUZZ_CHECK(r->resultCode == 1);
                // The words of a word-area read are in the image, low byte first.
                if (!isWrite(snapshot) && snapshot.var.direction == 0 && snapshot.var.area == 3 &&
                    snapshot.var.param1 != -1 && settings.repliesNeeded <= 1) {
                    const QString text = QString::number(2 * int64_t(snapshot.var.address));
                    const int32_t words = snapshot.payloadLength / 2;
                    QByteArray back;
                    if (snapshot.var.address >= 0 && snapshot.var.address <= 30000 &&
                        GetRegisterData(nullptr, 3, &text, snapshot.var.station, &back, words)) {
                        for (int32_t i = 0; i < words; ++i) {
                            FUZZ_CHECK(back.at(2 * i) == reply.at(3 + 2 * i + 1));
                            FUZZ_CHECK(back.at(2 * i + 1) == reply.at(3 + 2 * i));
                        }
                    }
                }
            }
            return;
        }
        [[fallthrough]];
    case 2: {
        const QByteArray raw = fz::bytes(in, 300);
        dataCom(&raw, in.ConsumeBool() ? raw.size() : fz::number(in, -2, 300));
        return;
    }
    case 3: dataCom(nullptr, fz::number(in, 0, 20)); return;
    default: {
        const QByteArray none;
        dataCom(&none, 0);
        return;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    reset();
    settings.maxBlockLength = fz::number(in, 1, 130);
    if (settings.maxBlockLength < 1) settings.maxBlockLength = 1;
    settings.defaultStation = fz::number(in, 0, 3);
    settings.retryLimit = fz::number(in, 0, 3);
    settings.multiStation = in.ConsumeBool() ? 1 : 0;
    settings.frameVariant = in.ConsumeIntegralInRange<int>(0, 5) == 0 ? 1 : 0;
    settings.linkId = in.ConsumeIntegralInRange<int>(0, 1);
    settings.writeMode = in.ConsumeBool() ? 2 : 0;
    settings.repliesNeeded = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? 2 : 0;
    SetComInfo(&settings);
    if (in.ConsumeBool()) RegistCallBackFuncIntf(onDone, 7);
    callbacks = 0;

    int reads = AddListReadVar(nullptr);
    for (int op = 0; op < 64 && in.remaining_bytes() > 0; ++op) {
        switch (in.ConsumeIntegralInRange<int>(0, 11)) {
        case 0: {
            const PlcVar v = fz::plcVar(in, settings);
            const int32_t n = AddListReadVar(in.ConsumeIntegralInRange<int>(0, 15) ? &v : nullptr);
            FUZZ_CHECK(n == reads || n == reads + 1);
            reads = n;
            break;
        }
        case 1: {
            const int32_t before = AddListWriteVar(nullptr, 0);
            const PlcVar v = fz::plcVar(in, settings);
            const int32_t n = AddListWriteVar(&v, in.ConsumeBool() ? 1 : 0);
            FUZZ_CHECK(n >= before && n <= std::max(before + 1, 1024));
            break;
        }
        case 2: {
            PlcVar v = fz::plcVar(in, settings);
            AddListOnceReadVar(in.ConsumeIntegralInRange<int>(0, 15) ? &v : nullptr,
                               in.ConsumeBool() ? 1 : 0);
            break;
        }
        case 3: {
            const QList<PlcVarDef> defs = fz::defs(in, 12);
            const bool null = in.ConsumeIntegralInRange<int>(0, 15) == 0;
            const int32_t r = ReCreatReadVarList(null ? nullptr : &defs);
            const int32_t after = AddListReadVar(nullptr);
            if (null) {
                FUZZ_CHECK(r == 0 && after == reads);  // nothing to rebuild from: left alone
            } else {
                FUZZ_CHECK(settings.multiStation && !defs.isEmpty() ? r == after : r == 0);
                if (defs.isEmpty()) FUZZ_CHECK(after == 0);
            }
            reads = after;
            break;
        }
        case 4: {
            const int32_t area = fz::area(in);
            const QString text = fz::addressText(in);
            QByteArray values = fz::bytes(in, 20);
            const int32_t r = GetRegisterData(nullptr, area, in.ConsumeBool() ? &text : nullptr,
                                              fz::number(in, 0, 3), &values, fz::count(in));
            FUZZ_CHECK(r == 0 || r == 1);
            break;
        }
        case 5: {
            const int32_t area = fz::area(in);
            const QString text = fz::addressText(in);
            const QByteArray values = fz::bytes(in, 60);
            const int32_t r =
                SetRegisterData(nullptr, area, &text, fz::number(in, 0, 3),
                                in.ConsumeBool() ? &values : nullptr, fz::count(in), 1, op);
            FUZZ_CHECK(r >= 0 && r <= 1024);
            break;
        }
        case 6: {
            const QString text = fz::addressText(in);
            const int32_t area = fz::area(in);
            const int32_t a = PLCAddressChangeIntef(area, &text);
            FUZZ_CHECK(a == PLCAddressChangeIntef(area, &text));
            FUZZ_CHECK(PLCAddressChangeIntef(area, nullptr) == -1);
            break;
        }
        case 7:
            FlashLocalRegister(fz::number(in, 0, 9), fz::number(in, 0, 9), fz::number(in, 0, 9));
            FUZZ_CHECK(QueryFinishFlag() == 1);
            break;
        default: poll(in); break;
        }
    }
    // Whatever is left queued is polled out with right replies where they can be made.
    for (int i = 0; i < 16 && in.remaining_bytes() > 0; ++i) poll(in);
    FUZZ_CHECK(callbacks >= 0);
    return 0;
}
