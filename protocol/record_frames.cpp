// SPDX-License-Identifier: MIT
// Record frames: the variable's own fields in a 21-byte header, a write's value bytes, and one
// sum byte. Layout (multi-byte fields most significant byte first):
//   0 length (sum byte included) | 1 hostType | 2 direction | 3 linkId | 4 station | 5-6 area
//   7-10 address | 11-12 count | 13-16 param1 | 17-20 param2 | 21.. value (writes) | last: sum
// Replies come back in the Modbus RTU reply form, checked by CRC like every reply.
#include "protocol/record_frames.h"

#include "core/areas.h"
#include "core/int32_math.h"
#include "protocol/request.h"

#include <limits>

namespace {

constexpr int kHeaderLength = 21;
// The longest frame a byte array holds, with room for its own bookkeeping.
constexpr int64_t kMaxFrameLength = std::numeric_limits<int>::max() - 64;

QByteArray recordFrame(const PlcVar& v, bool withValue) {
    QByteArray f;
    const int valueBytes = withValue ? v.value.size() : 0;
    f.reserve(kHeaderLength + valueBytes + 1);
    auto u8 = [&f](uint32_t x) { f.append(char(x & 0xFF)); };
    auto u16 = [&u8](uint32_t x) {
        u8(x >> 8);
        u8(x);
    };
    auto u32 = [&u16](uint32_t x) {
        u16(x >> 16);
        u16(x);
    };
    u8(0);  // length, set once the frame is complete
    u8(uint32_t(v.hostType));
    u8(uint32_t(v.direction));
    u8(uint32_t(v.linkId));
    u8(uint32_t(v.station));
    u16(uint32_t(v.area));
    u32(uint32_t(v.address));
    u16(uint32_t(v.count));
    u32(uint32_t(v.param1));
    u32(uint32_t(v.param2));
    if (withValue) f.append(v.value);
    f[0] = char((f.size() + 1) & 0xFF);
    // The sum byte closes everything before it; only its low 8 bits matter, so summing in
    // 64 bits and cutting gives the same byte for frames of any length.
    uint64_t sum = 0;
    for (char c : f) sum += uint8_t(c);
    u8(uint32_t(sum));
    return f;
}

}  // namespace

std::optional<PendingRequest> recordWriteRequest(const PlcVar& variable) {
    if (kHeaderLength + int64_t(variable.value.size()) + 1 > kMaxFrameLength) return std::nullopt;
    return makePendingRequest(variable, recordFrame(variable, true), kWriteReplyLength, 0, 0);
}

PendingRequest recordReadRequest(const PlcVar& variable) {
    const int32_t n = variable.count;
    const int32_t payload = isBitArea(variable.area) ? n : int32_t(uint32_t(n) * 2u);
    return makePendingRequest(variable, recordFrame(variable, false), wrapAdd(payload, 5),
                              kReadPayloadOffset, payload);
}
