// SPDX-License-Identifier: MIT
// Check values and character codecs that close and check the frames.
#include <gtest/gtest.h>

#include <QByteArray>

#include <vector>

#include "protocol/checksums.h"

namespace {

const uint8_t* data(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }

QByteArray raw(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

TEST(Crc16, PublishedCheckValuesAndFrameTails) {
    struct Case {
        QByteArray input;
        uint16_t crc;
    };
    const Case cases[] = {
        {QByteArray("123456789"), 0x4B37},                    // CRC-16/MODBUS check value
        {raw({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), 0x0A84},  // sent as 84 0A
        {raw({0x01, 0x05, 0x00, 0x01, 0xFF, 0x00}), 0xFADD},  // sent as DD FA
        {raw({0x01, 0x04, 0x75, 0x95, 0x00, 0x0A}), 0x2D7A},  // sent as 7A 2D
        {raw({0x00}), 0x40BF},
        {QByteArray(), 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toHex().constData());
        EXPECT_EQ(crc16(data(c.input), uint16_t(c.input.size())), c.crc);
        EXPECT_EQ(crc16Span(data(c.input), std::size_t(c.input.size())), c.crc);
        // A frame closed by its CRC, low byte first, leaves a residue of 0.
        QByteArray framed = c.input;
        framed.append(char(c.crc & 0xFF)).append(char(c.crc >> 8));
        EXPECT_EQ(crc16(data(framed), uint16_t(framed.size())), 0);
    }
}

TEST(Crc16, ReadsExactlyCountBytes) {
    const QByteArray longer = QByteArray("123456789") + raw({0xAA, 0x55});
    EXPECT_EQ(crc16(data(longer), 9), 0x4B37);
    EXPECT_EQ(crc16(data(longer), 0), 0xFFFF);
    // The widest count the 16-bit interface takes, over a buffer of exactly that size.
    std::vector<uint8_t> big(65535, 0x5A);
    EXPECT_EQ(crc16(big.data(), 65535), crc16Span(big.data(), big.size()));
    EXPECT_NE(crc16(big.data(), 65535), crc16(big.data(), 65534));
}

TEST(ByteSum, PlainUnsignedSumWithoutCarryFold) {
    EXPECT_EQ(byteSum(nullptr, 0), 0);
    const QByteArray abc("abc");
    EXPECT_EQ(byteSum(data(abc), 3), 294);  // record frames carry the low byte 0x26
    const QByteArray high = raw({0x80, 0xFF, 0x01});
    EXPECT_EQ(byteSum(data(high), 3), 0x180);  // bytes count unsigned, never as negative chars
    EXPECT_EQ(byteSum(data(high), 1), 0x80);
    std::vector<uint8_t> ff(65535, 0xFF);
    EXPECT_EQ(byteSum(ff.data(), 65535), 255 * 65535);
}

TEST(LrcAndXor, ValuesOfTheUnusedChecks) {
    const QByteArray oneTwo = raw({0x01, 0x02});
    EXPECT_EQ(lrcChecksum(data(oneTwo), 2), 0xFD);
    const QByteArray zero = raw({0x00});
    EXPECT_EQ(lrcChecksum(data(zero), 1), 256);
    EXPECT_EQ(lrcChecksum(nullptr, 0), 256);
    const QByteArray sum256 = raw({0x80, 0x80});  // low byte of the sum is 0
    EXPECT_EQ(lrcChecksum(data(sum256), 2), 256);
    const QByteArray ff = raw({0xFF});
    EXPECT_EQ(lrcChecksum(data(ff), 1), 1);

    const QByteArray x = raw({0xF0, 0x0F, 0x33, 0x80});
    EXPECT_EQ(xorChecksum(data(x), 1), 0xF0);
    EXPECT_EQ(xorChecksum(data(x), 2), 0xFF);
    EXPECT_EQ(xorChecksum(data(x), 4), 0x4C);
    EXPECT_EQ(xorChecksum(nullptr, 0), 0);  // no first byte: defined as 0 here
}

TEST(HexCodecs, DigitsAndTheRangesAroundThem) {
    const char* digits = "0123456789ABCDEF";
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(hexDigitToChar(v), digits[v]) << v;
        EXPECT_EQ(charToHexDigit(hexDigitToChar(v)), v) << v;
    }
    struct Case {
        int code;
        int digit;
    };
    const Case cases[] = {
        {0, 0},  {47, 0},   {'0', 0},  {'9', 9},  {':', 10}, {';', 11}, {'?', 15},
        {64, 0}, {'A', 10}, {'F', 15}, {'G', 16}, {'a', 42}, {'f', 47},
    };
    for (const Case& c : cases) EXPECT_EQ(charToHexDigit(c.code), c.digit) << c.code;
}

}  // namespace
