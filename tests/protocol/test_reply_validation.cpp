// SPDX-License-Identifier: MIT
// Reply validation: a reply is judged by its length, its CRC-16 and the direction of the request
// it answers; 0 invalid, 1 data reply to a read, 2 acknowledgement.
#include "protocol/reply_check.h"
#include "support/driver_fixture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using nt_test::DriverFixture;

namespace {

struct ValidationCase {
    const char* name;
    int32_t station, direction;
    const char* reply;  // hex, the bytes the host holds
    int32_t length;     // the count the host passes
    int32_t expected;
};

void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

const ValidationCase kCases[] = {
    {"read_reply", 1, 0, "01 04 02 12 34 B4 47", 7, 1},
    {"write_echo", 1, 1, "01 05 00 01 FF 00 DD FA", 8, 2},
    {"unknown_direction", 1, 2, "01 04 02 12 34 B4 47", 7, 0},
    {"negative_direction", 1, -1, "01 04 02 12 34 B4 47", 7, 0},
    {"broadcast_no_reply_read", 0, 0, "", 0, 2},
    {"broadcast_no_reply_write", 0, 1, "", 0, 2},
    {"broadcast_no_reply_before_direction", 0, 7, "", 0, 2},
    {"broadcast_with_bytes_is_checked", 0, 0, "01 04 02 12 34 B4 47", 7, 1},
    {"broadcast_with_bad_bytes", 0, 1, "01 04 02 12 34 B4 48", 7, 0},
    {"no_reply_from_station", 1, 0, "", 0, 0},
    {"one_byte", 1, 0, "FF", 1, 0},
    {"negative_length", 1, 0, "01 04 02 12 34 B4 47", -1, 0},
    {"crc_of_nothing", 1, 0, "FF FF", 2, 1},
    {"crc_of_nothing_write", 1, 1, "FF FF", 2, 2},
    {"bit_flipped", 1, 0, "01 04 02 12 35 B4 47", 7, 0},
    {"crc_high_byte_wrong", 1, 0, "01 04 02 12 34 B4 46", 7, 0},
    {"crc_bytes_swapped", 1, 0, "01 04 02 12 34 47 B4", 7, 0},
    {"bytes_beyond_length_ignored", 1, 0, "01 04 02 12 34 B4 47 99 98", 7, 1},
    {"crc_must_sit_at_length", 1, 0, "01 04 02 12 34 B4 47", 6, 0},
    {"buffer_one_byte_short", 1, 0, "01 04 02 12 34 B4", 7, 0},
    {"length_beyond_buffer", 1, 0, "01 04 02 12 34 B4 47", 1000, 0},
    {"other_station_and_function_accepted", 1, 0, "09 83 02 41 33", 5, 1},
    {"nine_byte_reply", 1, 0, "01 04 04 00 01 00 02 2B 85", 9, 1},
};

// The check itself, a function of the request and the received bytes: one row per case.
class ReplyCheckTable : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ReplyCheckTable, JudgesLengthCheckValueAndDirection) {
    const ValidationCase& c = GetParam();
    PendingRequest req{};
    req.var = nt_test::makeVar(3, 0, 1, c.station);
    req.var.direction = c.direction;
    const QByteArray reply = QByteArray::fromHex(c.reply);
    EXPECT_EQ(checkReply(req, reply, c.length), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyCheckTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ValidationCase>& row) {
                             return std::string(row.param.name);
                         });

// The driver judges the first request of its queue, and changes nothing doing so.
class ReplyValidation : public DriverFixture {};

TEST_F(ReplyValidation, JudgesTheFirstRequestOfTheQueue) {
    PendingRequest read{}, write{};
    read.var = nt_test::makeVar(3, 0, 1, 1);
    write.var = nt_test::makeVar(3, 0, 1, 1);
    write.var.direction = 1;
    driver->requestQueue.append(write);
    driver->requestQueue.append(read);
    const QByteArray reply = QByteArray::fromHex("01 04 02 12 34 B4 47");
    EXPECT_EQ(driver->validateReply(reply, reply.size()), 2);
    EXPECT_EQ(driver->requestQueue.size(), 2);
}

}  // namespace
