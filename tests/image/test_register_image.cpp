// SPDX-License-Identifier: MIT
// The register image: the station map, host reads and writes in both layouts, queued writes in
// write mode 2, and the edges of the flat areas.
#include <gtest/gtest.h>

#include <QString>

#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/driver_fixture.h"

namespace {

using nt_test::blockValue;
using nt_test::bytes;
using nt_test::DriverFixture;
using nt_test::flatBit;
using nt_test::flatWord;
using nt_test::makeVar;

// The cast lets callers pass bytes such as 0xEE as plain ints, although char may be signed on the
// platform.
QByteArray filled(int n, int byte) { return QByteArray(n, static_cast<char>(byte)); }

// Builds a record to hand straight to applyWriteToImage, past the address text and the count
// checks of SetRegisterData. This is how the tests reach negative addresses and values shorter
// than the count. The address is an element index (a bit or a word), not the byte address used in
// the texts.
PlcVar writeRecord(int32_t area, int32_t address, int32_t count, const QByteArray& value,
                   int32_t station = 1) {
    // makeVar takes the count before the station, the same order as the parameters here.
    PlcVar v = makeVar(area, address, count, station);
    v.direction = 1;
    v.value = value;
    return v;
}

// ---- Station map ---------------------------------------------------------------------------

TEST_F(DriverFixture, StationMapKeepsOneElementPerStationAreaAndAddress) {
    // A reference into the driver, so that what is stored through it can be read back with
    // blockValue, which is given the driver.
    StationImage& map = driver->stationImage;
    map.storeBitByte(1, 1, 8, 0x11);
    map.storeBitByte(2, 1, 8, 0x22);    // other station only
    map.storeBitByte(1, 2, 8, 0x33);    // other area only
    map.storeBitByte(1, 1, 16, 0x44);   // other base only
    map.storeBitByte(-1, 0, -8, 0x55);  // nothing is validated
    map.setWord(1, 8, 0x6666);          // the word area is apart from the bit areas
    EXPECT_EQ(blockValue(*driver, 1, 1, 8), bytes({0x11}));
    // Address 13 lies in the byte with base 8, which covers bits 8 to 15.
    EXPECT_EQ(blockValue(*driver, 1, 1, 13), bytes({0x11}));  // any bit of the byte
    EXPECT_EQ(blockValue(*driver, 2, 1, 8), bytes({0x22}));
    EXPECT_EQ(blockValue(*driver, 1, 2, 8), bytes({0x33}));
    EXPECT_EQ(blockValue(*driver, 1, 1, 16), bytes({0x44}));
    EXPECT_EQ(blockValue(*driver, -1, 0, -8), bytes({0x55}));
    // A word comes back as two bytes, a bit byte as one. The bytes stored at address 8 of areas 1
    // and 2 must not show here.
    EXPECT_EQ(blockValue(*driver, 1, 3, 8), bytes({0x66, 0x66}));
    // A byte that was never stored reads as one zero byte, unlike an emptied one, whose block
    // value is empty.
    EXPECT_EQ(blockValue(*driver, 1, 0, 8), bytes({0}));

    // Many keys in a scattered order, across stations, areas and the whole 32-bit range: every
    // element keeps its own value.
    struct Key {
        int32_t station, area, address;
    };
    std::vector<Key> keys;
    for (int i = 0; i < 3000; ++i) {
        // Multiplying by an odd constant modulo 2^32 gives a different product for each i, spread
        // over negative and positive addresses; clearing the low three bits makes it the base of a
        // bit byte. For i = 1 the key is station -2, area 1, address -1640531536.
        keys.push_back({i % 7 - 3, i % 4, int32_t(uint32_t(i) * 2654435761u) & ~7});
    }
    // The stored value is i + 1, so the first key already differs from the zero of an element
    // never stored. The uint8_t cast wraps to 0 at i = 255, 511 and so on, but those i leave 3
    // when divided by 4 and go to the word area, so a lost bit byte cannot pass as a stored 0.
    for (size_t i = 0; i < keys.size(); ++i) {
        const Key& k = keys[i];
        if (k.area == kWordArea)
            map.setWord(k.station, k.address, uint16_t(i + 1));
        else
            map.storeBitByte(k.station, k.area, k.address, uint8_t(i + 1));
    }
    // Reading starts after the last store and runs backwards, so a later key that overwrote or
    // displaced an earlier one shows up. ASSERT ends the test at the first wrong key instead of
    // reporting thousands.
    for (size_t i = keys.size(); i-- > 0;) {
        const Key& k = keys[i];
        if (k.area == kWordArea)
            ASSERT_EQ(map.word(k.station, k.address), uint16_t(i + 1)) << i;
        else
            ASSERT_EQ(map.bitByte(k.station, k.area, k.address), uint8_t(i + 1)) << i;
    }
}

// ---- Both layouts, a fresh driver per layout --------------------------------------------------

std::string layoutName(int multi) { return multi ? "multi" : "single"; }

// Runs a test once for each layout, 0 for the flat image and 1 for the station map; the
// instantiation near the end of the file supplies the two values.
class EitherLayout : public DriverFixture, public ::testing::WithParamInterface<int> {
protected:
    // The base set-up comes first, so the layout chosen by the parameter is what stands in info
    // when the test body starts.
    void SetUp() override {
        DriverFixture::SetUp();
        info.multiStation = GetParam();
    }
};

// ---- GetRegisterData -----------------------------------------------------------------------

TEST_F(DriverFixture, GetReadsBitsAndWordsOfTheFlatImage) {
    driver->bitAreas[1][2] = 0x28;  // bits 19 and 21 of area 1
    driver->bitAreas[0][2] = 0x10;  // bit 20 of area 0 and of area 2 must not show in area 1
    driver->bitAreas[2][2] = 0x10;
    QByteArray v;
    // The text is byte.bit, so 2.3 is bit 2 * 8 + 3 = 19. Three bits from there give 1, 0, 1, one
    // buffer byte for each bit.
    EXPECT_EQ(get(1, QStringLiteral("2.3"), v, 3), 1);
    EXPECT_EQ(v, bytes({1, 0, 1}));
    EXPECT_EQ(get(0, QStringLiteral("2.4"), v, 1), 1);
    // The buffer still has the three bytes of the read before, as a read does not shrink it; just
    // the first byte belongs to this read.
    EXPECT_EQ(v.left(1), bytes({1}));

    driver->wordArea[100] = 0x1234;
    driver->wordArea[101] = 0xABCD;
    QByteArray w;
    // Word texts are byte addresses: 200 is word 100. Each word is delivered low byte first, so
    // 0x1234 becomes 0x34, 0x12.
    EXPECT_EQ(get(3, QStringLiteral("200"), w, 2), 1);
    EXPECT_EQ(w, bytes({0x34, 0x12, 0xCD, 0xAB}));
    // Halving drops the odd byte, so 201 also gives word 100. The second word of the earlier read
    // is still in the buffer, hence the left(2).
    EXPECT_EQ(get(3, QStringLiteral("201"), w, 1), 1);  // the same word
    EXPECT_EQ(w.left(2), bytes({0x34, 0x12}));
}

TEST_P(EitherLayout, GetKeepsTheBufferBytesItDoesNotWrite) {
    // The marker 0xEE tells bytes that were written as zero from bytes that were left alone. Four
    // bits fill four bytes, and the remaining six keep the marker.
    QByteArray v = filled(10, 0xEE);
    EXPECT_EQ(get(1, QStringLiteral("0.0"), v, 4), 1);
    EXPECT_EQ(v, filled(4, 0) + filled(6, 0xEE));
    // A buffer that is too short is grown to what the read needs: from nothing to four bytes for
    // four bits, and below from one byte to two for a single word.
    QByteArray empty;
    EXPECT_EQ(get(1, QStringLiteral("0.0"), empty, 4), 1);
    EXPECT_EQ(empty, filled(4, 0));
    QByteArray one = filled(1, 0xEE);
    EXPECT_EQ(get(3, QStringLiteral("0"), one, 1), 1);
    EXPECT_EQ(one, filled(2, 0));
}

// A read that cannot or need not deliver anything, once per layout on a fresh driver.
struct UnusableGetCase {
    const char* name;
    int32_t area;
    const char* text;
    int32_t count;
    // 0 where the text gives no usable address, 1 where the text is accepted but there is nothing
    // to deliver, because the count is not positive or the area has no image.
    int32_t result;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in a
// failure, in place of the raw bytes of the struct.
void PrintTo(const UnusableGetCase& c, std::ostream* os) { *os << c.name; }

// Bit areas need the byte.bit form, so "10" fails in area 1, while "100" passes in areas 4 and -1,
// which have no image to read from.
const UnusableGetCase kUnusableGetCases[] = {
    {"bit_text_without_point", 1, "10", 2, 0}, {"negative_word_address", 3, "-4", 2, 0},
    {"negative_bit_address", 0, "-1.0", 2, 0}, {"count_0", 1, "0.0", 0, 1},
    {"negative_count", 3, "0", -5, 1},         {"area_without_image", 4, "100", 3, 1},
    {"negative_area", -1, "100", 3, 1},
};

class UnusableGet : public DriverFixture,
                    public ::testing::WithParamInterface<std::tuple<UnusableGetCase, int>> {};

TEST_P(UnusableGet, IsAnsweredWithoutTouchingAnything) {
    const UnusableGetCase& c = std::get<0>(GetParam());
    info.multiStation = std::get<1>(GetParam());
    // Two marker bytes are fewer than several rows ask for (two words would take four), so a
    // buffer that was resized shows as well as one that was overwritten.
    QByteArray v = bytes({0xEE, 0xEF});
    EXPECT_EQ(get(c.area, QString::fromLatin1(c.text), v, c.count), c.result);
    EXPECT_EQ(v, bytes({0xEE, 0xEF}));
    EXPECT_TRUE(driver->stationImage.isEmpty());
}

// Combine runs each of the seven rows in both layouts, 14 tests in all.
INSTANTIATE_TEST_SUITE_P(Rows, UnusableGet,
                         ::testing::Combine(::testing::ValuesIn(kUnusableGetCases),
                                            ::testing::Values(0, 1)),
                         [](const ::testing::TestParamInfo<std::tuple<UnusableGetCase, int>>& row) {
                             // GoogleTest requires unique names within a suite, so the layout is
                             // appended to the row's name.
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    layoutName(std::get<1>(row.param));
                         });

// A missing text or buffer pointer is answered with 0, the same as an unusable text. A null label
// makes no difference to the result.
TEST_F(DriverFixture, GetWithoutTextOrBufferAnswersZeroAndIgnoresTheLabel) {
    const QString label, text = QStringLiteral("0.0");
    QByteArray v = bytes({7});
    EXPECT_EQ(driver->GetRegisterData(&label, 1, nullptr, 1, &v, 1), 0);
    EXPECT_EQ(driver->GetRegisterData(&label, 1, &text, 1, nullptr, 1), 0);
    EXPECT_EQ(driver->GetRegisterData(nullptr, 1, &text, 1, &v, 1), 1);  // label is not used
    // The 7 has been replaced, so the call without a label did deliver bit 0.
    EXPECT_EQ(v, bytes({0}));
    EXPECT_TRUE(driver->stationImage.isEmpty());
}

TEST_F(DriverFixture, MultiStationGetReadsWhatTheMapHoldsAndZeroElsewhere) {
    info.multiStation = 1;
    QByteArray v = filled(4, 0xEE);
    // The four bits straddle two stored bytes, bases 8 and 16, so the read has to look up more
    // than one element of the map.
    EXPECT_EQ(get(1, QStringLiteral("1.6"), v, 4, 3), 1);  // bits 14..17
    EXPECT_EQ(v, filled(4, 0));
    QByteArray w = filled(6, 0xEE);
    EXPECT_EQ(get(3, QStringLiteral("10"), w, 3, 3), 1);
    EXPECT_EQ(w, filled(6, 0));
    EXPECT_TRUE(driver->stationImage.isEmpty());  // reading costs no storage

    // Elements hold what was stored; emptied bytes read as 0; stations do not share elements.
    driver->stationImage.storeBitByte(3, 1, 8, 0xC0);
    // Base 16 holds bits 16 and 17 of the read below. Together with 0xC0 at base 8, which is bits
    // 14 and 15, the expected result is 1, 1, 0, 0.
    driver->stationImage.emptyBitByte(3, 1, 16);
    // Word 5 is what the text "10" names. Words 6 and 7 are never stored and have to come back as
    // zeros behind it.
    driver->stationImage.setWord(3, 5, 0x1234);
    EXPECT_EQ(get(1, QStringLiteral("1.6"), v, 4, 3), 1);
    EXPECT_EQ(v, bytes({1, 1, 0, 0}));
    EXPECT_EQ(get(3, QStringLiteral("10"), w, 3, 3), 1);
    EXPECT_EQ(w, bytes({0x34, 0x12, 0, 0, 0, 0}));
    // The buffer still holds the ones of station 3, so zeros here prove that the read for station
    // 4 wrote them and did not just leave the buffer as it was.
    EXPECT_EQ(get(1, QStringLiteral("1.6"), v, 4, 4), 1);
    EXPECT_EQ(v, filled(4, 0));
}

// ---- SetRegisterData, image only -------------------------------------------------------------

// An image-only write in one write mode, layout and area, on a fresh driver.
class ImageOnlyWrite : public DriverFixture,
                       public ::testing::WithParamInterface<std::tuple<int, int, int>> {};

// Writes through the host call, reads back with the same text, then looks at the storage itself,
// since a read with the same wrong address would still agree with the write.
TEST_P(ImageOnlyWrite, ReadsBack) {
    const int writeMode = std::get<0>(GetParam()), multi = std::get<1>(GetParam());
    const int area = std::get<2>(GetParam());
    info.writeMode = writeMode;
    info.multiStation = multi;
    const bool bits = area < 3;
    // 3.6 is bit 30, so the four bits run to 33 and cross a byte boundary; "50" is word 25.
    const QString text = bits ? QStringLiteral("3.6") : QStringLiteral("50");
    const QByteArray values = bits ? bytes({1, 0, 1, 1}) : bytes({0x34, 0x12, 0x78, 0x56});
    const int count = bits ? 4 : 2;
    // Areas 1 and 3 run with the comm error set, areas 0 and 2 without it, so both a bit area and
    // the word area are covered with it.
    driver->commError = (area % 2) == 1;  // no effect outside write mode 2
    EXPECT_EQ(set(area, text, values, count, 2), 1);
    QByteArray back;
    EXPECT_EQ(get(area, text, back, count, 2), 1);
    EXPECT_EQ(back, values);
    EXPECT_TRUE(driver->writeList.isEmpty());
    if (!multi && bits) {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(flatBit(*driver, area, 30 + i), values.at(i)) << i;
    }
    if (!multi && !bits) {
        EXPECT_EQ(flatWord(*driver, 25), 0x1234);
        EXPECT_EQ(flatWord(*driver, 26), 0x5678);
    }
    // Checks the size of the stored block under station 2: one byte for the bit byte with base 24,
    // which holds bits 30 and 31, or two bytes for word 25.
    if (multi) {
        EXPECT_EQ(blockValue(*driver, 2, area, bits ? 24 : 25).size(), bits ? 1 : 2);
    }
}

// Write mode 2 is left out because it queues the write instead of applying it to the image. Three
// modes, two layouts and four areas make 24 tests.
INSTANTIATE_TEST_SUITE_P(EveryModeLayoutAndArea, ImageOnlyWrite,
                         ::testing::Combine(::testing::Values(0, 1, 3), ::testing::Values(0, 1),
                                            ::testing::Range(0, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int, int>>& row) {
                             return "writeMode" + std::to_string(std::get<0>(row.param)) + "_" +
                                    layoutName(std::get<1>(row.param)) + "_area" +
                                    std::to_string(std::get<2>(row.param));
                         });

TEST_F(DriverFixture, ImageOnlyWritesWithoutImageOrUsableTextChangeNothing) {
    // The two results differ as they do for reads: an area without image accepts the write and
    // gives 1, a text that cannot be parsed for its area gives 0.
    EXPECT_EQ(set(4, QStringLiteral("10"), bytes({0x34, 0x12, 0x78, 0x56}), 2), 1);  // no image
    EXPECT_EQ(set(1, QStringLiteral("10"), bytes({1, 0, 1, 1}), 4), 0);  // unusable text
    EXPECT_TRUE(driver->writeList.isEmpty());
}

TEST_P(EitherLayout, OnlyTheByteValueOneSetsABit) {
    QByteArray back;
    // Each value is written over a bit that was just set to 1, so reading 0 afterwards means that
    // the value cleared the bit. Nonzero values such as 0xFF count as off too.
    for (int off : {2, 0xFF, 0x80, 0}) {
        ASSERT_EQ(set(2, QStringLiteral("0.5"), bytes({1}), 1), 1);
        ASSERT_EQ(get(2, QStringLiteral("0.5"), back, 1), 1);
        EXPECT_EQ(back, bytes({1}));
        ASSERT_EQ(set(2, QStringLiteral("0.5"), bytes({off}), 1), 1);
        ASSERT_EQ(get(2, QStringLiteral("0.5"), back, 1), 1);
        EXPECT_EQ(back, bytes({0})) << "value byte " << off;
    }
}

TEST_F(DriverFixture, ImageWritesSkipElementsWithoutValueBytes) {
    driver->bitAreas[1][0] = 0x06;  // bits 1 and 2 on
    driver->wordArea[1] = 0xBEEF;
    // Three bits are announced but one value byte is given. Bit 0 is set and bits 1 and 2 stay on:
    // 0x06 becomes 0x07.
    driver->applyWriteToImage(writeRecord(1, 0, 3, bytes({1})));
    EXPECT_EQ(driver->bitAreas[1][0], 0x07);
    // Three bytes fill word 0 and leave 0x33 over. Half a word is not applied, not even to the low
    // byte, so word 1 keeps 0xBEEF.
    driver->applyWriteToImage(writeRecord(3, 0, 2, bytes({0x11, 0x22, 0x33})));
    EXPECT_EQ(flatWord(*driver, 0), 0x2211);
    EXPECT_EQ(flatWord(*driver, 1), 0xBEEF);

    // Multi-station: an element without value bytes keeps what it holds, a bit of a byte never
    // stored as well as a word next to a short value.
    info.multiStation = 1;
    // Bit 7 is the top bit of base 0 and gives 0x80. Bit 8, the first of the next byte, has no
    // value byte.
    driver->applyWriteToImage(writeRecord(1, 7, 2, bytes({1}), 5));
    EXPECT_EQ(blockValue(*driver, 5, 1, 0), bytes({0x80}));
    EXPECT_EQ(blockValue(*driver, 5, 1, 8), bytes({0}));
    driver->stationImage.setWord(5, 6, 0xBEEF);
    driver->applyWriteToImage(writeRecord(3, 5, 2, bytes({0x11, 0x22, 0x33}), 5));
    EXPECT_EQ(blockValue(*driver, 5, 3, 5), bytes({0x11, 0x22}));
    EXPECT_EQ(blockValue(*driver, 5, 3, 6), bytes({0xEF, 0xBE}));

    // Null values are an empty buffer: nothing to apply.
    const QString label, text = QStringLiteral("100");
    // Word 50 is what the text "100" names; it is given a value first so that a write of zeros
    // would be noticed.
    driver->stationImage.setWord(5, 50, 0x1234);
    EXPECT_EQ(driver->SetRegisterData(&label, 3, &text, 5, nullptr, 2, 0, 0), 1);
    EXPECT_EQ(blockValue(*driver, 5, 3, 50), bytes({0x34, 0x12}));
    const QByteArray some = bytes({1, 2, 3, 4});
    // Without a text there is no address, so the result is 0 even though usable values are given.
    EXPECT_EQ(driver->SetRegisterData(&label, 3, nullptr, 5, &some, 2, 0, 0), 0);
}

// A bit write in this layout reads the stored byte, changes one bit and stores it back. What
// happens therefore depends on whether the byte was never stored, holds a value, or was emptied.
TEST_F(DriverFixture, MultiStationBitWritesMakeTheBlockValueOneByte) {
    info.multiStation = 1;
    driver->applyWriteToImage(writeRecord(1, 11, 1, bytes({1}), 2));
    EXPECT_EQ(blockValue(*driver, 2, 1, 8), bytes({0x08}));  // never stored: from 0

    driver->stationImage.storeBitByte(2, 0, 16, 0x0F);
    // Bit 23 is position 7 of base 16, so 0x0F becomes 0x8F.
    driver->applyWriteToImage(writeRecord(0, 23, 1, bytes({1}), 2));
    EXPECT_EQ(blockValue(*driver, 2, 0, 16), bytes({0x8F}));  // the other bits stay

    driver->stationImage.emptyBitByte(2, 2, 0);
    driver->applyWriteToImage(writeRecord(2, 3, 1, bytes({1}), 2));
    // The write does not bring the emptied byte back to life, and the host goes on reading 0 for
    // the bit it has just written.
    EXPECT_TRUE(blockValue(*driver, 2, 2, 0).isEmpty());  // an emptied byte is skipped
    QByteArray back;
    EXPECT_EQ(get(2, QStringLiteral("0.3"), back, 1, 2), 1);
    EXPECT_EQ(back, bytes({0}));

    // The page count shows whether the map took new storage, which a read of the two areas would
    // not tell.
    const std::size_t before = driver->stationImage.pageCount();
    driver->applyWriteToImage(writeRecord(4, 3, 1, bytes({1}), 2));
    driver->applyWriteToImage(writeRecord(-1, 3, 1, bytes({1}), 2));
    EXPECT_EQ(driver->stationImage.pageCount(), before);  // areas without image: nothing

    // Negative bit addresses belong to the block below them (base -8, bit position 3).
    driver->applyWriteToImage(writeRecord(1, -5, 1, bytes({1}), 2));
    // The base is rounded down, not towards zero: -5 is -8 + 3, so position 3 gives 0x08. Rounding
    // towards zero would have put the bit into base 0.
    EXPECT_EQ(blockValue(*driver, 2, 1, -8), bytes({0x08}));
}

// ---- SetRegisterData, queued writes (write mode 2) -------------------------------------------

TEST_P(EitherLayout, QueuedBitWritesAreOneWritePerBit) {
    const int multi = GetParam();
    info.writeMode = 2;
    info.linkId = 7;
    info.frameVariant = 1;
    info.defaultStation = 4;
    // 4.2 is bit 34. Three bits are asked for with two value bytes; a queued write fills the
    // missing one with 0, whereas a write to the image skips such an element. The result is the
    // length of the write list.
    EXPECT_EQ(set(1, QStringLiteral("4.2"), bytes({1, 0}), 3, 9, 6, 66, QStringLiteral("lamp")), 3);
    ASSERT_EQ(driver->writeList.size(), 3);
    const QByteArray expected[] = {bytes({1}), bytes({0}), bytes({0})};
    for (int i = 0; i < 3; ++i) {
        const PlcVar& w = driver->writeList.at(i);
        EXPECT_EQ(w.address, 34 + i);
        EXPECT_EQ(w.count, 1);
        EXPECT_EQ(w.value, expected[i]);
        EXPECT_EQ(w.hostType, 6);
        EXPECT_EQ(w.hostId, 66);
        EXPECT_EQ(w.direction, 1);
        EXPECT_EQ(w.frameVariant, 1);
        EXPECT_EQ(w.linkId, 7);
        EXPECT_EQ(w.resultCode, 0);
        EXPECT_EQ(w.label, QStringLiteral("lamp"));
        EXPECT_EQ(w.addressText, QStringLiteral("4.2"));
        EXPECT_EQ(w.area, 1);
        // The station map uses the station given in the call, 9; the flat layout replaces it with
        // the default station, 4.
        EXPECT_EQ(w.station, multi ? 9 : 4);
        // The OR is 0 just when both parameters are 0.
        EXPECT_EQ(w.param1 | w.param2, 0);
    }
    EXPECT_EQ(driver->bitAreas[1][4], 0);  // no comm error: the image waits for the frame
    EXPECT_TRUE(driver->stationImage.isEmpty());
}

// Ten, eight, three or two words written in write mode 2 and the blocks queued for them, on a
// fresh driver per row.
struct QueuedBlock {
    // Word indexes and word counts: the text "200" used by the test is word 100.
    int32_t address, count;
    QByteArray value;
};

struct QueuedWordCase {
    const char* name;
    // Both are in words; maxBlockLength is the most that one queued block may carry.
    int32_t count, maxBlockLength;
    QByteArray values;
    std::vector<QueuedBlock> blocks;
};

void PrintTo(const QueuedWordCase& c, std::ostream* os) {
    *os << c.name << " (count " << c.count << ", m " << c.maxBlockLength << ")";
}

// Twenty different bytes, 0 to 19, so that a block cut at the wrong place shows in its values.
QByteArray twentyBytes() {
    QByteArray twenty;
    for (int i = 0; i < 20; ++i) twenty.append(char(i));
    return twenty;
}

// Has to stand before the table of cases, which copies slices of it: objects at namespace scope in
// one source file are initialized in the order of their definitions.
const QByteArray kTwenty = twentyBytes();

// Ten words at four per block give 4, 4 and 2 words, that is 8, 8 and 4 bytes. In the short row
// five bytes serve three words, so the last word is the byte 4 followed by a filled-in 0. Surplus
// bytes, as in cut_evenly, are ignored.
const QueuedWordCase kQueuedWordCases[] = {
    {"cut_with_a_short_last_block",
     10,
     4,
     kTwenty,
     {{100, 4, kTwenty.mid(0, 8)}, {104, 4, kTwenty.mid(8, 8)}, {108, 2, kTwenty.mid(16, 4)}}},
    {"cut_evenly", 8, 4, kTwenty, {{100, 4, kTwenty.mid(0, 8)}, {104, 4, kTwenty.mid(8, 8)}}},
    {"short_values_filled_with_zero",
     3,
     2,
     kTwenty.left(5),
     {{100, 2, kTwenty.mid(0, 4)}, {102, 1, bytes({4, 0})}}},
    {"m_0_counts_as_1", 2, 0, kTwenty, {{100, 1, kTwenty.mid(0, 2)}, {101, 1, kTwenty.mid(2, 2)}}},
    {"m_negative_counts_as_1",
     2,
     -3,
     kTwenty,
     {{100, 1, kTwenty.mid(0, 2)}, {101, 1, kTwenty.mid(2, 2)}}},
    {"no_values_writes_zero", 1, 4, QByteArray(), {{100, 1, filled(2, 0)}}},
};

class QueuedWordWrite : public DriverFixture,
                        public ::testing::WithParamInterface<QueuedWordCase> {};

TEST_P(QueuedWordWrite, IsCutIntoBlocksOfMaxBlockLength) {
    const QueuedWordCase& c = GetParam();
    info.writeMode = 2;
    info.maxBlockLength = c.maxBlockLength;
    // The list starts empty, so its length, which the call returns, equals the number of blocks.
    EXPECT_EQ(set(3, QStringLiteral("200"), c.values, c.count), int32_t(c.blocks.size()));
    ASSERT_EQ(driver->writeList.size(), int(c.blocks.size()));
    for (size_t b = 0; b < c.blocks.size(); ++b) {
        const PlcVar& w = driver->writeList.at(int(b));
        EXPECT_EQ(w.address, c.blocks[b].address) << b;
        EXPECT_EQ(w.count, c.blocks[b].count) << b;
        EXPECT_EQ(w.value, c.blocks[b].value) << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, QueuedWordWrite, ::testing::ValuesIn(kQueuedWordCases),
                         [](const ::testing::TestParamInfo<QueuedWordCase>& row) {
                             return std::string(row.param.name);
                         });

// A queued write that is refused, after a good or a failed reply, on a fresh driver.
struct RefusedWriteCase {
    const char* name;
    int32_t area;
    const char* text;
    int32_t count;
};

void PrintTo(const RefusedWriteCase& c, std::ostream* os) { *os << c.name; }

// Area 0 and areas without image are refused here, while a write outside write mode 2 answers 1
// for them. Counts of 0 and -1 are tried for bits and for words, as the two are cut up
// differently.
const RefusedWriteCase kRefusedWriteCases[] = {
    {"area_0", 0, "0.0", 2},
    {"area_4", 4, "10", 2},
    {"negative_area", -1, "10", 2},
    {"bits_count_0", 1, "0.0", 0},
    {"bits_count_minus1", 2, "0.0", -1},
    {"words_count_0", 3, "10", 0},
    {"words_count_minus1", 3, "10", -1},
    {"unusable_text", 1, "7", 2},
};

class RefusedQueuedWrite
    : public DriverFixture,
      public ::testing::WithParamInterface<std::tuple<RefusedWriteCase, bool>> {};

TEST_P(RefusedQueuedWrite, NeedsAWritableAreaAndAPositiveCount) {
    const RefusedWriteCase& c = std::get<0>(GetParam());
    info.writeMode = 2;
    // After a comm error a queued write also goes to the image at once, so the refusal has to come
    // before that step as well as before the queue.
    driver->commError = std::get<1>(GetParam());
    EXPECT_EQ(set(c.area, QString::fromLatin1(c.text), bytes({1, 1, 1, 1}), c.count), 0);
    EXPECT_TRUE(driver->writeList.isEmpty());
    EXPECT_EQ(driver->bitAreas[0][0], 0);
    // Word 5 is what the text "10" names in the word rows.
    EXPECT_EQ(flatWord(*driver, 5), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedQueuedWrite,
    ::testing::Combine(::testing::ValuesIn(kRefusedWriteCases), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<RefusedWriteCase, bool>>& row) {
        return std::string(std::get<0>(row.param).name) +
               (std::get<1>(row.param) ? "_after_failed_reply" : "_after_good_reply");
    });

TEST_F(DriverFixture, QueuedWritesReachTheImageAtOnceOnlyAfterACommError) {
    info.writeMode = 2;
    // One driver serves both passes. The second starts with zeros all the same, because the
    // station map does not see what the first pass left in the flat image.
    for (int multi = 0; multi < 2; ++multi) {
        SCOPED_TRACE(multi ? "multi-station" : "single-station");
        info.multiStation = multi;
        driver->commError = false;
        set(2, QStringLiteral("1.0"), bytes({1, 1}), 2);
        set(3, QStringLiteral("20"), bytes({0x34, 0x12}), 1);
        QByteArray b, w;
        get(2, QStringLiteral("1.0"), b, 2);
        get(3, QStringLiteral("20"), w, 1);
        // The writes have been queued, but the host still reads the old values.
        EXPECT_EQ(b, bytes({0, 0}));
        EXPECT_EQ(w, bytes({0, 0}));

        // The same writes are repeated with the error set, so the changed reads below come from
        // that flag alone. The list is not cleared in between.
        driver->commError = true;
        set(2, QStringLiteral("1.0"), bytes({1, 1}), 2);
        set(3, QStringLiteral("20"), bytes({0x34, 0x12}), 1);
        get(2, QStringLiteral("1.0"), b, 2);
        get(3, QStringLiteral("20"), w, 1);
        EXPECT_EQ(b, bytes({1, 1}));
        EXPECT_EQ(w, bytes({0x34, 0x12}));
    }
}

TEST_F(DriverFixture, QueuedWritesMergeWithWaitingWritesAndReportTheListLength) {
    info.writeMode = 2;
    EXPECT_EQ(set(1, QStringLiteral("0.0"), bytes({1, 1, 1}), 3), 3);
    // Bits 1 and 2 wait behind the head and take the new values; bit 0 is the head itself,
    // so its newer value is queued behind.
    EXPECT_EQ(set(1, QStringLiteral("0.0"), bytes({0, 0, 0}), 3), 4);
    // The head keeps the value 1 from the first call. The second call changes entries 1 and 2 in
    // place and adds one entry, which makes the length 4.
    EXPECT_EQ(driver->writeList.at(0).value, bytes({1}));
    EXPECT_EQ(driver->writeList.at(1).value, bytes({0}));
    EXPECT_EQ(driver->writeList.at(2).value, bytes({0}));
    EXPECT_EQ(driver->writeList.at(3).address, 0);
}

TEST_F(DriverFixture, QueuedWritesWithHugeCountsStopAtTheAreaSize) {
    info.writeMode = 2;
    // 65544 single-bit writes are offered; the list takes 1024 of them.
    EXPECT_EQ(set(1, QStringLiteral("0.0"), bytes({1}), 0x7fffffff), 1024);
    // The first 1024 bits were kept and the later ones turned away. The last has the value 0
    // because one value byte was given, for bit 0.
    EXPECT_EQ(driver->writeList.last().address, 1023);
    EXPECT_EQ(driver->writeList.last().value, bytes({0}));
    driver->writeList.clear();
    // With both the count and the block length at the largest int32 value, the count must be cut
    // to the area size before blocks are formed; the result is a single block of the whole area.
    info.maxBlockLength = 0x7fffffff;
    EXPECT_EQ(set(3, QStringLiteral("0"), bytes({1, 2}), 0x7fffffff), 1);
    ASSERT_EQ(driver->writeList.size(), 1);
    EXPECT_EQ(driver->writeList.at(0).count, kWordAreaWords);
    EXPECT_EQ(driver->writeList.at(0).value.size(), 2 * kWordAreaWords);
    EXPECT_EQ(driver->writeList.at(0).value.left(3), bytes({1, 2, 0}));
}

// ---- Edges of the flat image -------------------------------------------------------------------

class FlatBitArea : public DriverFixture, public ::testing::WithParamInterface<int> {};

// 8192.7 is bit 65543, the last of the 65544 bits in an area of 8193 bytes.
TEST_P(FlatBitArea, LastBitOfTheArea) {
    const int area = GetParam();
    EXPECT_EQ(set(area, QStringLiteral("8192.7"), bytes({1}), 1), 1);
    EXPECT_EQ(driver->bitAreas[area][8192], 0x80);
    QByteArray back;
    EXPECT_EQ(get(area, QStringLiteral("8192.7"), back, 1), 1);
    EXPECT_EQ(back, bytes({1}));
}

// The end of Range is exclusive, so this covers areas 0, 1 and 2, the bit areas.
INSTANTIATE_TEST_SUITE_P(Areas, FlatBitArea, ::testing::Range(0, 3),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return "area" + std::to_string(row.param);
                         });

// 131071 halves to word 65535. Reading back with the even address 131070 reaches the same word.
TEST_F(DriverFixture, LastWordOfTheFlatWordArea) {
    EXPECT_EQ(set(3, QStringLiteral("131071"), bytes({0xCD, 0xAB}), 1), 1);
    EXPECT_EQ(driver->wordArea[65535], 0xABCD);
    QByteArray back;
    EXPECT_EQ(get(3, QStringLiteral("131070"), back, 1), 1);
    EXPECT_EQ(back, bytes({0xCD, 0xAB}));
}

// Elements past the end of an area are skipped, so the memory behind it (the next area, the
// word area, the fields after it) keeps its contents.
TEST_F(DriverFixture, ElementsBeyondTheFlatAreasAreSkippedAndReadAsZero) {
    const QByteArray ones = filled(6, 1);
    for (int area = 0; area < 3; ++area) {
        SCOPED_TRACE(area);
        EXPECT_EQ(set(area, QStringLiteral("8192.6"), ones, 6), 1);
        // Six bits start at position 6 of the last byte. Two of them fit, giving 0xC0, and the
        // call still answers 1.
        EXPECT_EQ(driver->bitAreas[area][8192], 0xC0);
        QByteArray back = filled(6, 0xEE);
        EXPECT_EQ(get(area, QStringLiteral("8192.6"), back, 6), 1);
        EXPECT_EQ(back, bytes({1, 1, 0, 0, 0, 0}));
        // 8193.0 is the first bit past the end. 268435455.7 is bit 2147483647, the largest int32
        // value, so the second element would overflow a 32-bit address.
        for (const char* text : {"8193.0", "8750.0", "268435455.7"}) {
            EXPECT_EQ(set(area, QString::fromLatin1(text), ones, 2), 1) << text;
            back = filled(2, 0xEE);
            EXPECT_EQ(get(area, QString::fromLatin1(text), back, 2), 1) << text;
            EXPECT_EQ(back, filled(2, 0)) << text;
        }
    }
    // Nothing spilled into a neighbour.
    for (int area = 0; area < 3; ++area)
        for (int i = 0; i < 8192; ++i) ASSERT_EQ(driver->bitAreas[area][i], 0) << area << ":" << i;
    // The last bytes of the bit areas are left out above because they hold the 0xC0 written by
    // this test. Bit text 8750.0 lies 557 bytes past an area's last byte, so the check goes well
    // beyond the first few words.
    for (int i = 0; i < 600; ++i) ASSERT_EQ(flatWord(*driver, i), 0) << i;

    EXPECT_EQ(set(3, QStringLiteral("131070"), filled(6, 0x11), 3), 1);
    EXPECT_EQ(driver->wordArea[65535], 0x1111);
    QByteArray back = filled(6, 0xEE);
    EXPECT_EQ(get(3, QStringLiteral("131070"), back, 3), 1);
    EXPECT_EQ(back, bytes({0x11, 0x11, 0, 0, 0, 0}));
    // 131072 is word 65536, the first past the end.
    for (const char* text : {"131072", "140000", "2147483647"}) {
        EXPECT_EQ(set(3, QString::fromLatin1(text), filled(4, 0x22), 2), 1) << text;
        back = filled(4, 0xEE);
        EXPECT_EQ(get(3, QString::fromLatin1(text), back, 2), 1) << text;
        EXPECT_EQ(back, filled(4, 0)) << text;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(driver->flashValues[i], 0);

    // Negative element addresses, which only a record can carry, are skipped as well.
    driver->applyWriteToImage(writeRecord(1, -5, 10, filled(10, 1)));
    // The record covers bits -5 to 4, and bits 0 to 4 make 0x1F.
    EXPECT_EQ(driver->bitAreas[1][0], 0x1F);
    // Bits -5 to -1 would be positions 3 to 7 of the byte in front of area 1; spilled into this
    // one they would turn 0xC0 into 0xF8.
    EXPECT_EQ(driver->bitAreas[0][8192], 0xC0);
    driver->applyWriteToImage(writeRecord(3, -3, 5, filled(10, 0x33)));
    // Words -3 to 1 are covered: the first three are skipped and words 0 and 1 are written.
    EXPECT_EQ(flatWord(*driver, 0), 0x3333);
    EXPECT_EQ(flatWord(*driver, 1), 0x3333);
    EXPECT_EQ(flatWord(*driver, 2), 0);
    EXPECT_EQ(driver->bitAreas[2][8191], 0);
    EXPECT_EQ(driver->bitAreas[2][8192], 0xC0);
}

TEST_P(EitherLayout, HugeCountsAreCutToTheAreaSize) {
    set(1, QStringLiteral("0.1"), bytes({1}), 1);
    QByteArray b;
    EXPECT_EQ(get(1, QStringLiteral("0.0"), b, 0x7fffffff), 1);
    // One buffer byte per bit: the buffer is sized by the area, not by the count, which would have
    // asked for 2 GB.
    EXPECT_EQ(b.size(), kBitAreaBits);
    EXPECT_EQ(b.left(3), bytes({0, 1, 0}));
    QByteArray w;
    EXPECT_EQ(get(3, QStringLiteral("0"), w, 0x7fffffff), 1);
    EXPECT_EQ(w.size(), 2 * kWordAreaWords);
    QByteArray high;
    // Start and count are both at their limits, so their sum does not fit in 32 bits. The count is
    // cut to the full area size, not to what remains after the start, and each element reads as 0.
    EXPECT_EQ(get(2, QStringLiteral("268435455.7"), high, 0x7fffffff), 1);
    EXPECT_EQ(high.size(), kBitAreaBits);
    EXPECT_EQ(high.count('\0'), kBitAreaBits);
    // A short buffer with a huge count applies only the elements it holds.
    EXPECT_EQ(set(3, QStringLiteral("20"), bytes({0x01, 0x02, 0x03}), 0x7fffffff), 1);
    // The buffer keeps its full length from the earlier read. Word 10 has the two bytes 1 and 2;
    // the third byte is half a word and leaves word 11 at 0.
    EXPECT_EQ(get(3, QStringLiteral("20"), w, 2), 1);
    EXPECT_EQ(w.left(4), bytes({0x01, 0x02, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, EitherLayout, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return layoutName(row.param);
                         });

// ---- Layout switch -----------------------------------------------------------------------------

TEST_F(DriverFixture, TheTwoLayoutsDoNotSeeEachOther) {
    // Writes bit 9 and word 4 for station 3 with whichever layout is selected at the time of the
    // call, as info is read anew each time.
    auto write = [&](int bit, int word) {
        set(1, QStringLiteral("1.1"), bytes({bit}), 1, 3);
        set(3, QStringLiteral("8"), bytes({word, 0}), 1, 3);
    };
    // The values used are below 0x80, so they stay positive when a signed char is turned into an
    // int.
    auto read = [&] {
        QByteArray b, w;
        get(1, QStringLiteral("1.1"), b, 1, 3);
        get(3, QStringLiteral("8"), w, 1, 3);
        return std::make_pair(int(b.at(0)), int(w.at(0)));
    };
    info.multiStation = 0;
    write(1, 0x11);
    info.multiStation = 1;
    EXPECT_EQ(read(), std::make_pair(0, 0));
    write(1, 0x22);
    info.multiStation = 0;
    EXPECT_EQ(read(), std::make_pair(1, 0x11));
    // Changes the flat image while the station map holds 1 and 0x22. The next two reads show that
    // the map has kept its values and that the flat image has the new ones.
    write(0, 0x33);
    info.multiStation = 5;  // any nonzero value selects the station map
    EXPECT_EQ(read(), std::make_pair(1, 0x22));
    info.multiStation = 0;
    EXPECT_EQ(read(), std::make_pair(0, 0x33));
}

}  // namespace
