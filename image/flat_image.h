// SPDX-License-Identifier: MIT
// The single-station image: four flat areas, with the bounds of each area checked here, at the one
// place where an address meets an array. Elements beyond an area are not stored and read as 0.
#pragma once

#include "core/areas.h"

#include <cstdint>

struct FlatImage {
    uint8_t bitAreas[kBitAreaCount][kBitAreaBytes];
    uint16_t wordArea[kWordAreaWords];
};

inline bool bitInArea(int64_t bit) { return bit >= 0 && bit < kBitAreaBits; }
inline bool wordInArea(int64_t word) { return word >= 0 && word < kWordAreaWords; }

inline uint8_t readFlatBit(const uint8_t (&area)[kBitAreaBytes], int64_t bit) {
    return bitInArea(bit) ? uint8_t((area[bit >> 3] >> (bit & 7)) & 1) : 0;
}

inline void writeFlatBit(uint8_t (&area)[kBitAreaBytes], int64_t bit, bool on) {
    if (!bitInArea(bit)) return;
    const uint8_t mask = uint8_t(1u << (bit & 7));
    if (on)
        area[bit >> 3] |= mask;
    else
        area[bit >> 3] &= uint8_t(~mask);
}

inline void writeFlatByte(uint8_t (&area)[kBitAreaBytes], int64_t byteIndex, uint8_t v) {
    if (byteIndex >= 0 && byteIndex < kBitAreaBytes) area[byteIndex] = v;
}

inline uint16_t readFlatWord(const uint16_t (&words)[kWordAreaWords], int64_t word) {
    return wordInArea(word) ? words[word] : 0;
}

inline void writeFlatWord(uint16_t (&words)[kWordAreaWords], int64_t word, uint16_t v) {
    if (wordInArea(word)) words[word] = v;
}
