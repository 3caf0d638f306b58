// SPDX-License-Identifier: MIT
// Rebuilding the cyclic read list from the host's variable definitions: cutting, sorting and
// merging into block reads, per area (single station) or per area and station (multi-station).
#include "support/driver_fixture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using nt_test::DriverFixture;

namespace {

PlcVarDef def(int area, const char* text, int32_t count, int station = 1, const char* label = "") {
    PlcVarDef d{};
    d.area = uint8_t(area);
    d.station = uint8_t(station);
    d.addressText = QString::fromLatin1(text);
    d.label = QString::fromLatin1(label);
    d.count = count;
    return d;
}

class Rebuild : public DriverFixture {
protected:
    // The cyclic list as "(area,station,address,count)" tuples, in list order.
    std::string blocks() const {
        std::string out;
        for (const PlcVar& b : driver->cyclicReadList) {
            if (!out.empty()) out += ' ';
            out += "(" + std::to_string(b.area) + "," + std::to_string(b.station) + "," +
                   std::to_string(b.address) + "," + std::to_string(b.count) + ")";
        }
        return out;
    }
    int32_t rebuild(const QList<PlcVarDef>& defs) { return driver->ReCreatReadVarList(&defs); }
};

// One rebuild per row, on a fresh driver: the blocks of a definition set.
struct BlockCase {
    const char* name;
    int multi, m;
    QList<PlcVarDef> defs;
    const char* expected;
};

void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name << " (" << (c.multi ? "multi" : "single") << ", m " << c.m << ", "
        << c.defs.size() << " definitions, expected \"" << c.expected << "\")";
}

const BlockCase kBlockCases[] = {
    {"bits_inside_and_apart",
     0,
     4,
     {def(0, "1.3", 10), def(0, "2.0", 1), def(0, "10.0", 1)},
     "(0,1,8,2) (0,1,80,1)"},
    {"bits_read_along_within_limit",
     0,
     10,
     {def(0, "1.3", 10), def(0, "2.0", 1), def(0, "10.0", 1)},
     "(0,1,8,10)"},
    {"words_merged_and_apart",
     0,
     4,
     {def(3, "200", 2), def(3, "204", 1), def(3, "220", 1)},
     "(3,1,100,3) (3,1,110,1)"},
    {"new_bit_block_as_long_as_its_entry", 0, 4, {def(0, "0.3", 32)}, "(0,1,0,5)"},
    {"area2_cut_at_m_bits", 0, 4, {def(2, "0.3", 32)}, "(2,1,0,4) (2,1,24,2)"},
    {"area1_cut_at_8m_bits", 0, 4, {def(1, "0.0", 70)}, "(1,1,0,4) (1,1,32,4) (1,1,64,1)"},
    {"words_cut_at_m", 0, 4, {def(3, "200", 10)}, "(3,1,100,4) (3,1,104,4) (3,1,108,2)"},
    {"words_cut_at_m_multi", 1, 4, {def(3, "200", 10)}, "(3,1,100,4) (3,1,104,4) (3,1,108,2)"},
    {"identical_definitions", 0, 4, {def(3, "200", 2), def(3, "200", 2)}, "(3,1,100,2)"},
    {"areas_in_order_addresses_sorted",
     0,
     4,
     {def(3, "20", 1), def(2, "3.0", 1), def(1, "9.0", 8), def(1, "0.0", 1), def(0, "5.5", 1)},
     "(0,1,40,1) (1,1,0,1) (1,1,72,1) (2,1,24,1) (3,1,10,1)"},
    {"gap_read_along_words", 0, 8, {def(3, "0", 1), def(3, "14", 1)}, "(3,1,0,8)"},
    {"just_over_the_limit_words", 0, 8, {def(3, "0", 1), def(3, "16", 1)}, "(3,1,0,1) (3,1,8,1)"},
    {"single_station_ignores_definition_station", 0, 4, {def(3, "0", 1, 9)}, "(3,1,0,1)"},
    {"single_skips_area4", 0, 4, {def(4, "200", 2), def(3, "0", 1)}, "(3,1,0,1)"},
    {"multi_area4_is_a_word_group", 1, 4, {def(4, "200", 2), def(4, "204", 2)}, "(4,1,100,4)"},
    {"multi_groups_in_order_of_appearance",
     1,
     4,
     {def(3, "200", 2, 2), def(3, "200", 2, 1), def(3, "210", 1, 1)},
     "(3,2,100,2) (3,1,100,2) (3,1,105,1)"},
    {"multi_groups_split_by_area_too",
     1,
     4,
     {def(1, "0.0", 8, 3), def(3, "0", 1, 3), def(0, "0.0", 8, 3)},
     "(1,3,0,2) (3,3,0,1) (0,3,0,2)"},
    // Prepared bit entries start on a byte and count bytes (one more than needed when the
    // span ends on a byte boundary); they merge within 8m bits of the block start.
    {"multi_bits_in_bytes",
     1,
     4,
     {def(1, "0.3", 32, 3), def(1, "1.0", 8, 3)},
     "(1,3,0,4) (1,3,32,1)"},
    {"multi_bits_lengthened_in_bytes",
     1,
     4,
     {def(1, "4.0", 7, 3), def(1, "5.0", 8, 3)},
     "(1,3,32,3)"},
    {"multi_bits_over_the_limit",
     1,
     2,
     {def(0, "0.0", 7, 1), def(0, "2.0", 7, 1)},
     "(0,1,0,1) (0,1,16,1)"},
    {"bad_address_texts_skipped",
     0,
     4,
     {def(1, "12", 8), def(3, "-4", 1), def(0, "-1.0", 8), def(3, "abc", 1)},
     "(3,1,0,1)"},
    {"counts_below_one_give_no_block",
     0,
     4,
     {def(3, "0", 0), def(3, "100", -5), def(1, "0.0", 0), def(1, "1.0", INT32_MIN)},
     ""},
    {"counts_below_one_give_no_block_multi",
     1,
     4,
     {def(3, "0", 0), def(1, "1.0", -1), def(0, "0.0", 0)},
     ""},
    // A merged span of exactly 8 x maxBlockLength bits still makes one block.
    {"bit_span_exactly_the_limit", 0, 2, {def(1, "0.0", 8), def(1, "1.0", 8)}, "(1,1,0,2)"},
    // The prepared multi-station entries take a byte more, so the same pair is over the limit.
    {"bit_span_exactly_the_limit_multi",
     1,
     2,
     {def(1, "0.0", 8), def(1, "1.0", 8)},
     "(1,1,0,2) (1,1,8,2)"},
};

