// SPDX-License-Identifier: MIT
// The compact station image, the indexed write list and the rotating cyclic list against small
// reference models that keep the plain structures their rules are stated in: the station map as a
// list of small blocks with one value each, found by (station, area, base address), the write list
// as a list that is searched from its second entry on, and the cyclic list as a list whose head is
// moved to its end, and the read-list rebuild as a piece-by-piece walk. Random operation sequences
// (random definition sets for the rebuild) run through both; every result a host can observe is
// compared after every operation.
#include <gtest/gtest.h>

#include <QList>
#include <QString>
#include <QVector>

#include <algorithm>
#include <map>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "core/areas.h"
#include "core/int32_math.h"
#include "image/register_image.h"
#include "vars/address.h"
#include "vars/cyclic_list.h"
#include "vars/rebuild.h"
#include "vars/write_list.h"

namespace {

// ---- Station map: the reference -------------------------------------------------------------

// One block per (station, area, base): 8 bits of a bit area (base byte-aligned for every element
// a host reaches) or one word. A block is made, holding 4 zero bytes, when any operation first
// names it; a bit block then holds 1 byte, a word block 2 (low byte first); a reply that ended
// before a block's bytes empties it.
struct ReferenceMap {
    struct Block {
        int32_t station, area, base;
        QByteArray value;
    };
    QVector<Block> blocks;
    std::map<std::tuple<int32_t, int32_t, int32_t>, int> index;  // only to keep the test fast

    Block& find(int32_t station, int32_t area, int32_t base) {
        const auto key = std::make_tuple(station, area, base);
        const auto it = index.find(key);
        if (it != index.end()) return blocks[it->second];
        index.emplace(key, blocks.size());
        blocks.append(Block{station, area, base, QByteArray(4, '\0')});
        return blocks.last();
    }

    void read(int32_t station, int32_t area, int32_t address, int32_t count, char* out) {
        count = std::min(count, elementLimit(area));
        if (isBitArea(area)) {
            for (int32_t i = 0; i < count; ++i) {
                const int32_t n = wrapAdd(address, i);
                const Block& b = find(station, area, byteAligned(n));
                out[i] = char(b.value.isEmpty() ? 0 : (uint8_t(b.value.at(0)) >> (n & 7)) & 1);
            }
        } else if (area == kWordArea) {
            for (int32_t k = 0; k < count; ++k) {
                const Block& b = find(station, area, wrapAdd(address, k));
                const bool whole = b.value.size() >= 2;
                out[2 * k] = whole ? b.value.at(0) : '\0';
                out[2 * k + 1] = whole ? b.value.at(1) : '\0';
            }
        }
    }

    void write(const PlcVar& r) {
        const int32_t count = std::min(r.count, elementLimit(r.area));
        const QByteArray& v = r.value;
        if (isBitArea(r.area)) {
            for (int32_t i = 0; i < count; ++i) {
                const int32_t n = wrapAdd(r.address, i);
                Block& b = find(r.station, r.area, byteAligned(n));
                if (b.value.isEmpty() || i >= v.size()) continue;
                uint8_t x = uint8_t(b.value.at(0));
                const uint8_t mask = uint8_t(1u << (n & 7));
                x = v.at(i) == 1 ? uint8_t(x | mask) : uint8_t(x & ~mask);
                b.value = QByteArray(1, char(x));
            }
        } else if (r.area == kWordArea) {
            for (int32_t k = 0; k < count; ++k) {
                if (2 * int64_t(k) + 1 >= v.size()) continue;
                Block& b = find(r.station, r.area, wrapAdd(r.address, k));
                b.value = v.mid(2 * k, 2);
            }
        }
    }

    void store(const PendingRequest& req, const QByteArray& reply) {
        const int32_t area = req.var.area;
        const int64_t offset = req.payloadOffset;
        const auto exists = [&](int64_t p) { return p >= 0 && p < reply.size(); };
        if (isBitArea(area)) {
            for (int64_t i = 0; i < req.payloadLength && i < kBitAreaBytes; ++i) {
                Block& b = find(req.var.station, area, wrapAdd(req.var.address, 8 * i));
                b.value = exists(offset + i) ? reply.mid(int(offset + i), 1) : QByteArray();
            }
        } else if (area == kWordArea) {
            for (int64_t k = 0; k < req.payloadLength / 2 && k < kWordAreaWords; ++k) {
                Block& b = find(req.var.station, area, wrapAdd(req.var.address, k));
                const int64_t p = offset + 2 * k;
                if (exists(p) && exists(p + 1)) {
                    b.value = QByteArray(1, reply.at(int(p + 1))) + reply.at(int(p));
                } else {
                    b.value.clear();
                }
            }
        }
    }
};

// ---- Random inputs -------------------------------------------------------------------------

struct Inputs {
    std::mt19937 rng;
    explicit Inputs(unsigned seed) : rng(seed) {}

