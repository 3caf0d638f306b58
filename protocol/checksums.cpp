#include "protocol/checksums.h"

#include <array>

namespace {

// The register after shifting one byte value through the eight steps of the reflected 0xA001
// polynomial; the CRC then takes one table step per byte.
constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        uint16_t crc = uint16_t(v);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) ? uint16_t((crc >> 1) ^ 0xA001u) : uint16_t(crc >> 1);
        }
        table[v] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

}  // namespace

uint16_t crc16Span(const uint8_t* bytes, std::size_t count) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        crc = uint16_t((crc >> 8) ^ kCrcTable[(crc ^ bytes[i]) & 0xFFu]);
    }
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
    return code - 55;                   // 'A'..'F' as 10..15; lower case is not folded
}
