// SPDX-License-Identifier: MIT
// Storing read replies into the image: the flat areas and the station image, missing bytes, and
// addresses or payload lengths that reach past an area, which must never touch memory outside it.
#include "image/register_image.h"
#include "support/driver_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

using nt_test::blockValue;
using nt_test::bytes;
using nt_test::DriverFixture;
using nt_test::flatBit;
using nt_test::flatWord;

namespace {

class StoreReply : public DriverFixture {
protected:
    // Stores `reply` as the answer to a read of (area, address, station) whose data the request
    // says sits at `offset` with `payloadLength` bytes.
    void store(int32_t area, int32_t address, int32_t station, int32_t offset,
               int32_t payloadLength, const QByteArray& reply) {
        PendingRequest req{};
        req.payloadOffset = offset;
        req.payloadLength = payloadLength;
        req.var = nt_test::makeVar(area, address, 1, station);
        if (driver->multiStationMode())
            storeReplyData(driver->stationImage, req, reply);
        else
            storeReplyData(driver->flatImage, req, reply);
    }
    // A read reply frame around `data`: station, function, byte count, data, two check bytes
    // (their values do not matter here).
    static QByteArray frameAround(const QByteArray& data) {
        return bytes({1, 4, static_cast<int>(data.size())}) + data + bytes({0, 0});
    }
};

TEST_F(StoreReply, FlatBitsAreStoredBytewise) {
    std::memset(driver->bitAreas[1], 0xAA, kBitAreaBytes);
    store(1, 16, 1, 3, 2, frameAround(bytes({0x05, 0x80})));
    EXPECT_EQ(driver->bitAreas[1][2], 0x05);
    EXPECT_EQ(driver->bitAreas[1][3], 0x80);
    for (int b : {16, 18, 31}) EXPECT_EQ(flatBit(*driver, 1, b), 1) << b;
    for (int b : {17, 19, 24, 30}) EXPECT_EQ(flatBit(*driver, 1, b), 0) << b;
    EXPECT_EQ(driver->bitAreas[1][1], 0xAA);
    EXPECT_EQ(driver->bitAreas[1][4], 0xAA);
    EXPECT_EQ(driver->bitAreas[0][2], 0);  // other areas untouched
    EXPECT_EQ(driver->bitAreas[2][2], 0);
    EXPECT_TRUE(driver->stationImage.isEmpty());
}

TEST_F(StoreReply, FlatWordsAreBigEndianOnTheWire) {
    store(3, 100, 1, 3, 4, frameAround(bytes({0x12, 0x34, 0xAB, 0xCD})));
    EXPECT_EQ(flatWord(*driver, 100), 0x1234);
    EXPECT_EQ(flatWord(*driver, 101), 0xABCD);
    EXPECT_EQ(flatWord(*driver, 102), 0);
    EXPECT_TRUE(driver->stationImage.isEmpty());
}

TEST_F(StoreReply, FlatElementsWithoutTheirBytesKeepTheirValues) {
    for (int k = 0; k < 4; ++k) driver->wordArea[10 + k] = 0x7777;
    // Three words promised, one and a half delivered (no check bytes at all).
    store(3, 10, 1, 3, 6, bytes({1, 4, 6, 0x12, 0x34, 0x56}));
    EXPECT_EQ(flatWord(*driver, 10), 0x1234);
    EXPECT_EQ(flatWord(*driver, 11), 0x7777);
    EXPECT_EQ(flatWord(*driver, 12), 0x7777);

    // An odd payload length: the last byte is ignored.
    store(3, 20, 1, 3, 3, frameAround(bytes({0x01, 0x02, 0x03})));
    EXPECT_EQ(flatWord(*driver, 20), 0x0102);
    EXPECT_EQ(flatWord(*driver, 21), 0);

    std::memset(driver->bitAreas[2], 0x5A, 8);
    store(2, 0, 1, 3, 4, bytes({1, 2, 4, 0x01, 0x02}));
    EXPECT_EQ(driver->bitAreas[2][0], 0x01);
    EXPECT_EQ(driver->bitAreas[2][1], 0x02);
    EXPECT_EQ(driver->bitAreas[2][2], 0x5A);
    EXPECT_EQ(driver->bitAreas[2][3], 0x5A);
}

struct EdgeCase {
    const char* name;
    int32_t area, address, payloadLength;
    int replyDataBytes;
    int32_t quietWord;  // a word the store must leave at 0, or -1
};
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }
const EdgeCase kEdgeCases[] = {
    {"bits_last_byte", 0, 65536, 3, 3, -1},
    {"bits_past_the_end", 2, 65544, 2, 2, -1},
    {"bits_negative", 1, -16, 4, 4, -1},
    {"bits_huge_payload_short_reply", 1, 65000, 0x7FFFFFFF, 40, -1},
    {"words_last_word", 3, 65535, 6, 6, -1},
    {"words_past_the_end", 3, 65536, 4, 4, 0},
    {"words_negative", 3, -1, 4, 4, -1},
    {"words_huge_payload_short_reply", 3, 65530, 0x7FFFFFFF, 40, -1},
    // From the top of the signed range the words wrap, and word 0 gets nothing.
    {"words_address_wraps", 3, 0x7FFFFFFF, 4, 4, 0},
};

