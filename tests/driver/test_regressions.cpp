// SPDX-License-Identifier: MIT
// Bad input from the host and the line, end to end: each case is an input a host or a noisy line
// can produce and that once needed (or could need) a defined answer. The cases run the whole
// polling loop against the in-process fake PLC where the answer shows only there.
#include "support/driver_fixture.h"
#include "support/fake_plc.h"

#include "protocol/checksums.h"

#include <climits>
#include <ostream>
#include <string>
#include <vector>

using nt_test::DriverFixture;
using nt_test::makeVar;
using nt_test::makeVarText;

namespace {

PlcVarDef def(int area, const char* text, int32_t count, int station = 1) {
    PlcVarDef d{};
    d.area = uint8_t(area);
    d.station = uint8_t(station);
    d.addressText = QString::fromLatin1(text);
    d.count = count;
    return d;
}

QByteArray withCrc(QByteArray content) {
    const uint16_t crc =
        crc16Span(reinterpret_cast<const uint8_t*>(content.constData()), size_t(content.size()));
    content.append(char(crc & 0xFF));
    content.append(char(crc >> 8));
    return content;
}

struct Block {
    int32_t address, count;
    bool operator==(const Block& o) const { return address == o.address && count == o.count; }
};

std::vector<Block> blocksOf(const NorvadTessal& d) {
    std::vector<Block> out;
    for (const PlcVar& v : d.cyclicReadList) out.push_back({v.address, v.count});
    return out;
}

}  // namespace

// maxBlockLength 0 or negative is taken as 1 by every operation that cuts by it, so no division by
// zero and no zero-length pieces: one word per piece, block and write. One fresh driver per value.
class BlockLengthBelowOne : public DriverFixture, public ::testing::WithParamInterface<int32_t> {};

TEST_P(BlockLengthBelowOne, CutsIntoSingleUnits) {
    info.maxBlockLength = GetParam();
    info.writeMode = 2;

    PlcVar once = makeVarText(3, "200", 3);
    EXPECT_EQ(driver->AddListOnceReadVar(&once, 0), 3);
    const QList<PlcVarDef> defs{def(3, "200", 3), def(1, "0.0", 12)};
    driver->ReCreatReadVarList(&defs);
    EXPECT_EQ(blocksOf(*driver),
              (std::vector<Block>{{0, 1}, {8, 1}, {100, 1}, {101, 1}, {102, 1}}));
    const QByteArray values(6, '\x11');
    EXPECT_EQ(driver->SetRegisterData(nullptr, 3, &once.addressText, 1, &values, 3, 0, 0), 3);
    for (const PlcVar& w : driver->writeList) EXPECT_EQ(w.count, 1);

    // The whole loop still runs: every one-word request is answered and stored.
    fakeplc::FakePlc plc;
    for (int i = 0; i < 4; ++i) plc.setWord(1, 100 + i, uint16_t(0xA000 + i));
    ASSERT_GT(fakeplc::runPass(*driver, plc), 0);
    ASSERT_GT(fakeplc::runPass(*driver, plc), 0);
    EXPECT_EQ(nt_test::flatWord(*driver, 100), 0x1111);  // written, then read back
    EXPECT_EQ(nt_test::flatWord(*driver, 102), 0x1111);
}

INSTANTIATE_TEST_SUITE_P(Values, BlockLengthBelowOne, ::testing::Values(0, -1, INT32_MIN),
                         [](const ::testing::TestParamInfo<int32_t>& row) {
                             return row.param == 0           ? std::string("zero")
                                    : row.param == INT32_MIN ? std::string("int32_min")
                                                             : "minus" + std::to_string(-row.param);
                         });

// Definitions with a count below 1 make no block; a count beyond an area's address space is cut
// to it, so a host's stray INT32_MAX costs one pass over the area, not 2^31 elements.
TEST_F(DriverFixture, RebuildCountsBelowOneAndBeyondTheArea) {
    info.maxBlockLength = 125;
    const QList<PlcVarDef> none{def(3, "0", 0), def(3, "10", -5), def(1, "0.0", INT32_MIN)};
    driver->ReCreatReadVarList(&none);
    EXPECT_TRUE(driver->cyclicReadList.isEmpty());

    const QList<PlcVarDef> huge{def(3, "131060", INT32_MAX), def(0, "8190.0", INT32_MAX)};
    driver->ReCreatReadVarList(&huge);
    int64_t words = 0, bytes = 0;
    for (const PlcVar& b : driver->cyclicReadList) {
        EXPECT_LE(b.count, 126);
        (b.area == 3 ? words : bytes) += b.count;
    }
    EXPECT_EQ(words, 65536);  // from word 65530 on: the last 6 words and 65530 beyond the area
    EXPECT_EQ(bytes, 8193);

    // Polling it is bounded and lands the words that exist; nothing is written beyond the area.
    fakeplc::FakePlc plc;
    for (int w = 65530; w < 65536; ++w) plc.setWord(1, w, uint16_t(w));
    plc.setDiscreteInput(1, uint16_t(10001 + 65520 + 3), true);  // bit 8190.3 of area 0
    ASSERT_GT(fakeplc::runPass(*driver, plc, 2000), 0);
    for (int w = 65530; w < 65536; ++w) EXPECT_EQ(nt_test::flatWord(*driver, w), w);
    EXPECT_EQ(nt_test::flatBit(*driver, 0, 65523), 1);
}

