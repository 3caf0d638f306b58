// SPDX-License-Identifier: MIT
// The three variable lists: cyclic reads, writes (merged behind the head, capped at 1024) and
// one-shot reads (converted, cut into byte-aligned pieces, duplicates dropped).
#include <gtest/gtest.h>

#include <QString>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/driver_fixture.h"

namespace {

using nt_test::bytes;
using nt_test::DriverFixture;
using nt_test::makeVar;
using nt_test::makeVarText;

using Place = std::pair<int32_t, int32_t>;  // (address, count) of a list entry

std::vector<Place> places(const QList<PlcVar>& list) {
    std::vector<Place> out;
    for (const PlcVar& v : list) out.emplace_back(v.address, v.count);
    return out;
}

// ---- AddListReadVar ------------------------------------------------------------------------

TEST_F(DriverFixture, ReadVarAppendsIndependentCopiesWithoutLimit) {
    PlcVar v = makeVar(3, 10, 2);
    v.label = QStringLiteral("tank");
    v.value = bytes({1, 2});
    EXPECT_EQ(driver->AddListReadVar(&v), 1);
    EXPECT_EQ(driver->AddListReadVar(&v), 2);  // no duplicate test
    v.label = QStringLiteral("changed");
    v.value[0] = 9;
    v.address = 99;
    const PlcVar& stored = driver->cyclicReadList.at(0);
    EXPECT_EQ(stored.label, QStringLiteral("tank"));
    EXPECT_EQ(stored.value, bytes({1, 2}));
    EXPECT_EQ(stored.address, 10);

    for (int i = 2; i < 1100; ++i) driver->AddListReadVar(&v);
    EXPECT_EQ(driver->AddListReadVar(&v), 1101);
    EXPECT_EQ(driver->AddListReadVar(nullptr), 1101);
}

// ---- AddListWriteVar -----------------------------------------------------------------------

PlcVar writeVar(int32_t area, int32_t address, int32_t count, int32_t station, int value) {
    PlcVar v = makeVar(area, address, count, station);
    v.direction = 1;
    v.value = bytes({value});
    return v;
}

TEST_F(DriverFixture, WriteVarAppendsWhileTheListHoldsFewerThanTwo) {
    const PlcVar a = writeVar(3, 5, 1, 1, 0x11);
    EXPECT_EQ(driver->AddListWriteVar(&a, 0), 1);
    EXPECT_EQ(driver->AddListWriteVar(&a, 0), 2);  // identical to the head: still appended
    EXPECT_EQ(driver->writeList.at(1).value, bytes({0x11}));
}

TEST_F(DriverFixture, WriteVarReplacesTheFirstMatchBehindTheHeadInPlace) {
    const PlcVar a = writeVar(3, 5, 1, 1, 0x11);
    const PlcVar b = writeVar(1, 40, 1, 2, 0x01);
    driver->AddListWriteVar(&a, 0);
    driver->AddListWriteVar(&b, 0);

    PlcVar newerB = writeVar(1, 40, 1, 2, 0x00);
    newerB.hostType = 3;
    newerB.hostId = 42;
    newerB.label = QStringLiteral("valve");
    newerB.addressText = QStringLiteral("5.0");
    newerB.param1 = 8;
    EXPECT_EQ(driver->AddListWriteVar(&newerB, 0), 2);
    const PlcVar& e = driver->writeList.at(1);
    EXPECT_EQ(e.value, bytes({0x00}));
    EXPECT_EQ(e.hostType, 3);
    EXPECT_EQ(e.hostId, 42);
    EXPECT_EQ(e.label, QStringLiteral("valve"));
    EXPECT_EQ(e.addressText, QStringLiteral("5.0"));
    EXPECT_EQ(e.param1, 8);
    EXPECT_EQ(driver->writeList.at(0).value, bytes({0x11}));

    // The head is never compared: a write to its place is queued behind.
    const PlcVar newerA = writeVar(3, 5, 1, 1, 0x22);
    EXPECT_EQ(driver->AddListWriteVar(&newerA, 0), 3);
    EXPECT_EQ(driver->writeList.at(0).value, bytes({0x11}));
    EXPECT_EQ(driver->writeList.at(2).value, bytes({0x22}));
}

// A write offered behind a queued one, on a fresh driver per row: only the same place replaces.
struct MatchCase {
    const char* name;
    PlcVar write;
    bool replaces;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

PlcVar otherKeySamePlace() {
    PlcVar v = writeVar(3, 7, 2, 4, 0x20);
    v.hostType = 9;
    v.hostId = 9;
    v.direction = 0;
    v.linkId = 5;
    return v;
}

const MatchCase kMatchCases[] = {
    {"same_place_other_key_and_fields", otherKeySamePlace(), true},
    {"other_station", writeVar(3, 7, 2, 5, 0x20), false},
    {"other_area", writeVar(2, 7, 2, 4, 0x20), false},
    {"other_address", writeVar(3, 8, 2, 4, 0x20), false},
    {"other_count", writeVar(3, 7, 1, 4, 0x20), false},
};

class WriteVarMatch : public DriverFixture, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(WriteVarMatch, OnStationAreaAddressAndCountOnly) {
    const MatchCase& c = GetParam();
    const PlcVar head = writeVar(3, 0, 1, 1, 0);
    const PlcVar queued = writeVar(3, 7, 2, 4, 0x10);
    driver->AddListWriteVar(&head, 0);
    driver->AddListWriteVar(&queued, 0);
    EXPECT_EQ(driver->AddListWriteVar(&c.write, 0), c.replaces ? 2 : 3);
    EXPECT_EQ(driver->writeList.at(1).value, bytes({c.replaces ? 0x20 : 0x10}));
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteVarMatch, ::testing::ValuesIn(kMatchCases),
                         [](const ::testing::TestParamInfo<MatchCase>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(DriverFixture, WriteVarReplacesOnlyTheFirstOfTwoMatches) {
    const PlcVar head = writeVar(3, 0, 1, 1, 0);
    const PlcVar x = writeVar(3, 7, 1, 1, 0x01);
    driver->AddListWriteVar(&head, 0);
    driver->AddListWriteVar(&x, 1);
    driver->AddListWriteVar(&x, 1);  // forced: two equal entries at index 1 and 2
    const PlcVar newer = writeVar(3, 7, 1, 1, 0x02);
    EXPECT_EQ(driver->AddListWriteVar(&newer, 0), 3);
    EXPECT_EQ(driver->writeList.at(1).value, bytes({0x02}));
    EXPECT_EQ(driver->writeList.at(2).value, bytes({0x01}));
}

TEST_F(DriverFixture, WriteVarCapacityIs1024ForNonForcedWrites) {
    for (int i = 0; i < 1023; ++i) {
        const PlcVar w = writeVar(3, i, 1, 1, 0);
        ASSERT_EQ(driver->AddListWriteVar(&w, 0), i + 1);
    }
    const PlcVar w1023 = writeVar(3, 1023, 1, 1, 0);
    EXPECT_EQ(driver->AddListWriteVar(&w1023, 0), 1024);
    const PlcVar w1024 = writeVar(3, 1024, 1, 1, 0);
    EXPECT_EQ(driver->AddListWriteVar(&w1024, 0), 1024);  // dropped
    EXPECT_EQ(driver->writeList.last().address, 1023);
    // A full list still takes a newer value for a queued place.
    const PlcVar newer = writeVar(3, 500, 1, 1, 0x55);
    EXPECT_EQ(driver->AddListWriteVar(&newer, 0), 1024);
    EXPECT_EQ(driver->writeList.at(500).value, bytes({0x55}));
    EXPECT_EQ(driver->AddListWriteVar(&w1024, 2), 1024);  // only force 1 forces
    EXPECT_EQ(driver->AddListWriteVar(&w1024, -1), 1024);
    // Forced writes ignore the limit.
    EXPECT_EQ(driver->AddListWriteVar(&w1024, 1), 1025);
    EXPECT_EQ(driver->AddListWriteVar(&w1024, 1), 1026);
    EXPECT_EQ(driver->writeList.last().address, 1024);
}

TEST_F(DriverFixture, WriteVarNullChangesNothing) {
    const PlcVar a = writeVar(3, 5, 1, 1, 0x11);
    driver->AddListWriteVar(&a, 0);
    EXPECT_EQ(driver->AddListWriteVar(nullptr, 0), 1);
    EXPECT_EQ(driver->AddListWriteVar(nullptr, 1), 1);
    EXPECT_EQ(driver->writeList.size(), 1);
}

// ---- AddListOnceReadVar --------------------------------------------------------------------

// A one-shot read offered for conversion, on a fresh driver per row.
struct CutCase {
    const char* name;
    int32_t area;
    const char* text;
    int32_t storedAddress;  // the record's address before the call (used by other areas)
    int32_t count;
    int32_t maxBlockLength;
    std::vector<Place> pieces;
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name << " (area " << c.area << ", text " << c.text << ", count " << c.count << ", m "
        << c.maxBlockLength << ")";
}

const CutCase kCutCases[] = {
    {"bits_in_two_bytes", 0, "1.3", 0, 10, 4, {{8, 2}}},  // bits 11..20 lie in bytes 1 and 2
    {"bits_one_byte_per_piece", 0, "1.3", 0, 10, 1, {{8, 1}, {16, 1}}},
    {"exactly_one_byte", 0, "0.0", 0, 8, 4, {{0, 1}}},  // not two
    {"one_bit_more_than_a_byte", 0, "0.0", 0, 9, 4, {{0, 2}}},
    {"last_bit_of_a_byte", 1, "2.7", 0, 2, 32, {{16, 2}}},
    {"count_0_with_an_offset", 1, "3.5", 0, 0, 4, {{24, 1}}},  // (5 + 0) bits leave 1 byte
    {"pieces_step_8_bits_per_byte", 2, "0.0", 0, 40, 2, {{0, 2}, {16, 2}, {32, 1}}},
    {"bytes_a_multiple_of_m", 1, "0.0", 0, 48, 3, {{0, 3}, {24, 3}}},
    {"words_with_a_short_last_piece", 3, "200", 0, 10, 4, {{100, 4}, {104, 4}, {108, 2}}},
    {"odd_word_text", 3, "201", 0, 8, 4, {{100, 4}, {104, 4}}},
    {"m_0_counts_as_1", 3, "0", 0, 3, 0, {{0, 1}, {1, 1}, {2, 1}}},
    {"m_negative_counts_as_1", 3, "0", 0, 3, -5, {{0, 1}, {1, 1}, {2, 1}}},
    {"bits_m_negative", 1, "0.0", 0, 16, -1, {{0, 1}, {8, 1}}},
    {"area7_keeps_the_stored_address", 7, "100", 5, 3, 2, {{5, 2}, {7, 1}}},
    {"negative_area_keeps_the_stored_address", -1, "100", 5, 3, 2, {{5, 2}, {7, 1}}},
    {"words_count_0", 3, "40", 0, 0, 4, {}},  // no length: no piece
    {"words_count_negative", 3, "40", 0, -3, 4, {}},
};

class OnceReadCut : public DriverFixture, public ::testing::WithParamInterface<CutCase> {};

TEST_P(OnceReadCut, ConvertsAndCutsIntoAlignedPieces) {
    const CutCase& c = GetParam();
    info.maxBlockLength = c.maxBlockLength;
    PlcVar v = makeVarText(c.area, QString::fromLatin1(c.text), c.count);
    v.address = c.storedAddress;
    EXPECT_EQ(driver->AddListOnceReadVar(&v, 0), int32_t(c.pieces.size()));
    EXPECT_EQ(places(driver->onceReadList), c.pieces);
    if (!c.pieces.empty()) {
        // The host's record ends holding the last piece.
        EXPECT_EQ(Place(v.address, v.count), c.pieces.back());
    }
    for (const PlcVar& e : driver->onceReadList) {
        EXPECT_EQ(e.area, c.area);
        EXPECT_EQ(e.addressText, QString::fromLatin1(c.text));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OnceReadCut, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(DriverFixture, OnceReadWithoutPiecesLeavesStartAndTotalInTheRecord) {
    PlcVar bitsVar = makeVarText(1, QStringLiteral("3.0"), 0);
    EXPECT_EQ(driver->AddListOnceReadVar(&bitsVar, 0), 0);
    EXPECT_EQ(Place(bitsVar.address, bitsVar.count), Place(24, 0));
    PlcVar words = makeVarText(3, QStringLiteral("30"), 0);
    EXPECT_EQ(driver->AddListOnceReadVar(&words, 0), 0);
    EXPECT_EQ(Place(words.address, words.count), Place(15, 0));
    EXPECT_TRUE(driver->onceReadList.isEmpty());
}

TEST_F(DriverFixture, OnceReadUpdatesTheHostRecordAndCopiesIt) {
    info.defaultStation = 4;
    PlcVar v = makeVarText(3, QStringLiteral("10"), 3, 9);
    v.hostType = 2;
    v.hostId = 17;
    v.param1 = -1;
    v.param2 = 6;
    v.label = QStringLiteral("level");
    v.value = bytes({7});
    info.maxBlockLength = 2;
    EXPECT_EQ(driver->AddListOnceReadVar(&v, 0), 2);
    // Single-station mode: the record and its pieces carry defaultStation; params are cleared.
    EXPECT_EQ(v.station, 4);
    EXPECT_EQ(v.param1, 0);
    EXPECT_EQ(v.param2, 0);
    EXPECT_EQ(Place(v.address, v.count), Place(7, 1));
    for (const PlcVar& e : driver->onceReadList) {
        EXPECT_EQ(e.station, 4);
        EXPECT_EQ(e.param1, 0);
        EXPECT_EQ(e.param2, 0);
        EXPECT_EQ(e.hostType, 2);
        EXPECT_EQ(e.hostId, 17);
        EXPECT_EQ(e.label, QStringLiteral("level"));
        EXPECT_EQ(e.value, bytes({7}));
    }
    // The entries are copies: changing the host's record afterwards leaves them alone.
    v.label = QStringLiteral("other");
    EXPECT_EQ(driver->onceReadList.at(1).label, QStringLiteral("level"));

    // Multi-station mode keeps the host's station.
    info.multiStation = 1;
    PlcVar m = makeVarText(3, QStringLiteral("100"), 1, 9);
    driver->AddListOnceReadVar(&m, 0);
    EXPECT_EQ(m.station, 9);
    EXPECT_EQ(driver->onceReadList.last().station, 9);
}

TEST_F(DriverFixture, OnceReadUnusableTextChangesNothing) {
    PlcVar seed = makeVar(3, 1, 1);
    driver->AddListOnceReadVar(&seed, 1);
    struct Case {
        int32_t area;
        const char* text;
    };
    const Case cases[] = {{1, "12"}, {0, ""}, {2, "0.-1"}, {3, "-4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PlcVar v = makeVarText(c.area, QString::fromLatin1(c.text), 4, 9);
        v.address = 123;
        v.param1 = 5;
        EXPECT_EQ(driver->AddListOnceReadVar(&v, 0), 0);
        EXPECT_EQ(driver->onceReadList.size(), 1);
        EXPECT_EQ(v.address, 123);
        EXPECT_EQ(v.count, 4);
        EXPECT_EQ(v.station, 9);
        EXPECT_EQ(v.param1, 5);
    }
    EXPECT_EQ(driver->AddListOnceReadVar(nullptr, 0), 1);
    EXPECT_EQ(driver->AddListOnceReadVar(nullptr, 1), 1);
}

TEST_F(DriverFixture, OnceReadDropsDuplicatesByKeyAndPlace) {
    info.maxBlockLength = 4;
    PlcVar v = makeVarText(3, QStringLiteral("200"), 10);  // (100,4) (104,4) (108,2)
    v.hostType = 1;
    v.hostId = 5;
    ASSERT_EQ(driver->AddListOnceReadVar(&v, 0), 3);

    // Equal pieces, the head included, are dropped even when value, label and text differ.
    PlcVar again = makeVarText(3, QStringLiteral("200"), 4);
    again.hostType = 1;
    again.hostId = 5;
    again.label = QStringLiteral("x");
    again.value = bytes({1});
    EXPECT_EQ(driver->AddListOnceReadVar(&again, 0), 3);
    PlcVar tail = makeVarText(3, QStringLiteral("208"), 6);  // (104,4) (108,2)
    tail.hostType = 1;
    tail.hostId = 5;
    EXPECT_EQ(driver->AddListOnceReadVar(&tail, 0), 3);

    // One piece differs in count: only that one is added.
    PlcVar longer = makeVarText(3, QStringLiteral("208"), 8);  // (104,4) (108,4)
    longer.hostType = 1;
    longer.hostId = 5;
    EXPECT_EQ(driver->AddListOnceReadVar(&longer, 0), 4);
    EXPECT_EQ(places(driver->onceReadList).back(), Place(108, 4));

    // Another key or another station keeps its own pieces.
    struct Case {
        const char* what;
        int32_t hostType, hostId, station;
    };
    const Case cases[] = {{"hostType", 2, 5, 1}, {"hostId", 1, 6, 1}, {"station", 1, 5, 2}};
    info.multiStation = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = driver->onceReadList.size();
        PlcVar k = makeVarText(3, QStringLiteral("200"), 4, c.station);
        k.hostType = c.hostType;
        k.hostId = c.hostId;
        EXPECT_EQ(driver->AddListOnceReadVar(&k, 0), before + 1);
    }
}

TEST_F(DriverFixture, OnceReadDirectAppendsUnchanged) {
    PlcVar v = makeVarText(1, QStringLiteral("12"), 5, 9);  // would not convert
    v.address = 3;
    v.param1 = 7;
    for (int i = 0; i < 1030; ++i) ASSERT_EQ(driver->AddListOnceReadVar(&v, 1), i + 1);
    const PlcVar& e = driver->onceReadList.last();
    EXPECT_EQ(e.address, 3);
    EXPECT_EQ(e.count, 5);
    EXPECT_EQ(e.station, 9);
    EXPECT_EQ(e.param1, 7);
    EXPECT_EQ(v.param1, 7);
    EXPECT_EQ(v.station, 9);
    // Only 1 means direct: any other value converts (and this text does not convert).
    EXPECT_EQ(driver->AddListOnceReadVar(&v, 2), 0);
    EXPECT_EQ(driver->AddListOnceReadVar(&v, -1), 0);
    EXPECT_EQ(driver->onceReadList.size(), 1030);
}

TEST_F(DriverFixture, OnceReadCapacityIs1024Pieces) {
    for (int i = 0; i < 1023; ++i) {
        PlcVar filler = makeVar(3, 1000 + i, 1);
        driver->AddListOnceReadVar(&filler, 1);
    }
    info.maxBlockLength = 1;
    PlcVar v = makeVarText(3, QStringLiteral("0"), 3);  // three pieces, room for one
    EXPECT_EQ(driver->AddListOnceReadVar(&v, 0), 1024);
    EXPECT_EQ(places(driver->onceReadList).back(), Place(0, 1));
    EXPECT_EQ(Place(v.address, v.count), Place(2, 1));  // the record still ends at the last piece
    PlcVar more = makeVarText(3, QStringLiteral("100"), 1);
    EXPECT_EQ(driver->AddListOnceReadVar(&more, 0), 1024);
    EXPECT_EQ(driver->AddListOnceReadVar(&more, 1), 1025);  // direct ignores the limit
}

// A one-shot read of a huge count with blocks of one, on a fresh driver per row.
struct HugeOnceReadCase {
    const char* name;
    int32_t area;
    const char* text;
    Place last;  // the record's address and count after the call
};

void PrintTo(const HugeOnceReadCase& c, std::ostream* os) { *os << c.name; }

const HugeOnceReadCase kHugeOnceReadCases[] = {
    {"words", 3, "0", {0x7ffffffe, 1}},
    {"bits", 1, "0.0", {0x7ffffff8, 1}},  // 2^28 bytes, the last starting at bit 2^31 - 8
};

class OnceReadHugeCount : public DriverFixture,
                          public ::testing::WithParamInterface<HugeOnceReadCase> {};

TEST_P(OnceReadHugeCount, StopsAtAFullList) {
    const HugeOnceReadCase& c = GetParam();
    info.maxBlockLength = 1;
    PlcVar v = makeVarText(c.area, QString::fromLatin1(c.text), 0x7fffffff);
    EXPECT_EQ(driver->AddListOnceReadVar(&v, 0), 1024);
    EXPECT_EQ(places(driver->onceReadList).back(), Place(1023 * (c.area == 3 ? 1 : 8), 1));
    EXPECT_EQ(Place(v.address, v.count), c.last);
}

INSTANTIATE_TEST_SUITE_P(Rows, OnceReadHugeCount, ::testing::ValuesIn(kHugeOnceReadCases),
                         [](const ::testing::TestParamInfo<HugeOnceReadCase>& row) {
                             return std::string(row.param.name);
                         });

// Bits past 2^31: the arithmetic must not overflow (checked by the sanitizers).
TEST_F(DriverFixture, OnceReadHugeBitCountsDoNotOverflow) {
    info.maxBlockLength = 1;
    PlcVar edge = makeVarText(1, QStringLiteral("0.7"), 0x7fffffff);
    EXPECT_EQ(driver->AddListOnceReadVar(&edge, 0), 1024);
    EXPECT_EQ(edge.count, 1);
    driver->onceReadList.clear();
    PlcVar high = makeVarText(2, QStringLiteral("268435455.7"), 0x7fffffff);
    info.maxBlockLength = 0x7fffffff;
    EXPECT_EQ(driver->AddListOnceReadVar(&high, 0), 1);
    EXPECT_EQ(driver->onceReadList.at(0).count, 268435457);  // (7 + 2^31 - 1) bits in bytes
}

}  // namespace