// One row per fresh driver. Under the sanitizers a store outside an array fails the run; the
// checks show what is kept.
class FlatStoreEdges : public StoreReply, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(FlatStoreEdges, StayInsideTheirArea) {
    const EdgeCase& c = GetParam();
    QByteArray data;
    for (int i = 0; i < c.replyDataBytes; ++i) data.append(char(0x11 * (i % 15 + 1)));
    store(c.area, c.address, 1, 3, c.payloadLength, frameAround(data));
    if (c.area == 3) {
        for (int k = 0; 2 * k + 1 < c.replyDataBytes; ++k) {
            const int64_t w = int64_t(c.address) + k;
            const int expected = uint8_t(data[2 * k]) << 8 | uint8_t(data[2 * k + 1]);
            if (w >= 0 && w < kWordAreaWords) {
                EXPECT_EQ(flatWord(*driver, int32_t(w)), expected);
            }
        }
    } else {
        for (int j = 0; j < c.replyDataBytes; ++j) {
            const int64_t byteIndex = (int64_t(c.address) >> 3) + j;
            if (byteIndex >= 0 && byteIndex < kBitAreaBytes) {
                EXPECT_EQ(driver->bitAreas[c.area][byteIndex], uint8_t(data[j]));
            }
        }
    }
    if (c.quietWord >= 0) {
        EXPECT_EQ(flatWord(*driver, c.quietWord), 0);
    }
    EXPECT_TRUE(driver->stationImage.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rows, FlatStoreEdges, ::testing::ValuesIn(kEdgeCases));

// Either image layout, a fresh driver per layout.
class StoreReplyLayout : public StoreReply, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        StoreReply::SetUp();
        info.multiStation = GetParam();
    }
};

TEST_P(StoreReplyLayout, AreasWithoutAnImageStoreNothing) {
    store(5, 0, 1, 3, 4, frameAround(bytes({1, 2, 3, 4})));
    store(-1, 0, 1, 3, 4, frameAround(bytes({1, 2, 3, 4})));
    EXPECT_TRUE(driver->stationImage.isEmpty());
    EXPECT_EQ(flatWord(*driver, 0), 0);
    EXPECT_EQ(driver->bitAreas[0][0], 0);
}

