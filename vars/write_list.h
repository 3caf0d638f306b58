// SPDX-License-Identifier: MIT
// The queue of writes waiting for the PLC, with an index by place (station, area, address, count)
// so that a newer value finds the waiting write it replaces at the same cost however long the
// queue is. Entries are read like a list; they change only through the operations below.
#pragma once

#include <norvad_tessal.h>

#include <QList>

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

class WriteList {
public:
    static constexpr int kCapacity = 1024;  // through the non-forced path

    int size() const { return entries_.size(); }
    bool isEmpty() const { return entries_.isEmpty(); }
    const PlcVar& at(int i) const { return entries_.at(i); }
    const PlcVar& operator[](int i) const { return entries_.at(i); }
    const PlcVar& first() const { return entries_.first(); }
    const PlcVar& last() const { return entries_.last(); }
    QList<PlcVar>::const_iterator begin() const { return entries_.begin(); }
    QList<PlcVar>::const_iterator end() const { return entries_.end(); }

    // A write as AddListWriteVar queues it: forced, or onto a list of fewer than 2 entries, it is
    // appended; otherwise it replaces the first waiting write to the same place behind the head
    // (the head is the entry being sent and is never replaced), else it is appended while the
    // list holds fewer than kCapacity entries. Returns the list's length.
    int32_t add(const PlcVar& entry, bool force);

    void removeFirst();
    void clear();
    // Removes every entry for which `drop` is true; the others keep their order. Allocates
    // nothing, so it also works when memory has run out.
    template <typename Pred>
    void removeIf(Pred drop) {
        int kept = 0;
        for (int i = 0; i < entries_.size(); ++i) {
            if (drop(entries_.at(i))) {
                forget(entries_.at(i), serials_[std::size_t(i)]);
                continue;
            }
            if (kept != i) {
                entries_[kept] = std::move(entries_[i]);
                serials_[std::size_t(kept)] = serials_[std::size_t(i)];
            }
            ++kept;
        }
        entries_.erase(entries_.begin() + kept, entries_.end());
        serials_.erase(serials_.begin() + kept, serials_.end());
    }

private:
    struct Place {
        int32_t station, area, address, count;
        bool operator==(const Place& o) const {
            return station == o.station && area == o.area && address == o.address &&
                   count == o.count;
        }
    };
    struct PlaceHash {
        std::size_t operator()(const Place& p) const;
    };
    static Place placeOf(const PlcVar& v) { return {v.station, v.area, v.address, v.count}; }
    // An entry's name in the index: numbers rise in the order entries were appended.
    struct Serial {
        uint64_t n;
        bool operator<(const Serial& o) const { return n < o.n; }
        bool operator==(const Serial& o) const { return n == o.n; }
    };

    void append(const PlcVar& entry);
    void forget(const PlcVar& entry, const Serial& serial);  // drops the serial from the index
    void forgetLast(const Place& place);                     // drops the newest serial of the place

    // The serials of the entries at one place, rising. Nearly always there is one: the first is
    // kept inline, the rest (forced writes, a head that shares its place) beside it.
    struct PlaceSerials {
        Serial first;
        std::vector<Serial> more;
        std::size_t size() const { return 1 + more.size(); }
        const Serial& at(std::size_t i) const { return i == 0 ? first : more[i - 1]; }
    };

    QList<PlcVar> entries_;
    std::deque<Serial> serials_;  // one per entry, in list order
    uint64_t nextSerial_ = 0;
    std::unordered_map<Place, PlaceSerials, PlaceHash> byPlace_;
};
