// The register image: the station map, host reads and writes in both layouts, queued writes in
// write mode 2, and the edges of the flat areas.
#include <gtest/gtest.h>

#include <QString>

#include <cstring>
#include <vector>

#include "support/driver_fixture.h"

namespace {

using nt_test::blockValue;
using nt_test::bytes;
using nt_test::DriverFixture;
using nt_test::flatBit;
using nt_test::flatWord;
using nt_test::makeVar;

QByteArray filled(int n, int byte) { return QByteArray(n, static_cast<char>(byte)); }

PlcVar writeRecord(int32_t area, int32_t address, int32_t count, const QByteArray& value,
                   int32_t station = 1) {
    PlcVar v = makeVar(area, address, count, station);
    v.direction = 1;
    v.value = value;
    return v;
}

// ---- Station map ---------------------------------------------------------------------------

TEST_F(DriverFixture, StationMapKeepsOneElementPerStationAreaAndAddress) {
    StationImage& map = driver->stationImage;
    map.storeBitByte(1, 1, 8, 0x11);
    map.storeBitByte(2, 1, 8, 0x22);    // other station only
    map.storeBitByte(1, 2, 8, 0x33);    // other area only
    map.storeBitByte(1, 1, 16, 0x44);   // other base only
    map.storeBitByte(-1, 0, -8, 0x55);  // nothing is validated
    map.setWord(1, 8, 0x6666);          // the word area is apart from the bit areas
    EXPECT_EQ(blockValue(*driver, 1, 1, 8), bytes({0x11}));
    EXPECT_EQ(blockValue(*driver, 1, 1, 13), bytes({0x11}));  // any bit of the byte
    EXPECT_EQ(blockValue(*driver, 2, 1, 8), bytes({0x22}));
    EXPECT_EQ(blockValue(*driver, 1, 2, 8), bytes({0x33}));
    EXPECT_EQ(blockValue(*driver, 1, 1, 16), bytes({0x44}));
    EXPECT_EQ(blockValue(*driver, -1, 0, -8), bytes({0x55}));
    EXPECT_EQ(blockValue(*driver, 1, 3, 8), bytes({0x66, 0x66}));
    EXPECT_EQ(blockValue(*driver, 1, 0, 8), bytes({0}));

    // Many keys in a scattered order, across stations, areas and the whole 32-bit range: every
    // element keeps its own value.
    struct Key {
        int32_t station, area, address;
    };
    std::vector<Key> keys;
    for (int i = 0; i < 3000; ++i) {
        keys.push_back({i % 7 - 3, i % 4, int32_t(uint32_t(i) * 2654435761u) & ~7});
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        const Key& k = keys[i];
        if (k.area == kWordArea)
            map.setWord(k.station, k.address, uint16_t(i + 1));
        else
            map.storeBitByte(k.station, k.area, k.address, uint8_t(i + 1));
    }
    for (size_t i = keys.size(); i-- > 0;) {
        const Key& k = keys[i];
        if (k.area == kWordArea)
            ASSERT_EQ(map.word(k.station, k.address), uint16_t(i + 1)) << i;
        else
            ASSERT_EQ(map.bitByte(k.station, k.area, k.address), uint8_t(i + 1)) << i;
    }
}

// ---- GetRegisterData -----------------------------------------------------------------------

TEST_F(DriverFixture, GetReadsBitsAndWordsOfTheFlatImage) {
    driver->bitAreas[1][2] = 0x28;  // bits 19 and 21 of area 1
    driver->bitAreas[0][2] = 0x10;  // bit 20 of area 0 and of area 2 must not show in area 1
    driver->bitAreas[2][2] = 0x10;
    QByteArray v;
    EXPECT_EQ(get(1, QStringLiteral("2.3"), v, 3), 1);
    EXPECT_EQ(v, bytes({1, 0, 1}));
    EXPECT_EQ(get(0, QStringLiteral("2.4"), v, 1), 1);
    EXPECT_EQ(v.left(1), bytes({1}));

    driver->wordArea[100] = 0x1234;
    driver->wordArea[101] = 0xABCD;
    QByteArray w;
    EXPECT_EQ(get(3, QStringLiteral("200"), w, 2), 1);
    EXPECT_EQ(w, bytes({0x34, 0x12, 0xCD, 0xAB}));
    EXPECT_EQ(get(3, QStringLiteral("201"), w, 1), 1);  // the same word
    EXPECT_EQ(w.left(2), bytes({0x34, 0x12}));
}

TEST_F(DriverFixture, GetKeepsTheBufferBytesItDoesNotWrite) {
    for (int multi = 0; multi < 2; ++multi) {
        SCOPED_TRACE(multi ? "multi-station" : "single-station");
        info.multiStation = multi;
        QByteArray v = filled(10, 0xEE);
        EXPECT_EQ(get(1, QStringLiteral("0.0"), v, 4), 1);
        EXPECT_EQ(v, filled(4, 0) + filled(6, 0xEE));
        QByteArray empty;
        EXPECT_EQ(get(1, QStringLiteral("0.0"), empty, 4), 1);
        EXPECT_EQ(empty, filled(4, 0));
        QByteArray one = filled(1, 0xEE);
        EXPECT_EQ(get(3, QStringLiteral("0"), one, 1), 1);
        EXPECT_EQ(one, filled(2, 0));
    }
}

TEST_F(DriverFixture, GetAnswersUnusableTextsAndEmptyRequestsWithoutTouchingAnything) {
    struct Case {
        const char* what;
        int32_t area;
        const char* text;
        int32_t count;
        int32_t result;
    };
    const Case cases[] = {
        {"bit text without point", 1, "10", 2, 0}, {"negative word address", 3, "-4", 2, 0},
        {"negative bit address", 0, "-1.0", 2, 0}, {"count 0", 1, "0.0", 0, 1},
        {"negative count", 3, "0", -5, 1},         {"area without image", 4, "100", 3, 1},
        {"negative area", -1, "100", 3, 1},
    };
    for (int multi = 0; multi < 2; ++multi) {
        info.multiStation = multi;
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << (multi ? " (multi)" : " (single)"));
            QByteArray v = bytes({0xEE, 0xEF});
            EXPECT_EQ(get(c.area, QString::fromLatin1(c.text), v, c.count), c.result);
            EXPECT_EQ(v, bytes({0xEE, 0xEF}));
        }
    }
    EXPECT_TRUE(driver->stationImage.isEmpty());

    info.multiStation = 0;
    const QString label, text = QStringLiteral("0.0");
    QByteArray v = bytes({7});
    EXPECT_EQ(driver->GetRegisterData(&label, 1, nullptr, 1, &v, 1), 0);
    EXPECT_EQ(driver->GetRegisterData(&label, 1, &text, 1, nullptr, 1), 0);
    EXPECT_EQ(driver->GetRegisterData(nullptr, 1, &text, 1, &v, 1), 1);  // label is not used
    EXPECT_EQ(v, bytes({0}));
    EXPECT_TRUE(driver->stationImage.isEmpty());
}

