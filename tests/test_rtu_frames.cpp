// Modbus RTU request frames: bytes on the wire, the reply each request expects, the PLC address
// map, fields that wrap, and the image update that goes with a write.
#include "protocol/rtu_frames.h"
#include "support/driver_fixture.h"
#include "support/rtu_frame_cases.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

// The driver queues what the builders make.
class RtuFrames : public DriverFixture {};

TEST_F(RtuFrames, TheDriverQueuesTheBuiltRequest) {
    for (const nt_test::RtuFrameCase& c : nt_test::kRtuFrameCases) {
        SCOPED_TRACE(c.name);
        SetUp();  // fresh driver per case
        PlcVar v = makeVar(c.area, c.address, c.count, c.station);
        v.direction = c.write ? 1 : 0;
        v.value = QByteArray::fromHex(c.value);
        if (c.write)
            driver->buildWriteRequest(v);
        else
            driver->buildReadRequest(v);
        ASSERT_EQ(driver->requestQueue.size(), 1);
        EXPECT_EQ(driver->requestQueue.first().frame,
                  (c.write ? rtuWriteRequest(v) : rtuReadRequest(v))->frame);
    }
}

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

TEST_F(RtuFrames, BuildingResetsTheReplyCounters) {
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        info.repliesNeeded = 7;
        info.repliesDone = 3;
        PlcVar v = makeVar(3, 0, 1);
        v.direction = write ? 1 : 0;
        v.value = bytes({0, 0});
        if (write)
            driver->buildWriteRequest(v);
        else
            driver->buildReadRequest(v);
        EXPECT_EQ(info.repliesNeeded, 1);
        EXPECT_EQ(info.repliesDone, 0);
    }
}

TEST_F(RtuFrames, AreasWithoutAFrameQueueNothing) {
    struct {
        bool write;
        int32_t area;
    } cases[] = {
        {true, 0}, {true, 4}, {true, -1}, {false, 4}, {false, 7}, {false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.write ? "write" : "read") << " area " << c.area);
        SetUp();
        PlcVar v = makeVar(c.area, 0, 1);
        v.direction = c.write ? 1 : 0;
        v.value = bytes({1, 0});
        if (c.write)
            driver->buildWriteRequest(v);
        else
            driver->buildReadRequest(v);
        EXPECT_TRUE(driver->requestQueue.isEmpty());
    }
}

TEST_F(RtuFrames, WriteReachesTheImageOnlyWhileTheLastReplyWasGood) {
    struct {
        int32_t area, address, count;
        const char* value;
        bool queued;
    } cases[] = {
        {0, 13, 1, "01", false},  // area 0: no frame, image still updated
        {1, 13, 1, "01", true},
        {2, 13, 1, "01", true},
        {3, 13, 1, "34 12", true},
    };
    for (const auto& c : cases) {
        for (bool commError : {false, true}) {
            SCOPED_TRACE(testing::Message() << "area " << c.area << " commError " << commError);
            SetUp();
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
    }
}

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
