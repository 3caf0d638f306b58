// SPDX-License-Identifier: MIT
#include "image/station_image.h"

#include <algorithm>
#include <cstring>

namespace {

// Masks an index down to its position within a page, which works only while kPageSize is a power
// of two.
constexpr uint32_t kInPage = StationImage::kPageSize - 1;

// Byte index of a bit address: its 32-bit pattern without the three bit-position bits, so every
// byte-aligned base has exactly one byte.
uint32_t byteIndexOf(int32_t bit) { return uint32_t(bit) >> 3; }

// Elements left in the page of `index` from `index` on.
int64_t leftInPage(uint32_t index) { return int64_t(StationImage::kPageSize) - (index & kInPage); }

}  // namespace

// Packs station, area and page into separate bit ranges, so different blocks cannot share a key:
// station 2, area 1, page 5 gives 0x0000000201000005. The page number has to stay below 2^24, or
// it would run into the area bits.
StationImage::Key StationImage::pageKey(int32_t station, int32_t area, uint32_t page) {
    return (Key(uint32_t(station)) << 32) | (Key(uint32_t(area) & 3u) << 24) | Key(page);
}

// Looks up without creating, so reads do not grow the map. A null result means that nothing was
// stored in the page, and callers treat its bytes as 0.
const StationImage::BitPage* StationImage::findBitPage(int32_t station, int32_t area,
                                                       uint32_t byteIndex) const {
    const auto it = bitPages_.find(pageKey(station, area, byteIndex >> kPageBits));
    return it == bitPages_.end() ? nullptr : it->second.get();
}

// Creates the page if needed, so it is meant for writers. Pages sit behind pointers, so the
// returned reference stays valid when the map grows.
StationImage::BitPage& StationImage::bitPage(int32_t station, int32_t area, uint32_t byteIndex) {
    const Key key = pageKey(station, area, byteIndex >> kPageBits);
    auto it = bitPages_.find(key);
    if (it == bitPages_.end()) it = bitPages_.emplace(key, std::make_unique<BitPage>()).first;
    return *it->second;
}

const StationImage::WordPage* StationImage::findWordPage(int32_t station, uint32_t address) const {
    const auto it = wordPages_.find(pageKey(station, kWordArea, address >> kPageBits));
    return it == wordPages_.end() ? nullptr : it->second.get();
}

StationImage::WordPage& StationImage::wordPage(int32_t station, uint32_t address) {
    const Key key = pageKey(station, kWordArea, address >> kPageBits);
    auto it = wordPages_.find(key);
    if (it == wordPages_.end()) it = wordPages_.emplace(key, std::make_unique<WordPage>()).first;
    return *it->second;
}

namespace {
// The mask holds one bit per byte of the page, 64 to an element: byte 130 is bit 2 of mask[2].
bool emptiedAt(const std::array<uint64_t, StationImage::kPageSize / 64>& mask, uint32_t i) {
    return (mask[i >> 6] >> (i & 63)) & 1u;
}
void markEmptied(std::array<uint64_t, StationImage::kPageSize / 64>& mask, uint32_t i, bool on) {
    const uint64_t bit = uint64_t(1) << (i & 63);
    if (on)
        mask[i >> 6] |= bit;
    else
        mask[i >> 6] &= ~bit;
}
// The same for the bytes from `from` to `to` (exclusive) of one page.
void markEmptied(std::array<uint64_t, StationImage::kPageSize / 64>& mask, uint32_t from,
                 uint32_t to, bool on) {
    // Each pass handles the part that lies in one mask element: 60 to 130 is done as 60 to 64, 64
    // to 128 and 128 to 130. An empty range does nothing, which storeBitBytes() relies on.
    while (from < to) {
        const uint32_t word = from >> 6;
        const uint32_t end = std::min(to, (word + 1) << 6);
        const uint32_t width = end - from;
        // A full element needs its own case, because shifting a 64-bit value by 64 is undefined.
        const uint64_t bits = (width == 64 ? ~uint64_t(0) : ((uint64_t(1) << width) - 1))
                              << (from & 63);
        if (on)
            mask[word] |= bits;
        else
            mask[word] &= ~bits;
        from = end;
    }
}
}  // namespace