TEST_F(DriverFixture, MultiStationGetReadsWhatTheMapHoldsAndZeroElsewhere) {
    info.multiStation = 1;
    QByteArray v = filled(4, 0xEE);
    EXPECT_EQ(get(1, QStringLiteral("1.6"), v, 4, 3), 1);  // bits 14..17
    EXPECT_EQ(v, filled(4, 0));
    QByteArray w = filled(6, 0xEE);
    EXPECT_EQ(get(3, QStringLiteral("10"), w, 3, 3), 1);
    EXPECT_EQ(w, filled(6, 0));
    EXPECT_TRUE(driver->stationImage.isEmpty());  // reading costs no storage

    // Elements hold what was stored; emptied bytes read as 0; stations do not share elements.
    driver->stationImage.storeBitByte(3, 1, 8, 0xC0);
    driver->stationImage.emptyBitByte(3, 1, 16);
    driver->stationImage.setWord(3, 5, 0x1234);
    EXPECT_EQ(get(1, QStringLiteral("1.6"), v, 4, 3), 1);
    EXPECT_EQ(v, bytes({1, 1, 0, 0}));
    EXPECT_EQ(get(3, QStringLiteral("10"), w, 3, 3), 1);
    EXPECT_EQ(w, bytes({0x34, 0x12, 0, 0, 0, 0}));
    EXPECT_EQ(get(1, QStringLiteral("1.6"), v, 4, 4), 1);
    EXPECT_EQ(v, filled(4, 0));
}

// ---- SetRegisterData, image only -------------------------------------------------------------

