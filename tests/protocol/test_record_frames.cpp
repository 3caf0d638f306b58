// SPDX-License-Identifier: MIT
// Record frames (the sum-closed variant): header fields, value bytes, the sum byte, the reply each
// request expects, fields that wrap, and the image update of a write.
#include "protocol/record_frames.h"
#include "support/driver_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <tuple>

using nt_test::bytes;
using nt_test::DriverFixture;
using nt_test::expectRequest;
using nt_test::flatBit;
using nt_test::flatWord;

namespace {

struct RecordCase {
    const char* name;
    bool write;
    int32_t hostType, linkId, station, area, address, count, param1, param2;
    const char* value;  // hex
    const char* frame;  // hex, sum byte included
    int32_t replyLength, payloadOffset, payloadLength;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

const RecordCase kCases[] = {
    {"read_words", false, 0, 0, 1, 3, 100, 10, 0, 0, "",
     "16 00 00 00 01 00 03 00 00 00 64 00 0A 00 00 00 00 00 00 00 00 88", 25, 3, 20},
    {"read_bits", false, 0, 0, 1, 0, 8, 2, 0, 0, "",
     "16 00 00 00 01 00 00 00 00 00 08 00 02 00 00 00 00 00 00 00 00 21", 7, 3, 2},
    {"read_broadcast", false, 0, 0, 0, 2, 0, 1, 0, 0, "",
     "16 00 00 00 00 00 02 00 00 00 00 00 01 00 00 00 00 00 00 00 00 19", 0, 0, 0},
    {"read_area5_counts_words", false, 0, 0, 1, 5, 0, 3, 0, 0, "",
     "16 00 00 00 01 00 05 00 00 00 00 00 03 00 00 00 00 00 00 00 00 1F", 11, 3, 6},
    {"read_negative_area_counts_words", false, 0, 0, 1, -1, 0, 2, 0, 0, "",
     "16 00 00 00 01 FF FF 00 00 00 00 00 02 00 00 00 00 00 00 00 00 17", 9, 3, 4},
    // Area 0x10001 goes out as 1 but is not a bit area: the reply is counted in words.
    {"read_wide_area_judged_whole", false, 0, 0, 1, 0x10001, 0, 1, 0, 0, "",
     "16 00 00 00 01 00 01 00 00 00 00 00 01 00 00 00 00 00 00 00 00 19", 7, 3, 2},
    {"read_fields_keep_low_bits", false, 261, 513, 258, 3, -2, 5, 0x01020304, -1, "",
     "16 05 00 01 02 00 03 FF FF FF FE 00 05 01 02 03 04 FF FF FF FF 27", 15, 3, 10},
    {"read_count_wraps_in_frame_only", false, 0, 0, 1, 1, 0, 65537, 0, 0, "",
     "16 00 00 00 01 00 01 00 00 00 00 00 01 00 00 00 00 00 00 00 00 19", 65542, 3, 65537},
    {"write_registers", true, 5, 2, 1, 3, 10, 2, 0, 0, "34 12 78 56",
     "1A 05 01 02 01 00 03 00 00 00 0A 00 02 00 00 00 00 00 00 00 00 34 12 78 56 46", 8, 0, 0},
    {"write_coil", true, 0, 0, 1, 1, 17, 1, 0, 0, "01",
     "17 00 01 00 01 00 01 00 00 00 11 00 01 00 00 00 00 00 00 00 00 01 2D", 8, 0, 0},
    {"write_area0_has_a_frame", true, 0, 0, 1, 0, 13, 1, 0, 0, "01",
     "17 00 01 00 01 00 00 00 00 00 0D 00 01 00 00 00 00 00 00 00 00 01 28", 8, 0, 0},
    {"write_broadcast", true, 0, 0, 0, 3, 0, 1, 0, 0, "34 12",
     "18 00 01 00 00 00 03 00 00 00 00 00 01 00 00 00 00 00 00 00 00 34 12 63", 0, 0, 0},
};

PlcVar varOf(const RecordCase& c) {
    PlcVar v = nt_test::makeVar(c.area, c.address, c.count, c.station);
    v.hostType = c.hostType;
    v.direction = c.write ? 1 : 0;
    v.linkId = c.linkId;
    v.param1 = c.param1;
    v.param2 = c.param2;
    v.value = QByteArray::fromHex(c.value);
    return v;
}

class RecordFrames : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        info.frameVariant = 1;
    }
};

