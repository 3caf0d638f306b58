// Geometry of the register image and the record of the per-station layout.
#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>

constexpr int kBitAreaCount = 3;         // areas 0, 1 and 2
constexpr int kBitAreaBytes = 8193;      // bits 0 to 65543 of each bit area
constexpr int kBitAreaBits = kBitAreaBytes * 8;
constexpr int kWordAreaWords = 65536;    // words 0 to 65535 of area 3
constexpr int32_t kWordArea = 3;

// One block of the per-station image: 8 bits (bit areas) or one word (area 3) of one station.
struct StationBlock {
    int32_t station;
    int32_t area;
    int32_t baseAddress;  // first bit of the 8 (bit areas) or the word address (area 3)
    QByteArray value;     // bit block: 1 byte; word block: low byte, high byte; fresh: 4 zeros
};

struct StationKey {
    int32_t station;
    int32_t area;
    int32_t baseAddress;
    bool operator==(const StationKey& o) const {
        return station == o.station && area == o.area && baseAddress == o.baseAddress;
    }
};

// Mixes all three fields, so keys that differ only in the station or the area spread as well.
struct StationKeyHash {
    std::size_t operator()(const StationKey& k) const {
        uint64_t h = uint64_t(uint32_t(k.station)) * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t(uint32_t(k.area)) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
        h ^= uint64_t(uint32_t(k.baseAddress)) * 0x165667B19E3779F9ull;
        return std::size_t(h ^ (h >> 29) ^ (h >> 47));
    }
};

inline bool isBitArea(int32_t area) { return area >= 0 && area <= 2; }