TEST_F(DriverFixture, ImageOnlyWritesReadBackInEveryAreaAndLayout) {
    const QByteArray bitValues = bytes({1, 0, 1, 1});
    const QByteArray wordValues = bytes({0x34, 0x12, 0x78, 0x56});
    for (int writeMode : {0, 1, 3}) {
        for (int multi = 0; multi < 2; ++multi) {
            info.writeMode = writeMode;
            info.multiStation = multi;
            for (int area = 0; area <= 3; ++area) {
                SCOPED_TRACE(::testing::Message() << "writeMode " << writeMode << " multi " << multi
                                                  << " area " << area);
                const bool bits = area < 3;
                const QString text = bits ? QStringLiteral("3.6") : QStringLiteral("50");
                const QByteArray& values = bits ? bitValues : wordValues;
                const int count = bits ? 4 : 2;
                driver->commError = (area % 2) == 1;  // no effect outside write mode 2
                EXPECT_EQ(set(area, text, values, count, 2), 1);
                QByteArray back;
                EXPECT_EQ(get(area, text, back, count, 2), 1);
                EXPECT_EQ(back, values);
                EXPECT_TRUE(driver->writeList.isEmpty());
                if (!multi && bits) {
                    for (int i = 0; i < 4; ++i)
                        EXPECT_EQ(flatBit(*driver, area, 30 + i), values.at(i)) << i;
                }
                if (!multi && !bits) {
                    EXPECT_EQ(flatWord(*driver, 25), 0x1234);
                    EXPECT_EQ(flatWord(*driver, 26), 0x5678);
                }
                if (multi) {
                    EXPECT_EQ(blockValue(*driver, 2, area, bits ? 24 : 25).size(), bits ? 1 : 2);
                }
                // Clear for the next layout so each check sees only its own write.
                set(area, text, QByteArray(values.size(), 0), count, 2);
            }
        }
    }
    EXPECT_EQ(set(4, QStringLiteral("10"), wordValues, 2), 1);  // no image: nothing changes
    EXPECT_EQ(set(1, QStringLiteral("10"), bitValues, 4), 0);   // unusable text
    EXPECT_TRUE(driver->writeList.isEmpty());
}

TEST_F(DriverFixture, OnlyTheByteValueOneSetsABit) {
    for (int multi = 0; multi < 2; ++multi) {
        SCOPED_TRACE(multi ? "multi-station" : "single-station");
        info.multiStation = multi;
        QByteArray back;
        for (int off : {2, 0xFF, 0x80, 0}) {
            ASSERT_EQ(set(2, QStringLiteral("0.5"), bytes({1}), 1), 1);
            ASSERT_EQ(get(2, QStringLiteral("0.5"), back, 1), 1);
            EXPECT_EQ(back, bytes({1}));
            ASSERT_EQ(set(2, QStringLiteral("0.5"), bytes({off}), 1), 1);
            ASSERT_EQ(get(2, QStringLiteral("0.5"), back, 1), 1);
            EXPECT_EQ(back, bytes({0})) << "value byte " << off;
        }
    }
}

TEST_F(DriverFixture, ImageWritesSkipElementsWithoutValueBytes) {
    driver->bitAreas[1][0] = 0x06;  // bits 1 and 2 on
    driver->wordArea[1] = 0xBEEF;
    driver->applyWriteToImage(writeRecord(1, 0, 3, bytes({1})));
    EXPECT_EQ(driver->bitAreas[1][0], 0x07);
    driver->applyWriteToImage(writeRecord(3, 0, 2, bytes({0x11, 0x22, 0x33})));
    EXPECT_EQ(flatWord(*driver, 0), 0x2211);
    EXPECT_EQ(flatWord(*driver, 1), 0xBEEF);

    // Multi-station: an element without value bytes keeps what it holds, a bit of a byte never
    // stored as well as a word next to a short value.
    info.multiStation = 1;
    driver->applyWriteToImage(writeRecord(1, 7, 2, bytes({1}), 5));
    EXPECT_EQ(blockValue(*driver, 5, 1, 0), bytes({0x80}));
    EXPECT_EQ(blockValue(*driver, 5, 1, 8), bytes({0}));
    driver->stationImage.setWord(5, 6, 0xBEEF);
    driver->applyWriteToImage(writeRecord(3, 5, 2, bytes({0x11, 0x22, 0x33}), 5));
    EXPECT_EQ(blockValue(*driver, 5, 3, 5), bytes({0x11, 0x22}));
    EXPECT_EQ(blockValue(*driver, 5, 3, 6), bytes({0xEF, 0xBE}));

    // Null values are an empty buffer: nothing to apply.
    const QString label, text = QStringLiteral("100");
    driver->stationImage.setWord(5, 50, 0x1234);
    EXPECT_EQ(driver->SetRegisterData(&label, 3, &text, 5, nullptr, 2, 0, 0), 1);
    EXPECT_EQ(blockValue(*driver, 5, 3, 50), bytes({0x34, 0x12}));
    const QByteArray some = bytes({1, 2, 3, 4});
    EXPECT_EQ(driver->SetRegisterData(&label, 3, nullptr, 5, &some, 2, 0, 0), 0);
}

