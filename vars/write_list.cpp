// SPDX-License-Identifier: MIT
#include "vars/write_list.h"

#include <algorithm>

std::size_t WriteList::PlaceHash::operator()(const Place& p) const {
    uint64_t h = uint64_t(uint32_t(p.station)) * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t(uint32_t(p.area)) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= uint64_t(uint32_t(p.address)) * 0x165667B19E3779F9ull;
    h ^= (uint64_t(uint32_t(p.count)) + 0x27D4EB2F165667C5ull) * 0x94D049BB133111EBull;
    return std::size_t(h ^ (h >> 29) ^ (h >> 47));
}

// Either the entry is in the list and the index, or (when an allocation fails) neither changed.
void WriteList::append(const PlcVar& entry) {
    const Serial serial{nextSerial_};
    const Place place = placeOf(entry);
    serials_.push_back(serial);
    try {
        const auto it = byPlace_.find(place);
        if (it == byPlace_.end())
            byPlace_.emplace(place, PlaceSerials{serial, {}});
        else
            it->second.more.push_back(serial);
        try {
            entries_.append(entry);
        } catch (...) {
            forgetLast(place);
            throw;
        }
    } catch (...) {
        serials_.pop_back();
        throw;
    }
    ++nextSerial_;
}

void WriteList::forgetLast(const Place& place) {
    const auto it = byPlace_.find(place);
    if (it->second.more.empty())
        byPlace_.erase(it);
    else
        it->second.more.pop_back();
}

int32_t WriteList::add(const PlcVar& entry, bool force) {
    if (force || entries_.size() < 2) {
        append(entry);
        return entries_.size();
    }
    const auto it = byPlace_.find(placeOf(entry));
    if (it != byPlace_.end()) {
        // The head has the smallest serial of all, so if it shares the place it is first here.
        const PlaceSerials& same = it->second;
        const std::size_t pick = same.first == serials_.front() ? 1 : 0;
        if (pick < same.size()) {
            const auto pos = std::lower_bound(serials_.begin(), serials_.end(), same.at(pick));
            entries_[int(pos - serials_.begin())] = entry;
            return entries_.size();
        }
    }
    if (entries_.size() < kCapacity) append(entry);
    return entries_.size();
}

void WriteList::removeFirst() {
    forget(entries_.first(), serials_.front());
    serials_.pop_front();
    entries_.removeFirst();
}

void WriteList::forget(const PlcVar& entry, const Serial& serial) {
    const auto it = byPlace_.find(placeOf(entry));
    PlaceSerials& same = it->second;
    if (same.more.empty()) {
        byPlace_.erase(it);
    } else if (same.first == serial) {
        same.first = same.more.front();
        same.more.erase(same.more.begin());
    } else {
        same.more.erase(std::find(same.more.begin(), same.more.end(), serial));
    }
}

void WriteList::clear() {
    entries_.clear();
    serials_.clear();
    byPlace_.clear();
}