// The frames as values: the builders are functions of the variable alone, one row per case.
class RecordFrameTable : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordFrameTable, FrameAndItsExpectedReply) {
    const RecordCase& c = GetParam();
    const PlcVar v = varOf(c);
    const std::optional<PendingRequest> r =
        c.write ? recordWriteRequest(v) : std::optional<PendingRequest>(recordReadRequest(v));
    ASSERT_TRUE(r.has_value());
    expectRequest(*r, c.frame, c.replyLength, c.payloadOffset, c.payloadLength);
    EXPECT_EQ(r->var.hostType, c.hostType);
    EXPECT_EQ(r->var.value, v.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordFrameTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RecordCase>& row) {
                             return std::string(row.param.name);
                         });

// The driver queues what the builders make, and a queued request starts its reply count afresh:
// one fresh driver per row of the frame table.
class RecordFramesQueued : public RecordFrames, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordFramesQueued, TheDriverQueuesTheBuiltRequest) {
    const RecordCase& c = GetParam();
    info.repliesNeeded = 4;
    info.repliesDone = 2;
    const PlcVar v = varOf(c);
    if (c.write)
        driver->buildRecordWrite(v);
    else
        driver->buildRecordRead(v);
    ASSERT_EQ(driver->requestQueue.size(), 1);
    const QByteArray built = c.write ? recordWriteRequest(v)->frame : recordReadRequest(v).frame;
    EXPECT_EQ(driver->requestQueue.first().frame, built);
    EXPECT_EQ(info.repliesNeeded, 1);
    EXPECT_EQ(info.repliesDone, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordFramesQueued, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RecordCase>& row) {
                             return std::string(row.param.name);
                         });

// Value byte counts around the point where the length byte wraps.
class RecordFramesLength : public RecordFrames, public ::testing::WithParamInterface<int> {};

TEST_P(RecordFramesLength, LengthByteWrapsBeyond233ValueBytes) {
    const int v = GetParam();
    PlcVar w = nt_test::makeVar(3, 0, v / 2);
    w.direction = 1;
    for (int i = 0; i < v; ++i) w.value.append(char(i * 7));
    driver->buildRecordWrite(w);
    ASSERT_EQ(driver->requestQueue.size(), 1);
    const QByteArray f = driver->requestQueue.first().frame;
    ASSERT_EQ(f.size(), 22 + v);
    EXPECT_EQ(driver->requestQueue.first().frameLength, 22 + v);
    EXPECT_EQ(uint8_t(f[0]), (22 + v) & 0xFF);
    EXPECT_EQ(f.mid(21, v), w.value);
    unsigned sum = 0;
    for (int i = 0; i < f.size() - 1; ++i) sum += uint8_t(f[i]);
    EXPECT_EQ(uint8_t(f[f.size() - 1]), sum & 0xFF);
}

INSTANTIATE_TEST_SUITE_P(ValueBytes, RecordFramesLength, ::testing::Values(233, 234, 240),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return "bytes" + std::to_string(row.param);
                         });

// A write and whether the last reply failed, on a fresh driver.
struct ImageWriteCase {
    int32_t area;
    const char* value;
    int expected;
};

const ImageWriteCase kImageWriteCases[] = {
    {0, "01", 1},
    {1, "01", 1},
    {2, "01", 1},
    {3, "34 12", 0x1234},
};

void PrintTo(const ImageWriteCase& c, std::ostream* os) { *os << "area " << c.area; }

class RecordFramesImageWrite
    : public RecordFrames,
      public ::testing::WithParamInterface<std::tuple<ImageWriteCase, bool>> {};

TEST_P(RecordFramesImageWrite, WriteUpdatesTheImageWhateverTheLastReply) {
    const ImageWriteCase& c = std::get<0>(GetParam());
    driver->commError = std::get<1>(GetParam());
    PlcVar w = nt_test::makeVar(c.area, 21, 1);
    w.direction = 1;
    w.value = QByteArray::fromHex(c.value);
    driver->buildRecordWrite(w);
    EXPECT_EQ(driver->requestQueue.size(), 1);
    const int image = c.area == 3 ? flatWord(*driver, 21) : flatBit(*driver, c.area, 21);
    EXPECT_EQ(image, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Areas, RecordFramesImageWrite,
                         ::testing::Combine(::testing::ValuesIn(kImageWriteCases),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<ImageWriteCase, bool>>& row) {
                             return "area" + std::to_string(std::get<0>(row.param).area) +
                                    (std::get<1>(row.param) ? "_after_failed_reply"
                                                            : "_after_good_reply");
                         });

TEST_F(RecordFrames, ReadLeavesTheImageAlone) {
    PlcVar r = nt_test::makeVar(3, 21, 1);
    r.value = bytes({0x34, 0x12});  // a read's value bytes are not sent and not applied
    driver->buildRecordRead(r);
    ASSERT_EQ(driver->requestQueue.size(), 1);
    EXPECT_EQ(driver->requestQueue.first().frameLength, 22);
    EXPECT_EQ(flatWord(*driver, 21), 0);
}

}  // namespace