    int32_t pick(std::initializer_list<int32_t> values) {
        return *(values.begin() + rng() % values.size());
    }
    int32_t upTo(int32_t n) { return int32_t(rng() % uint32_t(n + 1)); }
    int32_t station() { return pick({1, 1, 2, 0, -1, INT32_MAX}); }
    int32_t area() { return pick({0, 1, 2, 3, 3, 3, 4, -1}); }
    // Addresses near the places where a layout could go wrong: 0, page edges, the top of the flat
    // areas, the ends of the 32-bit range; unaligned ones as well.
    int32_t address() {
        const int32_t base =
            pick({0, 0, 8, 2040, 2048, 16376, 65528, 65536, INT32_MAX - 15, INT32_MIN, -16});
        return wrapAdd(base, upTo(24) - 4);
    }
    int32_t count() {
        const uint32_t kind = rng() % 400;
        if (kind < 8) return -1;
        if (kind < 14) return pick({300, 2100});
        if (kind == 14) return 0x7FFFFFFF;  // cut to the area's size
        return upTo(40);
    }
    QByteArray bytes(int max) {
        QByteArray b(upTo(max), '\0');
        for (char& c : b) c = char(pick({0, 1, 1, 2, 0x55, 0xFF, int32_t(rng() & 0xFF)}));
        return b;
    }
};

void expectSameRead(ReferenceMap& ref, const StationImage& image, int32_t station, int32_t area,
                    int32_t address, int32_t count, const char* what) {
    const int32_t n = std::max(0, std::min(count, elementLimit(area)));
    const int bytes = n * bytesPerElement(area);
    QByteArray expected(bytes, '\x7E'), actual(bytes, '\x7E');
    ref.read(station, area, address, count, expected.data());
    readImage(image, station, area, address, count, actual.data());
    ASSERT_EQ(actual.toHex(), expected.toHex())
        << what << ": station " << station << " area " << area << " address " << address
        << " count " << count;
}

TEST(StationImageModel, RandomSequencesReadAsTheBlockListDoes) {
    for (unsigned seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Inputs in(seed);
        ReferenceMap ref;
        StationImage image;
        // A few places per sequence, met again and again, so writes, replies and reads overlap.
        std::vector<PlcVar> places;
        for (int i = 0; i < 5; ++i) {
            PlcVar p{};
            p.station = in.station();
            p.area = in.area();
            p.address = in.address();
            places.push_back(p);
        }
        for (int op = 0; op < 150; ++op) {
            PlcVar v = places[in.rng() % places.size()];
            if (in.rng() % 4 == 0) {
                v.station = in.station();
                v.area = in.area();
                v.address = in.address();
            } else {
                v.address = wrapAdd(v.address, in.upTo(16) - 8);
            }
            v.count = in.count();
            switch (in.rng() % 3) {
            case 0: {  // a host write (record values, short ones included)
                v.value = in.bytes(2 * 42);
                ref.write(v);
                applyWrite(image, v);
                break;
            }
            case 1: {  // a read reply, with payloads and offsets that run past the reply's end
                PendingRequest req{};
                req.var = v;
                req.payloadOffset = in.pick({3, 3, 3, 0, -2, 50});
                req.payloadLength = in.rng() % 60 ? in.pick({0, 1, 2, 6, 40, 80, -3})
                                                  : 0x7FFFFFFF;  // cut to the area's size
                const QByteArray reply = in.bytes(60);
                ref.store(req, reply);
                storeReplyData(image, req, reply);
                break;
            }
            default: break;  // only the reads below
            }
            expectSameRead(ref, image, v.station, v.area, v.address, v.count, "the same place");
            const PlcVar& other = places[in.rng() % places.size()];
            expectSameRead(ref, image, other.station, other.area, wrapAdd(other.address, -8),
                           in.upTo(40), "another place");
        }
        // At the end, blocks all over the reference read alike.
        const QVector<ReferenceMap::Block> blocks = ref.blocks;
        for (int i = 0; i < blocks.size(); i += 1 + blocks.size() / 2000) {
            const ReferenceMap::Block& b = blocks.at(i);
            expectSameRead(ref, image, b.station, b.area, b.base, isBitArea(b.area) ? 8 : 1,
                           "a block of the reference");
        }
    }
}

// ---- Write list -----------------------------------------------------------------------------

// The write list's rule with a plain list: forced, or onto fewer than 2 entries, appended;
// otherwise the first entry from index 1 on with the same station, area, address and count is
// replaced, else the write is appended while fewer than 1024 are queued.
struct ReferenceWriteList {
    QList<PlcVar> entries;
    int32_t add(const PlcVar& v, bool force) {
        if (force || entries.size() < 2) {
            entries.append(v);
            return entries.size();
        }
        for (int i = 1; i < entries.size(); ++i) {
            const PlcVar& e = entries.at(i);
            if (e.station == v.station && e.area == v.area && e.address == v.address &&
                e.count == v.count) {
                entries[i] = v;
                return entries.size();
            }
        }
        if (entries.size() < 1024) entries.append(v);
        return entries.size();
    }
};

void expectSameList(const ReferenceWriteList& ref, const WriteList& list) {
    ASSERT_EQ(list.size(), ref.entries.size());
    for (int i = 0; i < list.size(); ++i) {
        const PlcVar& a = list.at(i);
        const PlcVar& e = ref.entries.at(i);
        ASSERT_TRUE(a.station == e.station && a.area == e.area && a.address == e.address &&
                    a.count == e.count && a.value == e.value && a.hostId == e.hostId)
            << "entry " << i;
    }
}

TEST(WriteListModel, RandomSequencesKeepTheListThePlainRuleMakes) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Inputs in(seed);
        ReferenceWriteList ref;
        WriteList list;
        // Some sequences use few places (many replacements), some many (the list fills up).
        const int32_t places = seed % 2 ? 6 : 1500;
        for (int op = 0; op < 3000; ++op) {
            PlcVar v{};
            v.station = 1 + in.upTo(places > 6 ? 2 : 1);
            v.area = 1 + in.upTo(2);
            v.address = in.upTo(places);
            v.count = 1 + in.upTo(1);
            v.hostId = op;
            v.value = QByteArray::number(op);
            const uint32_t kind = in.rng() % 100;
            if (kind < 80) {
                const bool force = in.rng() % 10 == 0;
                ASSERT_EQ(list.add(v, force), ref.add(v, force));
            } else if (kind < 95) {
                if (!ref.entries.isEmpty()) {
                    ref.entries.removeFirst();
                    list.removeFirst();
                }
            } else if (kind < 99) {  // the purge of one station
                const int32_t station = v.station;
                for (int i = ref.entries.size() - 1; i >= 0; --i)
                    if (ref.entries.at(i).station == station) ref.entries.removeAt(i);
                list.removeIf([station](const PlcVar& e) { return e.station == station; });
            } else {
                ref.entries.clear();
                list.clear();
            }
            expectSameList(ref, list);
        }
    }
}

