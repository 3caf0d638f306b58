// SPDX-License-Identifier: MIT
// The compact station image, the indexed write list and the rotating cyclic list against small
// reference models that keep the plain structures their rules are stated in: the station map as a
// list of small blocks with one value each, found by (station, area, base address), the write list
// as a list that is searched from its second entry on, and the cyclic list as a list whose head is
// moved to its end. Random operation sequences run through both; every result a
// host can observe is compared after every operation.
#include <gtest/gtest.h>

#include <QList>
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
#include "vars/cyclic_list.h"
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

}  // namespace