class RebuildBlocks : public Rebuild, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(RebuildBlocks, BlocksOfTheDefinitionSet) {
    const BlockCase& c = GetParam();
    info.multiStation = c.multi;
    info.maxBlockLength = c.m;
    rebuild(c.defs);
    EXPECT_EQ(blocks(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rebuild, RebuildBlocks, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase>& info) {
                             return std::string(info.param.name);
                         });

// Two definitions that start at the same word: in multi-station mode the later one's entry comes
// first and makes the block (its label, its count); in single-station mode the earlier one does
// and the later one lengthens it.
class RebuildSameStart : public Rebuild, public ::testing::WithParamInterface<int> {};

TEST_P(RebuildSameStart, TheBlockOfTwoDefinitionsAtOneAddressCarriesWhoseLabel) {
    const int multi = GetParam();
    info.multiStation = multi;
    rebuild({def(3, "200", 2, 1, "a"), def(3, "200", 3, 1, "b")});
    ASSERT_EQ(driver->cyclicReadList.size(), 1);
    const PlcVar& block = driver->cyclicReadList.at(0);
    EXPECT_EQ(block.label, QString::fromLatin1(multi ? "b" : "a"));
    EXPECT_EQ(block.address, 100);
    EXPECT_EQ(block.count, 3);
}

INSTANTIATE_TEST_SUITE_P(Rebuild, RebuildSameStart, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return std::string(row.param ? "multi" : "single");
                         });

TEST_F(Rebuild, ResultIsTheBlockCountOnlyInMultiStationMode) {
    const QList<PlcVarDef> defs = {def(3, "200", 2, 2), def(3, "200", 2, 1), def(3, "210", 1, 1)};
    info.maxBlockLength = 4;
    EXPECT_EQ(rebuild(defs), 0);
    EXPECT_EQ(driver->cyclicReadList.size(), 2);
    info.multiStation = 1;
    EXPECT_EQ(rebuild(defs), 3);
    EXPECT_EQ(rebuild({}), 0);

    // No list at all: nothing changes.
    rebuild(defs);
    info.cycleFinished = 1;
    EXPECT_EQ(driver->ReCreatReadVarList(nullptr), 0);
    EXPECT_EQ(driver->cyclicReadList.size(), 3);
    EXPECT_EQ(info.cycleFinished, 1);
}

TEST_F(Rebuild, BlocksCarryTheTemplateAndTheStartingDefinition) {
    info.maxBlockLength = 4;
    info.frameVariant = 1;
    info.linkId = 6;
    info.defaultStation = 12;
    rebuild(
        {def(3, "206", 1, 1, "second"), def(3, "200", 2, 1, "first"), def(0, "3.1", 2, 1, "bits")});
    ASSERT_EQ(driver->cyclicReadList.size(), 2);
    const PlcVar& bits = driver->cyclicReadList[0];
    const PlcVar& words = driver->cyclicReadList[1];
    EXPECT_EQ(bits.label, QString("bits"));
    EXPECT_EQ(bits.addressText, QString("3.1"));
    EXPECT_EQ(words.label, QString("first"));  // the block starts with the definition at 200
    EXPECT_EQ(words.addressText, QString("200"));
    EXPECT_EQ(words.address, 100);
    EXPECT_EQ(words.count, 4);
    for (const PlcVar& b : driver->cyclicReadList) {
        EXPECT_EQ(b.hostType, 0);
        EXPECT_EQ(b.hostId, -1);
        EXPECT_EQ(b.direction, 0);
        EXPECT_EQ(b.frameVariant, 1);
        EXPECT_EQ(b.linkId, 6);
        EXPECT_EQ(b.resultCode, 0);
        EXPECT_EQ(b.station, 12);
        EXPECT_EQ(b.param1, 0);
        EXPECT_EQ(b.param2, 0);
        EXPECT_TRUE(b.value.isEmpty());
    }
}