// Returns the whole byte that contains `bit`; the low three bits of the address do not matter.
uint8_t StationImage::bitByte(int32_t station, int32_t area, int32_t bit) const {
    const uint32_t b = byteIndexOf(bit);
    const BitPage* page = findBitPage(station, area, b);
    if (!page || emptiedAt(page->emptied, b & kInPage)) return 0;
    return page->bytes[b & kInPage];
}

// Tells an emptied byte from one that was never stored, though bitByte() returns 0 for both.
bool StationImage::bitByteEmptied(int32_t station, int32_t area, int32_t bit) const {
    const uint32_t b = byteIndexOf(bit);
    const BitPage* page = findBitPage(station, area, b);
    return page && emptiedAt(page->emptied, b & kInPage);
}

uint16_t StationImage::word(int32_t station, int32_t address) const {
    const WordPage* page = findWordPage(station, uint32_t(address));
    return page ? page->words[uint32_t(address) & kInPage] : 0;
}

void StationImage::setBit(int32_t station, int32_t area, int32_t bit, bool on) {
    const uint32_t b = byteIndexOf(bit);
    if (!on) {  // clearing a bit of a byte never stored changes nothing a read can see
        const BitPage* page = findBitPage(station, area, b);
        if (!page) return;
    }
    BitPage& page = bitPage(station, area, b);
    const uint32_t i = b & kInPage;
    // An emptied byte ignores single-bit writes, both set and clear, until storeBitByte() or
    // storeBitBytes() gives it a value again.
    if (emptiedAt(page.emptied, i)) return;
    const uint8_t mask = uint8_t(1u << (uint32_t(bit) & 7u));
    page.bytes[i] = on ? uint8_t(page.bytes[i] | mask) : uint8_t(page.bytes[i] & ~mask);
}

void StationImage::storeBitByte(int32_t station, int32_t area, int32_t bit, uint8_t value) {
    const uint32_t b = byteIndexOf(bit);
    BitPage& page = bitPage(station, area, b);
    page.bytes[b & kInPage] = value;
    markEmptied(page.emptied, b & kInPage, false);
}

// Creates the page even if nothing was stored there, since the emptied mark needs a place to live.
void StationImage::emptyBitByte(int32_t station, int32_t area, int32_t bit) {
    const uint32_t b = byteIndexOf(bit);
    BitPage& page = bitPage(station, area, b);
    page.bytes[b & kInPage] = 0;
    markEmptied(page.emptied, b & kInPage, true);
}

void StationImage::setWord(int32_t station, int32_t address, uint16_t value) {
    if (value == 0 && !findWordPage(station, uint32_t(address))) return;  // already reads 0
    wordPage(station, uint32_t(address)).words[uint32_t(address) & kInPage] = value;
}

void StationImage::readBits(int32_t station, int32_t area, int32_t first, int32_t count,
                            char* out) const {
    uint32_t bit = uint32_t(first);  // wraps like the driver's 32-bit addresses
    int64_t done = 0;
    while (done < count) {
        // A run ends at the page end or at the end of the request. The bits of the first byte that
        // lie before the start are taken off: starting at bit 13, byte 1 contributes 8 - 5 = 3
        // bits.
        const int64_t run = std::min<int64_t>(count - done, leftInPage(bit >> 3) * 8 - (bit & 7u));
        const BitPage* page = findBitPage(station, area, bit >> 3);
        if (!page) {
            std::fill(out + done, out + done + run, '\0');
        } else {
            for (int64_t j = 0; j < run; ++j) {
                const uint32_t x = bit + uint32_t(j);
                const uint32_t i = (x >> 3) & kInPage;
                out[done + j] =
                    char(emptiedAt(page->emptied, i) ? 0 : (page->bytes[i] >> (x & 7u)) & 1u);
            }
        }
        // Unsigned addition carries the address from 0xFFFFFFFF to 0. Page ends coincide with that
        // wrap, so no single run crosses it.
        bit += uint32_t(run);
        done += run;
    }
}

