// SPDX-License-Identifier: MIT
// Host reads and writes of both image layouts.
#include "image/register_image.h"

#include "core/int32_math.h"

#include <algorithm>

namespace {
// A negative count passes through unchanged, and the loops that use it then run zero times.
int32_t clampCount(int32_t area, int32_t count) { return std::min(count, elementLimit(area)); }
}  // namespace

void readImage(const FlatImage& image, int32_t area, int32_t address, int32_t count, char* out) {
    count = clampCount(area, count);
    if (isBitArea(area)) {
        for (int32_t i = 0; i < count; ++i) {
            // The sum is formed in 64 bits, so an address near the 32-bit maximum cannot overflow
            // before readFlatBit() tests its range. Elements outside the area still fill their
            // place in `out`, with 0.
            out[i] = char(readFlatBit(image.bitAreas[area], int64_t(address) + i));
        }
    } else if (area == kWordArea) {
        for (int32_t k = 0; k < count; ++k) {
            const uint16_t w = readFlatWord(image.wordArea, int64_t(address) + k);
            out[2 * k] = char(w & 0xFF);
            out[2 * k + 1] = char(w >> 8);
        }
    }
}

void readImage(const StationImage& image, int32_t station, int32_t area, int32_t address,
               int32_t count, char* out) {
    count = clampCount(area, count);
    if (isBitArea(area))
        image.readBits(station, area, address, count, out);
    else if (area == kWordArea)
        image.readWords(station, address, count, out);
}

void applyWrite(FlatImage& image, const PlcVar& record) {
    const int32_t area = record.area;
    const int32_t count = clampCount(area, record.count);
    const QByteArray& v = record.value;
    if (isBitArea(area)) {
        for (int32_t i = 0; i < count && i < v.size(); ++i) {
            writeFlatBit(image.bitAreas[area], int64_t(record.address) + i, v.at(i) == 1);
        }
    } else if (area == kWordArea) {
        // A word needs both of its bytes: a value of 5 bytes writes 2 words, and the odd last byte
        // is ignored.
        for (int32_t k = 0; k < count && 2 * int64_t(k) + 1 < v.size(); ++k) {
            writeFlatWord(image.wordArea, int64_t(record.address) + k,
                          uint16_t(uint8_t(v.at(2 * k + 1)) << 8 | uint8_t(v.at(2 * k))));
        }
    }
}

void applyWrite(StationImage& image, const PlcVar& record) {
    const int32_t area = record.area;
    const int64_t count = std::min<int64_t>(clampCount(area, record.count), 0x7FFFFFFF);
    const QByteArray& v = record.value;
    if (isBitArea(area)) {
        for (int64_t i = 0; i < count && i < v.size(); ++i) {
            // No area bounds apply in this layout: setBit() takes any 32-bit address, whereas
            // writeFlatBit() drops one beyond its area.
            image.setBit(record.station, area, wrapAdd(record.address, i), v.at(int(i)) == 1);
        }
    } else if (area == kWordArea) {
        for (int64_t k = 0; k < count && 2 * k + 1 < v.size(); ++k) {
            // Without the uint8_t casts, a low byte of 0x80 or more could sign-extend and
            // overwrite the high byte.
            image.setWord(record.station, wrapAdd(record.address, k),
                          uint16_t(uint8_t(v.at(int(2 * k + 1))) << 8 | uint8_t(v.at(int(2 * k)))));
        }
    }
}