TEST_F(DriverFixture, MultiStationBitWritesMakeTheBlockValueOneByte) {
    info.multiStation = 1;
    driver->applyWriteToImage(writeRecord(1, 11, 1, bytes({1}), 2));
    EXPECT_EQ(blockValue(*driver, 2, 1, 8), bytes({0x08}));  // never stored: from 0

    driver->stationImage.storeBitByte(2, 0, 16, 0x0F);
    driver->applyWriteToImage(writeRecord(0, 23, 1, bytes({1}), 2));
    EXPECT_EQ(blockValue(*driver, 2, 0, 16), bytes({0x8F}));  // the other bits stay

    driver->stationImage.emptyBitByte(2, 2, 0);
    driver->applyWriteToImage(writeRecord(2, 3, 1, bytes({1}), 2));
    EXPECT_TRUE(blockValue(*driver, 2, 2, 0).isEmpty());  // an emptied byte is skipped
    QByteArray back;
    EXPECT_EQ(get(2, QStringLiteral("0.3"), back, 1, 2), 1);
    EXPECT_EQ(back, bytes({0}));

    const std::size_t before = driver->stationImage.pageCount();
    driver->applyWriteToImage(writeRecord(4, 3, 1, bytes({1}), 2));
    driver->applyWriteToImage(writeRecord(-1, 3, 1, bytes({1}), 2));
    EXPECT_EQ(driver->stationImage.pageCount(), before);  // areas without image: nothing

    // Negative bit addresses belong to the block below them (base -8, bit position 3).
    driver->applyWriteToImage(writeRecord(1, -5, 1, bytes({1}), 2));
    EXPECT_EQ(blockValue(*driver, 2, 1, -8), bytes({0x08}));
}

// ---- SetRegisterData, queued writes (write mode 2) -------------------------------------------

TEST_F(DriverFixture, QueuedBitWritesAreOneWritePerBit) {
    info.writeMode = 2;
    info.linkId = 7;
    info.frameVariant = 1;
    info.defaultStation = 4;
    for (int multi = 0; multi < 2; ++multi) {
        SCOPED_TRACE(multi ? "multi-station" : "single-station");
        info.multiStation = multi;
        driver->writeList.clear();
        EXPECT_EQ(set(1, QStringLiteral("4.2"), bytes({1, 0}), 3, 9, 6, 66, QStringLiteral("lamp")),
                  3);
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
            EXPECT_EQ(w.station, multi ? 9 : 4);
            EXPECT_EQ(w.param1 | w.param2, 0);
        }
    }
    EXPECT_EQ(driver->bitAreas[1][4], 0);  // no comm error: the image waits for the frame
    EXPECT_TRUE(driver->stationImage.isEmpty());
}

