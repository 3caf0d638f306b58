// SPDX-License-Identifier: MIT
// Modbus RTU request frames: bytes on the wire, the reply each request expects, the PLC address
// map, fields that wrap, and the image update that goes with a write.
#include "protocol/rtu_frames.h"
#include "support/driver_fixture.h"
#include "support/rtu_frame_cases.h"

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
using nt_test::makeVar;

namespace {

// The frames as values: the builders are functions of the variable alone, one row per case.
class RtuFrameTable : public ::testing::TestWithParam<nt_test::RtuFrameCase> {};

TEST_P(RtuFrameTable, FrameAndItsExpectedReply) {
    const nt_test::RtuFrameCase& c = GetParam();
    PlcVar v = makeVar(c.area, c.address, c.count, c.station);
    v.direction = c.write ? 1 : 0;
    v.value = QByteArray::fromHex(c.value);
    const std::optional<PendingRequest> r = c.write ? rtuWriteRequest(v) : rtuReadRequest(v);
    ASSERT_TRUE(r.has_value());
    expectRequest(*r, c.frame, c.replyLength, c.payloadOffset, c.payloadLength);
    EXPECT_EQ(r->var.value, v.value);  // the request carries a copy of the variable
}

INSTANTIATE_TEST_SUITE_P(Cases, RtuFrameTable, ::testing::ValuesIn(nt_test::kRtuFrameCases),
                         [](const ::testing::TestParamInfo<nt_test::RtuFrameCase>& row) {
                             return std::string(row.param.name);
                         });

// The driver queues what the builders make: one fresh driver per row of the frame table.
class RtuFrames : public DriverFixture {
protected:
    // Builds through the driver, as the scheduler does.
    void build(const PlcVar& v, bool write) {
        if (write)
            driver->buildWriteRequest(v);
        else
            driver->buildReadRequest(v);
    }
};

class RtuFramesQueued : public RtuFrames,
                        public ::testing::WithParamInterface<nt_test::RtuFrameCase> {};

TEST_P(RtuFramesQueued, TheDriverQueuesTheBuiltRequest) {
    const nt_test::RtuFrameCase& c = GetParam();
    PlcVar v = makeVar(c.area, c.address, c.count, c.station);
    v.direction = c.write ? 1 : 0;
    v.value = QByteArray::fromHex(c.value);
    build(v, c.write);
    ASSERT_EQ(driver->requestQueue.size(), 1);
    EXPECT_EQ(driver->requestQueue.first().frame,
              (c.write ? rtuWriteRequest(v) : rtuReadRequest(v))->frame);
}

INSTANTIATE_TEST_SUITE_P(Cases, RtuFramesQueued, ::testing::ValuesIn(nt_test::kRtuFrameCases),
                         [](const ::testing::TestParamInfo<nt_test::RtuFrameCase>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(RtuFrames, RegisterWriteByteCountKeepsItsLowBits) {
    // 130 registers: 260 data bytes, the byte-count byte carries 260 mod 256.
    PlcVar v = makeVar(3, 0, 130);
    v.direction = 1;
    for (int i = 0; i < 130; ++i) {
        v.value.append(char(i));         // low byte
        v.value.append(char(0x80 | i));  // high byte
    }
    driver->buildWriteRequest(v);
    ASSERT_EQ(driver->requestQueue.size(), 1);
    const QByteArray f = driver->requestQueue.first().frame;
    ASSERT_EQ(f.size(), 2 * 130 + 9);
    EXPECT_EQ(uint8_t(f[4]), 0x00);
    EXPECT_EQ(uint8_t(f[5]), 130);
    EXPECT_EQ(uint8_t(f[6]), 260 & 0xFF);
    // Register 129 high byte first.
    EXPECT_EQ(uint8_t(f[7 + 2 * 129]), 0x80 | 129);
    EXPECT_EQ(uint8_t(f[8 + 2 * 129]), 129);
    EXPECT_EQ(driver->requestQueue.first().replyLength, 8);
}

TEST_F(RtuFrames, RequestCarriesAnIndependentCopyOfTheVariable) {
    PlcVar v = makeVar(3, 7, 1, 4);
    v.direction = 1;
    v.hostType = 6;
    v.hostId = 99;
    v.param1 = -1;
    v.param2 = 17;
    v.label = "motor";
    v.addressText = "14";
    v.value = bytes({0x01, 0x02});
    driver->buildWriteRequest(v);
    v.value[0] = 0x7F;
    v.label = "changed";

    ASSERT_EQ(driver->requestQueue.size(), 1);
    const PlcVar& q = driver->requestQueue.first().var;
    EXPECT_EQ(q.hostType, 6);
    EXPECT_EQ(q.hostId, 99);
    EXPECT_EQ(q.direction, 1);
    EXPECT_EQ(q.station, 4);
    EXPECT_EQ(q.address, 7);
    EXPECT_EQ(q.param1, -1);
    EXPECT_EQ(q.param2, 17);
    EXPECT_EQ(q.label, QString("motor"));
    EXPECT_EQ(q.addressText, QString("14"));
    EXPECT_EQ(q.value, bytes({0x01, 0x02}));
}

std::string directionName(bool write) { return write ? "write" : "read"; }

class RtuFramesDirection : public RtuFrames, public ::testing::WithParamInterface<bool> {};

TEST_P(RtuFramesDirection, BuildingResetsTheReplyCounters) {
    const bool write = GetParam();
    info.repliesNeeded = 7;
    info.repliesDone = 3;
    PlcVar v = makeVar(3, 0, 1);
    v.direction = write ? 1 : 0;
    v.value = bytes({0, 0});
    build(v, write);
    EXPECT_EQ(info.repliesNeeded, 1);
    EXPECT_EQ(info.repliesDone, 0);
}

INSTANTIATE_TEST_SUITE_P(Directions, RtuFramesDirection, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return directionName(row.param);
                         });

struct NoFrameCase {
    bool write;
    int32_t area;
};

void PrintTo(const NoFrameCase& c, std::ostream* os) {
    *os << directionName(c.write) << " area " << c.area;
}

class RtuFramesNoFrame : public RtuFrames, public ::testing::WithParamInterface<NoFrameCase> {};

TEST_P(RtuFramesNoFrame, AreasWithoutAFrameQueueNothing) {
    const NoFrameCase& c = GetParam();
    PlcVar v = makeVar(c.area, 0, 1);
    v.direction = c.write ? 1 : 0;
    v.value = bytes({1, 0});
    build(v, c.write);
    EXPECT_TRUE(driver->requestQueue.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Areas, RtuFramesNoFrame,
                         ::testing::Values(NoFrameCase{true, 0}, NoFrameCase{true, 4},
                                           NoFrameCase{true, -1}, NoFrameCase{false, 4},
                                           NoFrameCase{false, 7}, NoFrameCase{false, -1}),
                         [](const ::testing::TestParamInfo<NoFrameCase>& row) {
                             const int32_t area = row.param.area;
                             return directionName(row.param.write) + "_area" +
                                    (area < 0 ? "_minus" + std::to_string(-area)
                                              : std::to_string(area));
                         });

// A write and whether the last reply failed, on a fresh driver.
struct ImageWriteCase {
    int32_t area, address, count;
    const char* value;
    bool queued;
};

const ImageWriteCase kImageWriteCases[] = {
    {0, 13, 1, "01", false},  // area 0: no frame, image still updated
    {1, 13, 1, "01", true},
    {2, 13, 1, "01", true},
    {3, 13, 1, "34 12", true},
};

void PrintTo(const ImageWriteCase& c, std::ostream* os) { *os << "area " << c.area; }

class RtuFramesImageWrite : public RtuFrames,
                            public ::testing::WithParamInterface<std::tuple<ImageWriteCase, bool>> {
};

TEST_P(RtuFramesImageWrite, WriteReachesTheImageOnlyWhileTheLastReplyWasGood) {
    const ImageWriteCase& c = std::get<0>(GetParam());
    const bool commError = std::get<1>(GetParam());
    driver->commError = commError;
    PlcVar v = makeVar(c.area, c.address, c.count);
    v.direction = 1;
    v.value = QByteArray::fromHex(c.value);
    driver->buildWriteRequest(v);

    EXPECT_EQ(driver->requestQueue.size(), c.queued ? 1 : 0);
    const int expected = commError ? 0 : (c.area == 3 ? 0x1234 : 1);
    const int image = c.area == 3 ? flatWord(*driver, 13) : flatBit(*driver, c.area, 13);
    EXPECT_EQ(image, expected);
}

INSTANTIATE_TEST_SUITE_P(Areas, RtuFramesImageWrite,
                         ::testing::Combine(::testing::ValuesIn(kImageWriteCases),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<ImageWriteCase, bool>>& row) {
                             return "area" + std::to_string(std::get<0>(row.param).area) +
                                    (std::get<1>(row.param) ? "_after_failed_reply"
                                                            : "_after_good_reply");
                         });

TEST_F(RtuFrames, WriteIsAppliedInMultiStationLayoutToo) {
    info.multiStation = 1;
    PlcVar v = makeVar(3, 40, 2, 9);
    v.direction = 1;
    v.value = bytes({0x34, 0x12, 0x78, 0x56});
    driver->buildWriteRequest(v);
    EXPECT_EQ(nt_test::blockValue(*driver, 9, 3, 40), bytes({0x34, 0x12}));
    EXPECT_EQ(nt_test::blockValue(*driver, 9, 3, 41), bytes({0x78, 0x56}));
    EXPECT_EQ(flatWord(*driver, 40), 0);
}

}  // namespace
