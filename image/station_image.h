// SPDX-License-Identifier: MIT
// The multi-station image: per station and area, dense pages of elements, allocated when an
// element of the page is first stored.
//
// What a host can see of it: a bit-area element lives in the byte of its byte-aligned base, and a
// byte is either a value or "emptied" (a read reply that ended before it); an emptied byte reads as
// 0 and ignores host writes until a reply stores a value into it again. A word is a 16-bit value;
// an emptied word reads as 0 and takes host writes, so it is simply 0. An element never stored
// reads as 0 and takes writes. Every 32-bit station and address has its place: the address space
// wraps like the driver's fields.
#pragma once

#include "core/areas.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

class StationImage {
public:
    static constexpr int kPageBits = 8;
    static constexpr int kPageSize = 1 << kPageBits;  // bytes of a bit page, words of a word page

    // The byte that holds bit-area element `bit` (its byte-aligned base), 0 when emptied or never
    // stored. `bit` is any 32-bit bit address.
    uint8_t bitByte(int32_t station, int32_t area, int32_t bit) const;
    bool bitByteEmptied(int32_t station, int32_t area, int32_t bit) const;
    uint16_t word(int32_t station, int32_t address) const;

    // Host writes and stored replies.
    void setBit(int32_t station, int32_t area, int32_t bit, bool on);  // no effect when emptied
    void storeBitByte(int32_t station, int32_t area, int32_t bit, uint8_t value);
    void emptyBitByte(int32_t station, int32_t area, int32_t bit);
    void setWord(int32_t station, int32_t address, uint16_t value);

    // Runs of elements, page by page (the fast paths of host reads and stored replies): `out`
    // takes one byte per bit (0 or 1), two per word (low byte first).
    void readBits(int32_t station, int32_t area, int32_t first, int32_t count, char* out) const;
    void readWords(int32_t station, int32_t first, int32_t count, char* out) const;
    // A read reply's data: `count` bytes for the bytes from bit `firstBit` on (byte-aligned), or
    // `count` words high byte first from word `first` on, taken from `data` at `offset`. An element
    // whose bytes lie outside `data` is emptied.
    void storeBitBytes(int32_t station, int32_t area, int32_t firstBit, int64_t count,
                       const uint8_t* data, int64_t size, int64_t offset);
    void storeWords(int32_t station, int32_t first, int64_t count, const uint8_t* data,
                    int64_t size, int64_t offset);

    bool isEmpty() const { return bitPages_.empty() && wordPages_.empty(); }
    // Heap held by the pages and their index, for the benchmarks.
    std::size_t pageCount() const { return bitPages_.size() + wordPages_.size(); }

private:
    struct BitPage {
        std::array<uint8_t, kPageSize> bytes{};
        std::array<uint64_t, kPageSize / 64> emptied{};
    };
    struct WordPage {
        std::array<uint16_t, kPageSize> words{};
    };
    using Key = uint64_t;

    static Key pageKey(int32_t station, int32_t area, uint32_t page);
    const BitPage* findBitPage(int32_t station, int32_t area, uint32_t byteIndex) const;
    BitPage& bitPage(int32_t station, int32_t area, uint32_t byteIndex);
    const WordPage* findWordPage(int32_t station, uint32_t address) const;
    WordPage& wordPage(int32_t station, uint32_t address);

    std::unordered_map<Key, std::unique_ptr<BitPage>> bitPages_;
    std::unordered_map<Key, std::unique_ptr<WordPage>> wordPages_;
};