// ---- Cyclic list ----------------------------------------------------------------------------

// The rotation with a plain list: the head is moved to the end, the others move up by one.
TEST(CyclicListModel, RotationsAndAppendsKeepThePlainListOrder) {
    Inputs in(7);
    QList<PlcVar> ref;
    CyclicList list;
    for (int op = 0; op < 4000; ++op) {
        const uint32_t kind = in.rng() % 100;
        if (kind < 30) {
            PlcVar v{};
            v.hostId = op;
            ref.append(v);
            list.append(v);
        } else if (kind < 97) {
            if (!ref.isEmpty()) ref.move(0, ref.size() - 1);
            list.rotate();
        } else if (kind < 99) {
            QList<PlcVar> fresh;
            for (int i = in.upTo(5); i > 0; --i) {
                PlcVar v{};
                v.hostId = -op - i;
                fresh.append(v);
            }
            ref = fresh;
            list.assign(fresh);
        } else {
            ref.clear();
            list.clear();
        }
        ASSERT_EQ(list.size(), ref.size());
        int i = 0;
        for (const PlcVar& e : list) ASSERT_EQ(e.hostId, ref.at(i++).hostId) << "op " << op;
        ASSERT_EQ(i, ref.size());
    }
}

// ---- Read-list rebuild: the reference --------------------------------------------------------

