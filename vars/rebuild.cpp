// SPDX-License-Identifier: MIT
// The cyclic block reads from the host's whole variable set.
//
// Each definition is cut at the request limit, sorted by address within its area (single-station)
// or within its (area, station) group (multi-station), and neighbours are merged into blocks: an
// entry joins the current block while the span from the block's start to the entry's end stays
// within the limit, the bits or words in between being read along.

#include "vars/rebuild.h"

#include "core/areas.h"
#include "core/int32_math.h"
#include "vars/address.h"

#include <algorithm>
#include <vector>

namespace {

// Appends the template as one entry, or as adjacent pieces of at most `limit` when it is longer.
void splitVariable(int64_t count, int64_t limit, PlcVar& templ, QList<PlcVar>& list) {
    if (count <= limit) {
        list.append(templ);
        return;
    }
    const Pieces pieces(count, limit);
    const int32_t first = templ.address;
    for (int64_t k = 0; k < pieces.count; ++k) {
        templ.address = wrapAdd(first, k * limit);
        templ.count = int32_t(pieces.lengthOf(k));
        list.append(templ);
    }
}

// Sorted by address; entries of equal address keep their order. The sort moves small keys; the
// records then take their places by swaps of list items, without being copied.
void sortByAddress(QList<PlcVar>& list) {
    if (list.size() < 2) return;
    struct Key {
        int32_t address;
        int index;
        bool operator<(const Key& o) const {
            return address != o.address ? address < o.address : index < o.index;
        }
    };
    std::vector<Key> keys;
    keys.reserve(std::size_t(list.size()));
    for (int i = 0; i < list.size(); ++i) keys.push_back(Key{list.at(i).address, i});
    if (std::is_sorted(keys.begin(), keys.end())) return;
    std::sort(keys.begin(), keys.end());
    // Position k takes the record that stood at keys[k].index: each cycle of that permutation is
    // walked once, and an index is marked done by setting it to its own position.
    for (int i = 0; i < list.size(); ++i) {
        int at = i;
        while (keys[std::size_t(at)].index != i) {
            const int from = keys[std::size_t(at)].index;
            list.swapItemsAt(at, from);
            keys[std::size_t(at)].index = at;
            at = from;
        }
        keys[std::size_t(at)].index = at;
    }
}

// Bytes that cover `bits` bits starting at bit position `offset` (0..7) of a byte.
int64_t coveringBytes(int64_t offset, int64_t bits) {
    const int64_t total = offset + bits;
    return total / 8 + (total % 8 ? 1 : 0);
}

// Definitions with a count below 1 yield no block; a count larger than the area's address space
// is cut to it (nothing lies beyond).
int64_t usableCount(int32_t area, int32_t count) {
    return count < 1 ? 0 : std::min<int64_t>(count, elementLimit(area));
}

struct Group {
    int32_t area;
    int32_t station;
    QList<PlcVar> entries;
};

// `unitBits` is the number of bits one unit of an entry's count stands for: 1 for the entries of
// the single-station rebuild (counts in bits), 8 for the prepared multi-station entries (bytes).
// Blocks always start on a multiple of 8 and carry their length in bytes.
int32_t mergeBitBlocks(const QList<PlcVar>& list, int64_t limitBits, int32_t unitBits, int32_t n,
                       QList<PlcVar>& cyclicReadList) {
    for (int i = 0; i < list.size(); ++i) {
        const PlcVar& e = list.at(i);
        const int64_t a = e.address;
        const int64_t len = int64_t(e.count) * unitBits;
        if (i > 0) {
            PlcVar& block = cyclicReadList.last();
            const int64_t start = block.address;
            const int64_t end = start + 8 * int64_t(block.count);
            if (a < end && a + len <= end) continue;  // inside the current block
            const int64_t span = a + len - start;
            if (span <= limitBits) {
                block.count = int32_t(coveringBytes(0, span));
                continue;
            }
        }
        PlcVar block = e;
        block.address = byteAligned(e.address);
        block.count = int32_t(coveringBytes(e.address & 7, len));
        cyclicReadList.append(block);
        ++n;
    }
    return n;
}

int32_t mergeWordBlocks(const QList<PlcVar>& list, int64_t limit, int32_t n,
                        QList<PlcVar>& cyclicReadList) {
    for (int i = 0; i < list.size(); ++i) {
        const PlcVar& e = list.at(i);
        const int64_t a = e.address;
        const int64_t len = e.count;
        if (i > 0) {
            PlcVar& block = cyclicReadList.last();
            const int64_t start = block.address;
            const int64_t end = start + block.count;
            if (a < end && a + len <= end) continue;
            const int64_t span = a + len - start;
            if (span <= limit) {
                block.count = int32_t(span);
                continue;
            }
        }
        cyclicReadList.append(e);
        ++n;
    }
    return n;
}

void rebuildSingleStation(const QList<PlcVarDef>& defs, PlcVar& templ, int32_t m,
                          int32_t defaultStation, QList<PlcVar>& out) {
    QList<PlcVar> work[4];
    const int64_t bitLimit = 8 * int64_t(m);
    for (const PlcVarDef& def : defs) {
        const int32_t area = def.area;
        if (area > kWordArea) continue;
        const int32_t u = convertAddress(area, def.addressText);
        const int64_t count = usableCount(area, def.count);
        if (u < 0 || count == 0) continue;
        templ.station = defaultStation;
        templ.label = def.label;
        templ.addressText = def.addressText;
        templ.area = area;
        templ.address = u;
        templ.count = int32_t(count);
        // Areas 0 and 1 are cut at the bit limit, area 2 at m bits, area 3 at m words.
        splitVariable(count, area <= 1 ? bitLimit : m, templ, work[area]);
    }
    int32_t n = 0;
    for (int area = 0; area < kWordArea; ++area) {
        sortByAddress(work[area]);
        n = mergeBitBlocks(work[area], bitLimit, 1, n, out);
    }
    sortByAddress(work[kWordArea]);
    mergeWordBlocks(work[kWordArea], m, n, out);
}

void rebuildMultiStation(const QList<PlcVarDef>& defs, PlcVar& templ, int32_t m,
                         QList<PlcVar>& out) {
    QList<Group> groups;  // in order of first appearance
    for (const PlcVarDef& def : defs) {
        const int32_t area = def.area;
        const int32_t u = convertAddress(area, def.addressText);
        const int64_t n = usableCount(area, def.count);
        if (u < 0 || n == 0) continue;
        templ.station = def.station;
        templ.label = def.label;
        templ.addressText = def.addressText;
        templ.area = area;

        const bool bitSteps = isBitArea(area);
        const int32_t start = bitSteps ? byteAligned(u) : u;
        // Bit areas: the bytes from the start byte on, always one more than whole bytes need.
        const int64_t total = bitSteps ? (int64_t(u & 7) + n) / 8 + 1 : n;
        const Pieces pieces(total, m);
        const int64_t step = bitSteps ? 8 * int64_t(m) : m;

        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.area == area && g.station == def.station;
        });
        if (group == groups.end()) {
            groups.append(Group{area, def.station, {}});
            group = groups.end() - 1;
        }
        for (int64_t i = 0; i < pieces.count; ++i) {
            templ.address = wrapAdd(start, i * step);
            templ.count = int32_t(pieces.lengthOf(i));
            // Entries of equal address end up in reverse order of their making.
            group->entries.prepend(templ);
        }
    }
    int32_t n = 0;
    for (Group& g : groups) {
        sortByAddress(g.entries);
        // The prepared bit-area entries start on a byte and count bytes: merged 8 bits per unit.
        n = isBitArea(g.area) ? mergeBitBlocks(g.entries, 8 * int64_t(m), 8, n, out)
                              : mergeWordBlocks(g.entries, m, n, out);
    }
}

}  // namespace

QList<PlcVar> buildReadBlocks(const QList<PlcVarDef>& defs, const RebuildSettings& s) {
    QList<PlcVar> out;
    PlcVar templ{0, -1, 0, s.frameVariant, s.linkId, 0, QString(), QString(), 0, 0, 0,
                 0, 0,  0, QByteArray()};
    if (s.multiStation)
        rebuildMultiStation(defs, templ, s.blockLength, out);
    else
        rebuildSingleStation(defs, templ, s.blockLength, s.defaultStation, out);
    return out;
}