TEST_P(StoreReplyLayout, NothingToStore) {
    // A payload of 0, or of 1 for words, and an offset past the reply.
    store(3, 0, 1, 3, 1, frameAround(bytes({0x12})));
    store(0, 0, 1, 3, 0, frameAround(bytes({0x12})));
    store(1, 0, 1, 50, 2, frameAround(bytes({0x12, 0x34})));
    EXPECT_EQ(flatWord(*driver, 0), 0);
    EXPECT_EQ(driver->bitAreas[0][0], 0);
    EXPECT_EQ(driver->bitAreas[1][0], 0);
    if (GetParam()) {
        // The offset past the reply still names two bytes, both emptied.
        EXPECT_TRUE(blockValue(*driver, 1, 1, 0).isEmpty());
        EXPECT_TRUE(blockValue(*driver, 1, 1, 8).isEmpty());
        EXPECT_EQ(blockValue(*driver, 1, 1, 16), bytes({0}));
    } else {
        EXPECT_TRUE(driver->stationImage.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, StoreReplyLayout, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return std::string(row.param ? "multi" : "single");
                         });

TEST_F(StoreReply, StationBlocksOneBytePerBitBlockAndLowByteFirstWords) {
    info.multiStation = 1;
    store(0, 8, 7, 3, 3, frameAround(bytes({0xA1, 0xB2, 0xC3})));
    EXPECT_EQ(blockValue(*driver, 7, 0, 8), bytes({0xA1}));
    EXPECT_EQ(blockValue(*driver, 7, 0, 16), bytes({0xB2}));
    EXPECT_EQ(blockValue(*driver, 7, 0, 24), bytes({0xC3}));
    store(3, 5, 2, 3, 4, frameAround(bytes({0x01, 0x02, 0x03, 0x04})));
    EXPECT_EQ(blockValue(*driver, 2, 3, 5), bytes({0x02, 0x01}));
    EXPECT_EQ(blockValue(*driver, 2, 3, 6), bytes({0x04, 0x03}));
    EXPECT_EQ(blockValue(*driver, 2, 3, 7), bytes({0, 0}));
    EXPECT_EQ(blockValue(*driver, 7, 0, 32), bytes({0}));
    EXPECT_EQ(flatWord(*driver, 5), 0);  // the flat image is another layout
    EXPECT_EQ(driver->bitAreas[0][1], 0);

    // The same reply again: the same places, no new storage.
    const std::size_t pages = driver->stationImage.pageCount();
    store(3, 5, 2, 3, 4, frameAround(bytes({0x01, 0x02, 0x03, 0x04})));
    EXPECT_EQ(driver->stationImage.pageCount(), pages);
    EXPECT_EQ(blockValue(*driver, 2, 3, 5), bytes({0x02, 0x01}));
}

TEST_F(StoreReply, StationsDoNotShareBlocks) {
    info.multiStation = 1;
    store(3, 40, 4, 3, 2, frameAround(bytes({0x44, 0x44})));
    store(3, 40, 3, 3, 2, frameAround(bytes({0x33, 0x33})));
    store(1, 0, 3, 3, 1, frameAround(bytes({0xFF})));
    EXPECT_EQ(blockValue(*driver, 4, 3, 40), bytes({0x44, 0x44}));
    EXPECT_EQ(blockValue(*driver, 3, 3, 40), bytes({0x33, 0x33}));
    EXPECT_EQ(blockValue(*driver, 4, 1, 0), bytes({0}));
    EXPECT_EQ(blockValue(*driver, 3, 1, 0), bytes({0xFF}));
}

TEST_F(StoreReply, StationBlocksOfMissingBytesAreEmptiedAndReadAsZero) {
    info.multiStation = 1;
    store(3, 0, 1, 3, 4, frameAround(bytes({0x12, 0x34, 0x56, 0x78})));
    store(1, 0, 1, 3, 2, frameAround(bytes({0xFF, 0xFF})));
    // Promised two words / two bytes, delivered one and a half / one.
    store(3, 0, 1, 3, 4, bytes({1, 4, 4, 0x0A, 0x0B, 0x0C}));
    store(1, 0, 1, 3, 2, bytes({1, 1, 2, 0x01}));
    EXPECT_EQ(blockValue(*driver, 1, 3, 0), bytes({0x0B, 0x0A}));
    EXPECT_EQ(blockValue(*driver, 1, 3, 1), bytes({0, 0}));
    EXPECT_EQ(blockValue(*driver, 1, 1, 0), bytes({0x01}));
    EXPECT_TRUE(blockValue(*driver, 1, 1, 8).isEmpty());

    QByteArray words, bits;
    EXPECT_EQ(get(3, "0", words, 2), 1);
    EXPECT_EQ(words, bytes({0x0B, 0x0A, 0, 0}));
    EXPECT_EQ(get(1, "1.0", bits, 2), 1);
    EXPECT_EQ(bits, bytes({0, 0}));
}

TEST_F(StoreReply, StationStoreWithAHugePayloadLengthEnds) {
    info.multiStation = 1;
    store(3, 0, 1, 3, 0x7FFFFFFF, frameAround(bytes({0x12, 0x34})));
    EXPECT_EQ(blockValue(*driver, 1, 3, 0), bytes({0x34, 0x12}));
    const std::size_t pageElements = StationImage::kPageSize;
    EXPECT_LE(driver->stationImage.pageCount(), kWordAreaWords / pageElements);
    const std::size_t wordPages = driver->stationImage.pageCount();

    store(0, 0, 1, 3, 0x7FFFFFFF, frameAround(bytes({0x81})));
    EXPECT_EQ(blockValue(*driver, 1, 0, 0), bytes({0x81}));
    EXPECT_TRUE(blockValue(*driver, 1, 0, 24).isEmpty());  // past the check bytes
    EXPECT_LE(driver->stationImage.pageCount() - wordPages,
              (kBitAreaBytes + pageElements - 1) / pageElements);
}

}  // namespace
