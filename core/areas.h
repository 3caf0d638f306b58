// SPDX-License-Identifier: MIT
// The PLC's areas as every part of the driver sees them: three bit areas addressed in bits and one
// word area addressed in 16-bit words, and the size of each area's flat image.
#pragma once

#include <cstdint>

constexpr int kBitAreaCount = 3;     // areas 0, 1 and 2
constexpr int kBitAreaBytes = 8193;  // bits 0 to 65543 of each bit area
constexpr int kBitAreaBits = kBitAreaBytes * 8;
constexpr int kWordAreaWords = 65536;  // words 0 to 65535 of area 3
constexpr int32_t kWordArea = 3;

inline bool isBitArea(int32_t area) { return area >= 0 && area <= 2; }
inline bool hasImage(int32_t area) { return area >= 0 && area <= kWordArea; }

// The most elements one host read or write handles: an area's whole address space.
inline int32_t elementLimit(int32_t area) {
    return isBitArea(area) ? kBitAreaBits : kWordAreaWords;
}

// Bytes of a host buffer per element: one per bit, two per word; 0 for areas without an image.
inline int bytesPerElement(int32_t area) { return isBitArea(area) ? 1 : area == kWordArea ? 2 : 0; }
