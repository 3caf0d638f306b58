#include "image/station_index.h"

namespace {
uint64_t tableKey(int32_t station, int32_t area) {
    return (uint64_t(uint32_t(station)) << 32) | uint32_t(area);
}
}  // namespace

int32_t StationIndex::slotOf(const StationKey& key) {
    if (isBitArea(key.area)) {
        const bool onByte = (key.baseAddress & 7) == 0;
        return onByte && key.baseAddress >= 0 && key.baseAddress < kBitAreaBits
                   ? key.baseAddress >> 3
                   : -1;
    }
    if (key.area == kWordArea) {
        return key.baseAddress >= 0 && key.baseAddress < kWordAreaWords ? key.baseAddress : -1;
    }
    return -1;
}

StationIndex::Table* StationIndex::tableFor(int32_t station, int32_t area, bool create) {
    const uint64_t k = tableKey(station, area);
    if (k == lastTableKey_) return lastTable_;
    auto it = tables_.find(k);
    if (it == tables_.end()) {
        if (!create) return nullptr;
        it = tables_.emplace(k, std::make_unique<Table>()).first;
    }
    lastTableKey_ = k;
    lastTable_ = it->second.get();
    return lastTable_;
}

int32_t StationIndex::find(const StationKey& key) {
    const int32_t slot = slotOf(key);
    if (slot < 0) {
        const auto it = sparse_.find(key);
        return it == sparse_.end() ? -1 : it->second;
    }
    Table* table = tableFor(key.station, key.area, false);
    if (!table) return -1;
    const Page* page = table->pages[slot >> kPageBits].get();
    return page ? (*page)[slot & (kPageSize - 1)] : -1;
}

void StationIndex::insert(const StationKey& key, int32_t index) {
    const int32_t slot = slotOf(key);
    if (slot < 0) {
        sparse_.emplace(key, index);
        return;
    }
    Table* table = tableFor(key.station, key.area, true);
    std::unique_ptr<Page>& page = table->pages[slot >> kPageBits];
    if (!page) {
        page = std::make_unique<Page>();
        page->fill(-1);
    }
    (*page)[slot & (kPageSize - 1)] = index;
}
