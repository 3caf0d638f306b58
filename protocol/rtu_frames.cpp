// SPDX-License-Identifier: MIT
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
#include "protocol/rtu_frames.h"

#include "core/areas.h"
#include "core/int32_math.h"
#include "core/protocol_numbers.h"
#include "protocol/checksums.h"
#include "protocol/request.h"

namespace {

struct FrameBuilder {
    QByteArray bytes;
    explicit FrameBuilder(int reserve) { bytes.reserve(reserve + 2); }
    void u8(int32_t v) { bytes.append(char(v & 0xFF)); }
    void u16(int32_t v) {
        u8(v >> 8);
        u8(v);
    }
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

}  // namespace

PendingRequest buildCoilWrite(const PlcVar& v) {
    FrameBuilder f(6);
    f.u8(v.station);
    f.u8(function_code::kWriteSingleCoil);
    f.u16(wrapAdd(v.address, v.area == 1 ? map_base::kArea1Coils : map_base::kArea2Coils));
    f.u8(!v.value.isEmpty() && v.value.at(0) == 1 ? 0xFF : 0x00);
    f.u8(0x00);
    return makePendingRequest(v, f.closeWithCrc(), kWriteReplyLength, 0, 0);
}

PendingRequest buildRegisterWrite(const PlcVar& v) {
    const int32_t start = wrapAdd(v.address, map_base::kHoldingRegisters);
    if (v.count == 1) {
        FrameBuilder f(6);
        f.u8(v.station);
        f.u8(function_code::kWriteSingleRegister);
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
    f.u8(function_code::kWriteMultipleRegisters);
    f.u16(start);
    f.u16(n);
    f.u8(int32_t(uint32_t(n) * 2u));
    for (int i = 0; i < regs; ++i) {
        f.u8(valueByte(v.value, 2 * i + 1));  // high byte first on the wire
        f.u8(valueByte(v.value, 2 * i));
    }
    return makePendingRequest(v, f.closeWithCrc(), kWriteReplyLength, 0, 0);
}

PendingRequest buildBitRead(const PlcVar& v) {
    static const int32_t function[] = {function_code::kReadDiscreteInputs,
                                       function_code::kReadCoils,
                                       function_code::kReadDiscreteInputs};
    static const int32_t base[] = {map_base::kArea0Inputs, map_base::kArea1Coils,
                                   map_base::kArea2Inputs};
    FrameBuilder f(6);
    f.u8(v.station);
    f.u8(function[v.area]);
    f.u16(wrapAdd(v.address, base[v.area]));
    f.u16(int32_t(uint32_t(v.count) * 8u));
    return makePendingRequest(v, f.closeWithCrc(), wrapAdd(v.count, 5), kReadPayloadOffset,
                              v.count);
}

PendingRequest buildRegisterRead(const PlcVar& v) {
    FrameBuilder f(6);
    f.u8(v.station);
    f.u8(function_code::kReadInputRegisters);
    f.u16(wrapAdd(v.address, map_base::kInputRegisters));
    f.u16(v.count);
    const int32_t payload = int32_t(uint32_t(v.count) * 2u);
    return makePendingRequest(v, f.closeWithCrc(), wrapAdd(payload, 5), kReadPayloadOffset,
                              payload);
}

std::optional<PendingRequest> rtuWriteRequest(const PlcVar& variable) {
    if (variable.area == 1 || variable.area == 2) return buildCoilWrite(variable);
    if (variable.area == kWordArea) return buildRegisterWrite(variable);
    return std::nullopt;  // area 0 and areas outside 0..3 have no write frame
}

std::optional<PendingRequest> rtuReadRequest(const PlcVar& variable) {
    if (isBitArea(variable.area)) return buildBitRead(variable);
    if (variable.area == kWordArea) return buildRegisterRead(variable);
    return std::nullopt;
}