// The rebuild as its rules are stated: every definition cut into pieces of at most the limit, each
// piece a record of its own in a work list, the work lists sorted by address and walked piece by
// piece. Its cost follows the pieces (a long definition at a small block length makes tens of
// thousands), which is why the driver walks runs of pieces instead; the blocks must be the same.
namespace reference {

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

void referenceSingleStation(const QList<PlcVarDef>& defs, PlcVar& templ, int32_t m,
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

void referenceMultiStation(const QList<PlcVarDef>& defs, PlcVar& templ, int32_t m,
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

QList<PlcVar> buildReadBlocks(const QList<PlcVarDef>& defs, const RebuildSettings& s) {
    QList<PlcVar> out;
    PlcVar templ{0, -1, 0, s.frameVariant, s.linkId, 0, QString(), QString(), 0, 0, 0,
                 0, 0,  0, QByteArray()};
    if (s.multiStation)
        referenceMultiStation(defs, templ, s.blockLength, out);
    else
        referenceSingleStation(defs, templ, s.blockLength, s.defaultStation, out);
    return out;
}
}  // namespace reference

// Address texts that meet every case of the rules: clustered so that definitions overlap, touch
// and share addresses, far apart, at the top of the 32-bit bit range (the pieces wrap to negative
// addresses), negative, malformed, and bits past 7.
QString addressText(Inputs& in, int32_t area) {
    const uint32_t kind = in.rng() % 100;
    const bool bits = area >= 0 && area <= 2;
    if (kind < 3) return QStringLiteral("x");
    if (kind < 5) return bits ? QStringLiteral("-1.0") : QStringLiteral("-4");
    if (bits) {
        int64_t byte = in.upTo(40);
        if (kind < 12)
            byte = 268435455 - in.upTo(3);  // bits up to 2^31 - 1
        else if (kind < 20)
            byte = in.upTo(9000);
        const int32_t bit = kind % 10 == 0 ? 8 + in.upTo(20) : in.upTo(7);
        return QString::number(byte) + QLatin1Char('.') + QString::number(bit);
    }
    int64_t byte = 2 * in.upTo(300) + (kind % 7 == 0 ? 1 : 0);
    if (kind < 15) byte = 2 * in.upTo(70000);
    return QString::number(byte);
}

int32_t definitionCount(Inputs& in, int32_t m) {
    const uint32_t kind = in.rng() % 100;
    if (kind < 4) return -in.upTo(3);                // 0 and below
    if (kind < 50) return 1 + in.upTo(3 * 8 * m);    // around the limits
    if (kind < 60) return 8 * m * (1 + in.upTo(3));  // whole multiples of the bit limit
    if (kind < 68) return m * (1 + in.upTo(5));      // whole multiples of m
    if (kind < 69) return 65530 + in.upTo(20);       // the whole area and beyond
    return 1 + in.upTo(200);
}

void expectSameBlocks(const QList<PlcVar>& made, const QList<PlcVar>& ref) {
    ASSERT_EQ(made.size(), ref.size());
    for (int i = 0; i < made.size(); ++i) {
        const PlcVar& a = made.at(i);
        const PlcVar& e = ref.at(i);
        ASSERT_TRUE(a.hostType == e.hostType && a.hostId == e.hostId &&
                    a.direction == e.direction && a.frameVariant == e.frameVariant &&
                    a.linkId == e.linkId && a.resultCode == e.resultCode && a.label == e.label &&
                    a.addressText == e.addressText && a.area == e.area && a.address == e.address &&
                    a.station == e.station && a.count == e.count && a.param1 == e.param1 &&
                    a.param2 == e.param2 && a.value == e.value)
            << "block " << i << ": made (" << a.area << "," << a.station << "," << a.address << ","
            << a.count << ",\"" << a.label.toStdString() << "\"), reference (" << e.area << ","
            << e.station << "," << e.address << "," << e.count << ",\"" << e.label.toStdString()
            << "\")";
    }
}

// Random definition sets in both station modes and at block lengths from 1 up: the driver's blocks
// equal the reference's in number, order and every field (labels and address texts included).
TEST(RebuildModel, RandomDefinitionsGiveTheBlocksOfThePieceByPieceRebuild) {
    const int32_t lengths[] = {1, 1, 2, 3, 4, 7, 8, 16, 32, 125, 250};
    for (unsigned seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Inputs in(seed);
        RebuildSettings s{};
        s.blockLength = lengths[seed % (sizeof lengths / sizeof lengths[0])];
        s.multiStation = seed % 2 == 0;
        s.defaultStation = 1 + in.upTo(5);
        s.frameVariant = in.upTo(1);
        s.linkId = in.upTo(3);
        // Few areas and stations in most sets, so that definitions meet in one work list.
        const int32_t areas = seed % 5 == 0 ? 6 : 4;
        const int32_t stations = seed % 3 == 0 ? 3 : 1;
        QList<PlcVarDef> defs;
        for (int i = in.upTo(seed % 7 == 0 ? 200 : 30); i >= 0; --i) {
            PlcVarDef d{};
            d.area = uint8_t(in.upTo(areas - 1));
            d.station = uint8_t(1 + in.upTo(stations - 1));
            d.addressText = addressText(in, d.area);
            d.label = QStringLiteral("v%1").arg(i);
            // Large counts at block length 1 make the reference slow; a few of them suffice.
            d.count = definitionCount(in, s.blockLength);
            if (s.blockLength < 8 && d.count > 2000 && in.upTo(7) != 0) d.count = in.upTo(2000);
            defs.append(d);
            if (in.upTo(9) == 0) defs.append(defs.last());  // the same definition twice
        }
        expectSameBlocks(buildReadBlocks(defs, s), reference::buildReadBlocks(defs, s));
        if (HasFatalFailure()) return;
    }
}

}  // namespace