TEST_F(Rebuild, ReplacesTheListAndStartsAFreshPass) {
    PlcVar extra = nt_test::makeVar(3, 500, 1);
    driver->AddListReadVar(&extra);
    PlcVar once = nt_test::makeVar(3, 1, 1);
    driver->AddListOnceReadVar(&once, 1);
    PlcVar write = nt_test::makeVar(3, 2, 1);
    driver->AddListWriteVar(&write, 1);
    set(3, "14", nt_test::bytes({0x77, 0}), 1);  // word 7, image only
    driver->cycleCounter = 3;
    info.cycleFinished = 1;

    rebuild({def(3, "0", 1)});
    EXPECT_EQ(blocks(), "(3,1,0,1)");
    EXPECT_EQ(driver->cycleCounter, 0);
    EXPECT_EQ(info.cycleFinished, 0);
    EXPECT_EQ(driver->onceReadList.size(), 1);
    EXPECT_EQ(driver->writeList.size(), 1);
    EXPECT_EQ(nt_test::flatWord(*driver, 7), 0x77);

    // No definitions: the list is emptied, the pass state is left alone.
    driver->cycleCounter = 2;
    info.cycleFinished = 1;
    EXPECT_EQ(rebuild({}), 0);
    EXPECT_TRUE(driver->cyclicReadList.isEmpty());
    EXPECT_EQ(driver->cycleCounter, 2);
    EXPECT_EQ(info.cycleFinished, 1);
}

// One huge definition per row, on a fresh driver: its blocks lie back to back, each within the
// limit, and together cover the rest of the area.
struct HugeCase {
    const char* name;
    int multi, area;
    const char* text;
    int32_t count, m;
    int64_t units;  // total bytes (bit areas) or words the blocks cover
};

void PrintTo(const HugeCase& c, std::ostream* os) {
    *os << c.name << " (" << (c.multi ? "multi" : "single") << ", area " << c.area << ", m " << c.m
        << ")";
}

const HugeCase kHugeCases[] = {
    {"words_million", 0, 3, "0", 1000000, 1000, 65536},
    {"words_int32_max_m1", 0, 3, "0", INT32_MAX, 1, 65536},
    {"area1_billion", 0, 1, "0.0", 1000000000, 100, 8193},
    {"area2_int32_max", 0, 2, "0.0", INT32_MAX, 3, 8193},
    {"words_int32_max_multi", 1, 3, "0", INT32_MAX, 500, 65536},
    // The prepared span always takes one byte more.
    {"area0_int32_max_multi", 1, 0, "0.0", INT32_MAX, 100, 8194},
};

class RebuildHugeCount : public Rebuild, public ::testing::WithParamInterface<HugeCase> {};

TEST_P(RebuildHugeCount, IsCutToTheAreaAndStaysWithinTheLimit) {
    const HugeCase& c = GetParam();
    info.multiStation = c.multi;
    info.maxBlockLength = c.m;
    rebuild({def(c.area, c.text, c.count)});
    int64_t units = 0, expectedStart = 0;
    const int64_t step = c.area == 3 ? 1 : 8;
    for (const PlcVar& b : driver->cyclicReadList) {
        EXPECT_EQ(b.address, expectedStart);  // adjacent, no gap and no overlap
        EXPECT_GE(b.count, 1);
        EXPECT_LE(b.count, c.m);
        units += b.count;
        expectedStart += step * b.count;
    }
    EXPECT_EQ(units, c.units);
}

INSTANTIATE_TEST_SUITE_P(Rebuild, RebuildHugeCount, ::testing::ValuesIn(kHugeCases),
                         [](const ::testing::TestParamInfo<HugeCase>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(Rebuild, BlockLengthBelowOneCountsAsOne) {
    info.maxBlockLength = 0;
    rebuild({def(3, "0", 2), def(1, "0.0", 9)});
    EXPECT_EQ(blocks(), "(1,1,0,1) (1,1,8,1) (3,1,0,1) (3,1,1,1)");
    info.maxBlockLength = -3;
    info.multiStation = 1;
    rebuild({def(3, "0", 2)});
    EXPECT_EQ(blocks(), "(3,1,0,1) (3,1,1,1)");
}

}  // namespace