void StationImage::readWords(int32_t station, int32_t first, int32_t count, char* out) const {
    uint32_t address = uint32_t(first);
    int64_t done = 0;
    while (done < count) {
        const int64_t run = std::min<int64_t>(count - done, leftInPage(address));
        const WordPage* page = findWordPage(station, address);
        char* o = out + 2 * done;
        if (!page) {
            std::fill(o, o + 2 * run, '\0');
        } else {
            // The pointer may be advanced through the whole run, because a run does not leave its
            // page.
            const uint16_t* w = page->words.data() + (address & kInPage);
            for (int64_t k = 0; k < run; ++k) {
                o[2 * k] = char(w[k] & 0xFF);
                o[2 * k + 1] = char(w[k] >> 8);
            }
        }
        address += uint32_t(run);
        done += run;
    }
}

// `count` is in bytes, and `offset` is where the byte of `firstBit` lies in `data`. It may be
// negative or beyond `size`; the bytes without data are emptied.
void StationImage::storeBitBytes(int32_t station, int32_t area, int32_t firstBit, int64_t count,
                                 const uint8_t* data, int64_t size, int64_t offset) {
    uint32_t b = byteIndexOf(firstBit);
    int64_t done = 0;
    while (done < count) {
        const int64_t run = std::min<int64_t>(count - done, leftInPage(b));
        BitPage& page = bitPage(station, area, b);
        const uint32_t at = b & kInPage;
        // The reply holds the bytes of this run from `lo` to `hi` (run-relative); the bytes
        // before and after are missing and so emptied.
        const int64_t first = offset + done;
        // With offset -2, size 3 and a run of 8, lo is 2 and hi is 5: bytes 0 and 1 are emptied, 2
        // to 4 come from data[0] to data[2], and 5 to 7 are emptied. Keeping hi at or above lo
        // makes a run wholly past the data come out empty.
        const int64_t lo = std::min(run, std::max<int64_t>(0, -first));
        const int64_t hi = std::max(lo, std::min(run, size - first));
        if (hi > lo) std::memcpy(page.bytes.data() + at + lo, data + first + lo, size_t(hi - lo));
        for (int64_t j = 0; j < lo; ++j) page.bytes[at + j] = 0;
        for (int64_t j = hi; j < run; ++j) page.bytes[at + j] = 0;
        markEmptied(page.emptied, at, at + uint32_t(lo), true);
        markEmptied(page.emptied, at + uint32_t(lo), at + uint32_t(hi), false);
        markEmptied(page.emptied, at + uint32_t(hi), at + uint32_t(run), true);
        b = (b + uint32_t(run)) & (~uint32_t(0) >> 3);  // byte indices wrap with the addresses
        done += run;
    }
}

void StationImage::storeWords(int32_t station, int32_t first, int64_t count, const uint8_t* data,
                              int64_t size, int64_t offset) {
    uint32_t address = uint32_t(first);
    int64_t done = 0;
    while (done < count) {
        const int64_t run = std::min<int64_t>(count - done, leftInPage(address));
        uint16_t* w = wordPage(station, address).words.data() + (address & kInPage);
        for (int64_t k = 0; k < run; ++k) {
            const int64_t p = offset + 2 * (done + k);
            // Both bytes must be there: with offset 1 and size 5, the words at 1 and 3 are stored,
            // and the one at 5 is not.
            const bool present = p >= 0 && p + 1 < size;
            // Replies carry the high byte first, the reverse of host buffers: 0x12, 0x34 is stored
            // as 0x1234. Words have no emptied mark, so a missing one simply becomes 0.
            w[k] = present ? uint16_t(data[p] << 8 | data[p + 1]) : 0;
        }
        address += uint32_t(run);
        done += run;
    }
}