// Lengths the host hands to DataCom that disagree with the buffer or the request: negative,
// larger than the buffer, null buffer. Each is a failed reply with its own code, never a read
// outside the buffer; with retryLimit 0 the first failure gives the request up.
namespace {

const QByteArray kGoodReply =
    withCrc(nt_test::bytes({1, 4, 4, 0x12, 0x34, 0x56, 0x78}));  // 9 bytes

struct LengthCase {
    const char* name;
    int32_t replyLength;  // as the request expects it (-1: any length)
    bool nullBuffer;
    QByteArray buffer;
    int32_t length;
    int32_t expected;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

const LengthCase kLengthCases[] = {
    {"negative_length", 9, false, kGoodReply, -1, 71},
    {"negative_length_any_length_accepted", -1, false, kGoodReply, -9, 11},
    {"length_beyond_the_buffer_any_length_accepted", -1, false, kGoodReply, 1000, 11},
    {"length_beyond_the_buffer", 9, false, kGoodReply.left(5), 9, 11},
    {"null_buffer_with_the_expected_length", 9, true, QByteArray(), 9, 11},
    {"null_buffer_nothing_received", 9, true, QByteArray(), 0, 41},
    {"null_buffer_any_length_accepted", -1, true, QByteArray(), 0, 41},
    {"good_reply_any_length_accepted", -1, false, kGoodReply, 9, 1},
};

class DataComLength : public DriverFixture, public ::testing::WithParamInterface<LengthCase> {};

}  // namespace

TEST_P(DataComLength, DisagreeingWithTheBufferFailsWithItsOwnCode) {
    const LengthCase& c = GetParam();
    info.retryLimit = 0;
    const PlcVar read = makeVar(3, 100, 2);
    driver->AddListReadVar(&read);
    PendingRequest* req = driver->ComCommunication();
    ASSERT_NE(req, nullptr);
    req->replyLength = c.replyLength;
    const PlcVar* r = driver->DataCom(c.nullBuffer ? nullptr : &c.buffer, c.length);
    EXPECT_EQ(r->resultCode, c.expected);
    EXPECT_TRUE(driver->requestQueue.isEmpty());
    EXPECT_EQ(nt_test::flatWord(*driver, 100), c.expected == 1 ? 0x1234 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, DataComLength, ::testing::ValuesIn(kLengthCases),
                         [](const ::testing::TestParamInfo<LengthCase>& row) {
                             return std::string(row.param.name);
                         });

// Records with counts no request can carry: the frames stay bounded (the quantity field holds at
// most 65535 registers), the expected reply length wraps like the 32-bit field so the PLC's answer
// fails by its length, and the write lands only where it has value bytes. Either frame variant,
// on a fresh driver.
class HugeCountRecords : public DriverFixture, public ::testing::WithParamInterface<int32_t> {};

TEST_P(HugeCountRecords, GiveBoundedFrames) {
    info.frameVariant = GetParam();
    info.retryLimit = 0;
    PlcVar write = makeVar(3, 65000, INT32_MAX);
    write.direction = 1;
    write.value = QByteArray(4, '\x7F');
    driver->AddListWriteVar(&write, 1);
    const PlcVar bits = makeVar(1, 65536, INT32_MAX), words = makeVar(3, 65535, INT32_MAX);
    driver->AddListReadVar(&bits);
    driver->AddListReadVar(&words);

    fakeplc::FakePlc plc;
    for (int32_t expected : {1, 71, 71}) {
        PendingRequest* req = driver->ComCommunication();
        ASSERT_NE(req, nullptr);
        EXPECT_LE(req->frame.size(), 2 * 65535 + 9);
        const QByteArray reply = plc.answer(req->frame);
        EXPECT_EQ(driver->DataCom(&reply, reply.size())->resultCode, expected);
        EXPECT_TRUE(driver->requestQueue.isEmpty());
    }
    EXPECT_EQ(plc.word(1, 65000), 0x7F7F);
    EXPECT_EQ(nt_test::flatWord(*driver, 65000), 0x7F7F);
    EXPECT_EQ(nt_test::flatWord(*driver, 65001), 0x7F7F);
    EXPECT_EQ(nt_test::flatWord(*driver, 65002), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, HugeCountRecords, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int32_t>& row) {
                             return std::string(row.param == 0 ? "rtu" : "record");
                         });

// ComInfo counters the host owns and may leave at any value: a failure on a retryCount that
// cannot grow further gives the request up instead of overflowing into a retry, and a good reply
// on a repliesDone at the end of its range completes the request (the counter stays at its
// maximum instead of wrapping to a negative count that would ask for 2^31 more replies).
TEST_F(DriverFixture, HostCountersAtTheEndOfTheirRange) {
    const PlcVar read = makeVar(3, 0, 1);
    driver->AddListReadVar(&read);
    ASSERT_NE(driver->ComCommunication(), nullptr);
    info.retryCount = INT32_MAX;
    EXPECT_EQ(driver->DataCom(nullptr, 0)->resultCode, 41);
    EXPECT_EQ(info.retryCount, 0);
    EXPECT_TRUE(driver->requestQueue.isEmpty());

    fakeplc::FakePlc plc;
    PendingRequest* req = driver->ComCommunication();
    ASSERT_NE(req, nullptr);
    info.repliesDone = INT32_MAX;
    const QByteArray reply = plc.answer(req->frame);
    EXPECT_EQ(driver->DataCom(&reply, reply.size())->resultCode, 1);
    EXPECT_EQ(info.repliesDone, INT32_MAX);
    EXPECT_EQ(driver->cycleCounter, 1);  // the request was complete: the pass counted it
}
