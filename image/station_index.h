// Lookup index beside the station map: (station, area, baseAddress) -> index of the block.
//
// The station map keeps its blocks in creation order, and the indices it hands out are part of its
// behaviour; this index only makes finding a block cost the same however many blocks exist. Blocks
// at the addresses the driver itself produces (bit bases on a byte, words 0 to 65535) are found
// through dense slot tables per (station, area), allocated page by page as they are used, so a walk
// over neighbouring addresses stays within a few cache lines. Every other key goes to a hash.
#pragma once

#include "image/station_block.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

class StationIndex {
public:
    // Index of the block with this key, or -1.
    int32_t find(const StationKey& key);
    void insert(const StationKey& key, int32_t index);

private:
    static constexpr int kPageBits = 8;
    static constexpr int kPageSize = 1 << kPageBits;
    static constexpr int kPages = kWordAreaWords / kPageSize;  // enough for bit bases too
    using Page = std::array<int32_t, kPageSize>;
    struct Table {
        std::array<std::unique_ptr<Page>, kPages> pages;
    };

    // Slot of a key in its dense table, or -1 when the key has none.
    static int32_t slotOf(const StationKey& key);
    Table* tableFor(int32_t station, int32_t area, bool create);

    std::unordered_map<uint64_t, std::unique_ptr<Table>> tables_;
    std::unordered_map<StationKey, int32_t, StationKeyHash> sparse_;
    // The table of the last (station, area) asked for: walks stay on one of them.
    uint64_t lastTableKey_ = ~uint64_t(0);
    Table* lastTable_ = nullptr;
};
