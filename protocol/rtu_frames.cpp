// Modbus RTU requests and the PLC's address map.
//
//   area | read                         | write
//   0    | fn 2 discrete inputs 10001+a | -
//   1    | fn 1 coils 1+a               | fn 5 coil 1+a
//   2    | fn 2 discrete inputs 10321+a | fn 5 coil 321+a
//   3    | fn 4 input registers 30101+a | fn 6 (one register) / fn 16 holding 40101+a
//
// Fields wider than the frame carries go out as their low bits. Each request records the length
// of the reply it expects and where the data sits in it, so the reply path only compares.
#include "driver/norvad_tessal.h"
#include "protocol/checksums.h"
#include "protocol/pending_request.h"
#include "vars/pieces.h"

namespace {

struct FrameBuilder {
    QByteArray bytes;
    explicit FrameBuilder(int reserve) { bytes.reserve(reserve + 2); }
    void u8(int32_t v) { bytes.append(char(v & 0xFF)); }
    void u16(int32_t v) { u8(v >> 8); u8(v); }
    QByteArray closeWithCrc() {
        const uint16_t crc = crc16Span(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                       std::size_t(bytes.size()));
        u8(crc);
        u8(crc >> 8);
        return std::move(bytes);
    }
};

uint8_t valueByte(const QByteArray& value, int i) {
    return i < value.size() ? uint8_t(value.at(i)) : 0;
}


PendingRequest coilWrite(const PlcVar& v) {
    FrameBuilder f(6);
    f.u8(v.station);
    f.u8(0x05);
    f.u16(wrapAdd(v.address, v.area == 1 ? 1 : 321));
    f.u8(!v.value.isEmpty() && v.value.at(0) == 1 ? 0xFF : 0x00);
    f.u8(0x00);
    return makePendingRequest(v, f.closeWithCrc(), kWriteReplyLength, 0, 0);
}

PendingRequest registerWrite(const PlcVar& v) {
    const int32_t start = wrapAdd(v.address, 40101);
    if (v.count == 1) {
        FrameBuilder f(6);
        f.u8(v.station);
        f.u8(0x06);
        f.u16(start);
        f.u8(valueByte(v.value, 1));
        f.u8(valueByte(v.value, 0));
        return makePendingRequest(v, f.closeWithCrc(), kWriteReplyLength, 0, 0);
    }
    // The quantity field names at most 65535 registers, so no frame carries more; a count below 1
    // carries none. Registers that the value bytes do not cover go out as 0.
    const int32_t n = v.count;
    const int regs = n < 1 ? 0 : (n > 0xFFFF ? 0xFFFF : n);
    FrameBuilder f(7 + 2 * regs);
    f.u8(v.station);
    f.u8(0x10);
    f.u16(start);
    f.u16(n);
    f.u8(int32_t(uint32_t(n) * 2u));
    for (int i = 0; i < regs; ++i) {
        f.u8(valueByte(v.value, 2 * i + 1));  // high byte first on the wire
        f.u8(valueByte(v.value, 2 * i));
    }
    return makePendingRequest(v, f.closeWithCrc(), kWriteReplyLength, 0, 0);
}

PendingRequest bitRead(const PlcVar& v) {
    static const int32_t function[] = {2, 1, 2};
    static const int32_t base[] = {10001, 1, 10321};
    FrameBuilder f(6);
    f.u8(v.station);
    f.u8(function[v.area]);
    f.u16(wrapAdd(v.address, base[v.area]));
    f.u16(int32_t(uint32_t(v.count) * 8u));
    return makePendingRequest(v, f.closeWithCrc(), wrapAdd(v.count, 5), kReadPayloadOffset, v.count);
}

PendingRequest registerRead(const PlcVar& v) {
    FrameBuilder f(6);
    f.u8(v.station);
    f.u8(0x04);
    f.u16(wrapAdd(v.address, 30101));
    f.u16(v.count);
    const int32_t payload = int32_t(uint32_t(v.count) * 2u);
    return makePendingRequest(v, f.closeWithCrc(), wrapAdd(payload, 5), kReadPayloadOffset, payload);
}

}  // namespace

void NorvadTessal::queueRequest(PendingRequest request) {
    // The queue takes the request over: an empty record is appended and the built one moved in.
    requestQueue.append(PendingRequest());
    requestQueue.last() = std::move(request);
    ComInfo& ci = info();
    ci.repliesDone = 0;
    ci.repliesNeeded = 1;
}

void NorvadTessal::buildWriteRequest(const PlcVar& variable) {
    if (variable.area == 1 || variable.area == 2) queueRequest(coilWrite(variable));
    else if (variable.area == kWordArea) queueRequest(registerWrite(variable));
    // area 0 and areas outside 0..3 have no write frame: nothing is queued
    if (!commError) applyWriteToImage(variable);
}

void NorvadTessal::buildReadRequest(const PlcVar& variable) {
    if (isBitArea(variable.area)) queueRequest(bitRead(variable));
    else if (variable.area == kWordArea) queueRequest(registerRead(variable));
}