TEST_F(DriverFixture, QueuedWordWritesAreCutIntoBlocksOfMaxBlockLength) {
    info.writeMode = 2;
    QByteArray twenty;
    for (int i = 0; i < 20; ++i) twenty.append(char(i));
    struct Block {
        int32_t address, count;
        QByteArray value;
    };
    struct Case {
        int32_t count, maxBlockLength;
        QByteArray values;
        std::vector<Block> blocks;
    };
    const Case cases[] = {
        {10,
         4,
         twenty,
         {{100, 4, twenty.mid(0, 8)}, {104, 4, twenty.mid(8, 8)}, {108, 2, twenty.mid(16, 4)}}},
        {8, 4, twenty, {{100, 4, twenty.mid(0, 8)}, {104, 4, twenty.mid(8, 8)}}},
        {3, 2, twenty.left(5), {{100, 2, twenty.mid(0, 4)}, {102, 1, bytes({4, 0})}}},  // short
        {2, 0, twenty, {{100, 1, twenty.mid(0, 2)}, {101, 1, twenty.mid(2, 2)}}},       // m 0 as 1
        {2, -3, twenty, {{100, 1, twenty.mid(0, 2)}, {101, 1, twenty.mid(2, 2)}}},
        {1, 4, QByteArray(), {{100, 1, filled(2, 0)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "count " << c.count << " m " << c.maxBlockLength);
        driver->writeList.clear();
        info.maxBlockLength = c.maxBlockLength;
        EXPECT_EQ(set(3, QStringLiteral("200"), c.values, c.count), int32_t(c.blocks.size()));
        ASSERT_EQ(driver->writeList.size(), int(c.blocks.size()));
        for (size_t b = 0; b < c.blocks.size(); ++b) {
            const PlcVar& w = driver->writeList.at(int(b));
            EXPECT_EQ(w.address, c.blocks[b].address) << b;
            EXPECT_EQ(w.count, c.blocks[b].count) << b;
            EXPECT_EQ(w.value, c.blocks[b].value) << b;
        }
    }
}

TEST_F(DriverFixture, QueuedWritesNeedAWritableAreaAndAPositiveCount) {
    info.writeMode = 2;
    struct Case {
        const char* what;
        int32_t area;
        const char* text;
        int32_t count;
    };
    const Case cases[] = {
        {"area 0", 0, "0.0", 2},          {"area 4", 4, "10", 2},
        {"negative area", -1, "10", 2},   {"bits, count 0", 1, "0.0", 0},
        {"bits, count -1", 2, "0.0", -1}, {"words, count 0", 3, "10", 0},
        {"words, count -1", 3, "10", -1}, {"unusable text", 1, "7", 2},
    };
    for (int commError = 0; commError < 2; ++commError) {
        driver->commError = commError == 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(set(c.area, QString::fromLatin1(c.text), bytes({1, 1, 1, 1}), c.count), 0);
        }
    }
    EXPECT_TRUE(driver->writeList.isEmpty());
    EXPECT_EQ(driver->bitAreas[0][0], 0);
    EXPECT_EQ(flatWord(*driver, 5), 0);
}

TEST_F(DriverFixture, QueuedWritesReachTheImageAtOnceOnlyAfterACommError) {
    info.writeMode = 2;
    for (int multi = 0; multi < 2; ++multi) {
        SCOPED_TRACE(multi ? "multi-station" : "single-station");
        info.multiStation = multi;
        driver->commError = false;
        set(2, QStringLiteral("1.0"), bytes({1, 1}), 2);
        set(3, QStringLiteral("20"), bytes({0x34, 0x12}), 1);
        QByteArray b, w;
        get(2, QStringLiteral("1.0"), b, 2);
        get(3, QStringLiteral("20"), w, 1);
        EXPECT_EQ(b, bytes({0, 0}));
        EXPECT_EQ(w, bytes({0, 0}));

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
    EXPECT_EQ(driver->writeList.at(0).value, bytes({1}));
    EXPECT_EQ(driver->writeList.at(1).value, bytes({0}));
    EXPECT_EQ(driver->writeList.at(2).value, bytes({0}));
    EXPECT_EQ(driver->writeList.at(3).address, 0);
}

TEST_F(DriverFixture, QueuedWritesWithHugeCountsStopAtTheAreaSize) {
    info.writeMode = 2;
    // 65544 single-bit writes are offered; the list takes 1024 of them.
    EXPECT_EQ(set(1, QStringLiteral("0.0"), bytes({1}), 0x7fffffff), 1024);
    EXPECT_EQ(driver->writeList.last().address, 1023);
    EXPECT_EQ(driver->writeList.last().value, bytes({0}));
    driver->writeList.clear();
    info.maxBlockLength = 0x7fffffff;
    EXPECT_EQ(set(3, QStringLiteral("0"), bytes({1, 2}), 0x7fffffff), 1);
    ASSERT_EQ(driver->writeList.size(), 1);
    EXPECT_EQ(driver->writeList.at(0).count, kWordAreaWords);
    EXPECT_EQ(driver->writeList.at(0).value.size(), 2 * kWordAreaWords);
    EXPECT_EQ(driver->writeList.at(0).value.left(3), bytes({1, 2, 0}));
}

// ---- Edges of the flat image -------------------------------------------------------------------

TEST_F(DriverFixture, LastBitAndLastWordOfTheFlatAreas) {
    for (int area = 0; area < 3; ++area) {
        SCOPED_TRACE(area);
        EXPECT_EQ(set(area, QStringLiteral("8192.7"), bytes({1}), 1), 1);
        EXPECT_EQ(driver->bitAreas[area][8192], 0x80);
        QByteArray back;
        EXPECT_EQ(get(area, QStringLiteral("8192.7"), back, 1), 1);
        EXPECT_EQ(back, bytes({1}));
    }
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
        EXPECT_EQ(driver->bitAreas[area][8192], 0xC0);
        QByteArray back = filled(6, 0xEE);
        EXPECT_EQ(get(area, QStringLiteral("8192.6"), back, 6), 1);
        EXPECT_EQ(back, bytes({1, 1, 0, 0, 0, 0}));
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
    for (int i = 0; i < 600; ++i) ASSERT_EQ(flatWord(*driver, i), 0) << i;

    EXPECT_EQ(set(3, QStringLiteral("131070"), filled(6, 0x11), 3), 1);
    EXPECT_EQ(driver->wordArea[65535], 0x1111);
    QByteArray back = filled(6, 0xEE);
    EXPECT_EQ(get(3, QStringLiteral("131070"), back, 3), 1);
    EXPECT_EQ(back, bytes({0x11, 0x11, 0, 0, 0, 0}));
    for (const char* text : {"131072", "140000", "2147483647"}) {
        EXPECT_EQ(set(3, QString::fromLatin1(text), filled(4, 0x22), 2), 1) << text;
        back = filled(4, 0xEE);
        EXPECT_EQ(get(3, QString::fromLatin1(text), back, 2), 1) << text;
        EXPECT_EQ(back, filled(4, 0)) << text;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(driver->flashValues[i], 0);

    // Negative element addresses, which only a record can carry, are skipped as well.
    driver->applyWriteToImage(writeRecord(1, -5, 10, filled(10, 1)));
    EXPECT_EQ(driver->bitAreas[1][0], 0x1F);
    EXPECT_EQ(driver->bitAreas[0][8192], 0xC0);
    driver->applyWriteToImage(writeRecord(3, -3, 5, filled(10, 0x33)));
    EXPECT_EQ(flatWord(*driver, 0), 0x3333);
    EXPECT_EQ(flatWord(*driver, 1), 0x3333);
    EXPECT_EQ(flatWord(*driver, 2), 0);
    EXPECT_EQ(driver->bitAreas[2][8191], 0);
    EXPECT_EQ(driver->bitAreas[2][8192], 0xC0);
}

TEST_F(DriverFixture, HugeCountsAreCutToTheAreaSize) {
    for (int multi = 0; multi < 2; ++multi) {
        SCOPED_TRACE(multi ? "multi-station" : "single-station");
        info.multiStation = multi;
        set(1, QStringLiteral("0.1"), bytes({1}), 1);
        QByteArray b;
        EXPECT_EQ(get(1, QStringLiteral("0.0"), b, 0x7fffffff), 1);
        EXPECT_EQ(b.size(), kBitAreaBits);
        EXPECT_EQ(b.left(3), bytes({0, 1, 0}));
        QByteArray w;
        EXPECT_EQ(get(3, QStringLiteral("0"), w, 0x7fffffff), 1);
        EXPECT_EQ(w.size(), 2 * kWordAreaWords);
        QByteArray high;
        EXPECT_EQ(get(2, QStringLiteral("268435455.7"), high, 0x7fffffff), 1);
        EXPECT_EQ(high.size(), kBitAreaBits);
        EXPECT_EQ(high.count('\0'), kBitAreaBits);
        // A short buffer with a huge count applies only the elements it holds.
        EXPECT_EQ(set(3, QStringLiteral("20"), bytes({0x01, 0x02, 0x03}), 0x7fffffff), 1);
        EXPECT_EQ(get(3, QStringLiteral("20"), w, 2), 1);
        EXPECT_EQ(w.left(4), bytes({0x01, 0x02, 0, 0}));
    }
}

// ---- Layout switch -----------------------------------------------------------------------------

TEST_F(DriverFixture, TheTwoLayoutsDoNotSeeEachOther) {
    auto write = [&](int bit, int word) {
        set(1, QStringLiteral("1.1"), bytes({bit}), 1, 3);
        set(3, QStringLiteral("8"), bytes({word, 0}), 1, 3);
    };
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
    write(0, 0x33);
    info.multiStation = 5;  // any nonzero value selects the station map
    EXPECT_EQ(read(), std::make_pair(1, 0x22));
    info.multiStation = 0;
    EXPECT_EQ(read(), std::make_pair(0, 0x33));
}

}  // namespace
