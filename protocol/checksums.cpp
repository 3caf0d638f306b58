// SPDX-License-Identifier: MIT
#include "protocol/checksums.h"

#include <array>

namespace {

// kCrcTables[0][v] is the register after shifting the byte value v through the eight steps of the
// reflected 0xA001 polynomial; kCrcTables[k] is the same byte followed by k zero bytes. With them
// the CRC takes eight bytes per step (slicing by 8) and one table step per remaining byte.
using CrcTables = std::array<std::array<uint16_t, 256>, 8>;

constexpr CrcTables makeCrcTables() {
    CrcTables t{};
    for (unsigned v = 0; v < 256; ++v) {
        uint16_t crc = uint16_t(v);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) ? uint16_t((crc >> 1) ^ 0xA001u) : uint16_t(crc >> 1);
        }
        t[0][v] = crc;
    }
    for (int k = 1; k < 8; ++k) {
        for (unsigned v = 0; v < 256; ++v) {
            const uint16_t prev = t[k - 1][v];
            t[k][v] = uint16_t((prev >> 8) ^ t[0][prev & 0xFFu]);
        }
    }
    return t;
}

constexpr CrcTables kCrcTables = makeCrcTables();

}  // namespace

uint16_t crc16Span(const uint8_t* bytes, std::size_t count) {
    const auto& t = kCrcTables;
    uint16_t crc = 0xFFFF;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint8_t* b = bytes + i;
        crc = uint16_t(t[7][(crc ^ b[0]) & 0xFFu] ^ t[6][((crc >> 8) ^ b[1]) & 0xFFu] ^ t[5][b[2]] ^
                       t[4][b[3]] ^ t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]]);
    }
    for (; i < count; ++i) crc = uint16_t((crc >> 8) ^ t[0][(crc ^ bytes[i]) & 0xFFu]);
    return crc;
}

uint16_t crc16(const uint8_t* bytes, uint16_t count) { return crc16Span(bytes, count); }

int32_t byteSum(const uint8_t* bytes, uint16_t count) {
    int32_t sum = 0;
    for (uint16_t i = 0; i < count; ++i) sum += bytes[i];
    return sum;
}

int32_t lrcChecksum(const uint8_t* bytes, uint16_t count) {
    return ((~byteSum(bytes, count)) & 0xFF) + 1;
}

int32_t xorChecksum(const uint8_t* bytes, uint16_t count) {
    if (count == 0) return 0;  // no first byte to start from
    int32_t x = bytes[0];
    for (uint16_t i = 1; i < count; ++i) x ^= bytes[i];
    return x;
}

int32_t hexDigitToChar(int32_t v) { return v <= 9 ? v + 48 : v + 55; }

int32_t charToHexDigit(int32_t code) {
    if (code <= 47) return 0;
    if (code <= 63) return code - 48;  // '0'..'9', then ':'..'?' as 10..15
    if (code == 64) return 0;
    return code - 55;  // 'A'..'F' as 10..15; lower case is not folded
}
