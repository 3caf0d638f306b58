// SPDX-License-Identifier: MIT
// Which received bytes are the reply to the request just sent: replies, strays and echoes.
#include "line/frame_timing.h"
#include "line/reply_match.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

using host::EchoState;
using host::Match;
using host::MatchKind;
using host::ReplyCollector;
using host::ReplyEnd;
using host::ReplyShape;

namespace {

QByteArray crc(const char* hexText) {
    QByteArray b = QByteArray::fromHex(hexText);
    const quint16 c = host::modbusCrc(b.constData(), b.size());
    b.append(char(c & 0xFF));
    b.append(char(c >> 8));
    return b;
}

ReplyShape rtu(const QByteArray& request, int expectedLength) {
    ReplyShape s;
    s.request = request;
    s.expectedLength = expectedLength;
    return s;
}

// Requests as the driver builds them, and their replies.
const QByteArray kReadWords =
    crc("01047595"
        "0002");  // area 3 word 0, 2 words
const QByteArray kReadWordsReply =
    crc("010404"
        "03F2"
        "03F3");
const QByteArray kReadOther =
    crc("01047609"
        "0001");  // word 116, 1 word
const QByteArray kReadOtherReply =
    crc("010402"
        "0464");
const QByteArray kRead24 =
    crc("01010001"
        "0018");  // 24 coils: 3 bytes, 8-byte reply
const QByteArray kRead24Reply =
    crc("010103"
        "0A0B0C");
const QByteArray kWriteOne =
    crc("01069CA5"
        "1234");  // its reply is itself
const QByteArray kWriteMany =
    crc("01109CAF"
        "0002"
        "04"
        "12345678");
const QByteArray kWriteManyReply =
    crc("01109CAF"
        "0002");

struct Case {
    const char* name;
    ReplyShape shape;
    QByteArray received;
    EchoState echo;
    bool lineQuiet;
    MatchKind kind;
    int length;
};

class ReplyMatchTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReplyMatchTable, Decides) {
    const Case& c = GetParam();
    const Match m = host::matchReply(c.shape, c.received, c.echo, false, c.lineQuiet);
    EXPECT_EQ(int(m.kind), int(c.kind));
    EXPECT_EQ(m.length, c.length);
}

ReplyShape record(const QByteArray& request, int expectedLength) {
    ReplyShape s = rtu(request, expectedLength);
    s.recordFrames = true;
    return s;
}
// Record frames: a read of area 3, station 1, word 100, 10 words; a write of one coil, station 2.
const QByteArray kRecordRead = QByteArray::fromHex("1600000001000300000064000A000000000000000088");
const QByteArray kRecordWrite = QByteArray::fromHex(
    "17000100020001000000110001000000000000000001"
    "2E");

const Case kCases[] = {
    {"whole reply", rtu(kReadWords, 9), kReadWordsReply, EchoState::Unknown, false,
     MatchKind::Reply, 9},
    {"reply with more behind it", rtu(kReadWords, 9), kReadWordsReply + "\x01", EchoState::NoEcho,
     false, MatchKind::Reply, 9},
    {"start of the reply", rtu(kReadWords, 9), kReadWordsReply.left(4), EchoState::NoEcho, false,
     MatchKind::Incomplete, 0},
    {"damaged reply: the driver judges it", rtu(kReadWords, 9),
     kReadWordsReply.left(8) + QByteArray(1, char(~kReadWordsReply[8])), EchoState::NoEcho, false,
     MatchKind::Reply, 9},
    {"exception", rtu(kReadWords, 9), crc("018402"), EchoState::NoEcho, false, MatchKind::Reply, 5},
    {"exception of another function", rtu(kReadWords, 9), crc("018302"), EchoState::NoEcho, false,
     MatchKind::Stray, 5},
    {"late reply of another length goes whole", rtu(kReadWords, 9),
     kReadOtherReply + kReadWordsReply, EchoState::NoEcho, false, MatchKind::Stray, 7},
    {"another station", rtu(kReadWords, 9),
     crc("020404"
         "03F2"
         "03F3"),
     EchoState::NoEcho, false, MatchKind::Stray, 9},
    {"noise byte", rtu(kReadWords, 9), QByteArray::fromHex("FF") + kReadWordsReply,
     EchoState::NoEcho, false, MatchKind::Stray, 1},
    // The shortest frame a stray is dropped whole as: two bytes and their CRC.
    {"4-byte stray closed by its CRC", rtu(kReadWords, 9), crc("0283") + kReadWordsReply,
     EchoState::NoEcho, false, MatchKind::Stray, 4},
    {"right station and function, wrong byte count", rtu(kReadWords, 9),
     QByteArray::fromHex("010402"), EchoState::NoEcho, false, MatchKind::Stray, 1},
    {"late write reply while a read waits", rtu(kReadWords, 9), kWriteManyReply, EchoState::NoEcho,
     false, MatchKind::Stray, 8},
    {"write reply repeating another quantity", rtu(kWriteMany, 8),
     crc("01109CAF"
         "0003"),
     EchoState::NoEcho, false, MatchKind::Stray, 8},
    {"write reply", rtu(kWriteMany, 8), kWriteManyReply, EchoState::Unknown, false,
     MatchKind::Reply, 8},
    // Echoes of a read: the request's bytes first, whether or not the adapter was said to echo.
    {"echo of a read", rtu(kReadWords, 9), kReadWords + kReadWordsReply.left(3), EchoState::Unknown,
     false, MatchKind::Echo, 8},
    {"echo when said to echo", rtu(kReadWords, 9), kReadWords, EchoState::Echoes, false,
     MatchKind::Echo, 8},
    {"part of an echo waits", rtu(kReadWords, 9), kReadWords.left(5), EchoState::Unknown, false,
     MatchKind::Incomplete, 0},
    {"echo of a 24-bit read has the reply's length", rtu(kRead24, 8), kRead24, EchoState::Unknown,
     false, MatchKind::Echo, 8},
    {"echo on a line known not to echo is a stray", rtu(kRead24, 8), kRead24, EchoState::NoEcho,
     false, MatchKind::Stray, 8},
    {"24-bit read reply", rtu(kRead24, 8), kRead24Reply, EchoState::Unknown, false,
     MatchKind::Reply, 8},
    // A single write's reply is its request: the adapter's known habit, else the line decides.
    {"single write, adapter not known, line busy", rtu(kWriteOne, 8), kWriteOne, EchoState::Unknown,
     false, MatchKind::Incomplete, 0},
    {"single write, adapter not known, line quiet", rtu(kWriteOne, 8), kWriteOne,
     EchoState::Unknown, true, MatchKind::Reply, 8},
    {"single write, more bytes behind", rtu(kWriteOne, 8), kWriteOne + kWriteOne.left(2),
     EchoState::Unknown, false, MatchKind::Echo, 8},
    {"single write, adapter echoes", rtu(kWriteOne, 8), kWriteOne, EchoState::Echoes, false,
     MatchKind::Echo, 8},
    {"single write, adapter does not echo", rtu(kWriteOne, 8), kWriteOne, EchoState::NoEcho, false,
     MatchKind::Reply, 8},
    // Record frames: the station is in the record, the read's byte count is known.
    {"record read reply", record(kRecordRead, 25),
     crc("010414"
         "0001000200030004000500060007000800090010"),
     EchoState::NoEcho, false, MatchKind::Reply, 25},
    {"record read, another byte count", record(kRecordRead, 25),
     crc("010402"
         "0001"),
     EchoState::NoEcho, false, MatchKind::Stray, 7},
    {"record read echo", record(kRecordRead, 25), kRecordRead, EchoState::Unknown, false,
     MatchKind::Echo, 22},
    {"record write reply", record(kRecordWrite, 8), crc("02050011FF00"), EchoState::NoEcho, false,
     MatchKind::Reply, 8},
    {"record write, another station", record(kRecordWrite, 8), crc("01050011FF00"),
     EchoState::NoEcho, false, MatchKind::Stray, 8},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReplyMatchTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n + "_" + std::to_string(info.index);
                         });

ReplyCollector::Timing timing() {
    ReplyCollector::Timing t;
    t.timeoutUs = 100000;
    t.silenceUs = 2000;
    t.capUs = 100000;
    return t;
}

}  // namespace

// A reply that came after its time-out arrives while the next request waits: it is dropped, and
// the wait goes on for the real reply, although both have the same length.
TEST(HostReplyMatch, ALateReplyIsDroppedAndTheWaitGoesOn) {
    ReplyCollector c(rtu(kReadWords, 9), EchoState::NoEcho, 0, timing());
    c.feed(kReadOtherReply.left(3), 1000);
    c.feed(kReadOtherReply.mid(3), 1500);
    EXPECT_EQ(c.check(4000), ReplyEnd::Pending);
    c.feed(kReadWordsReply, 20000);
    EXPECT_EQ(c.check(20000), ReplyEnd::Complete);
    EXPECT_EQ(c.reply(), kReadWordsReply);
    EXPECT_EQ(c.strays(), kReadOtherReply);
    EXPECT_EQ(c.strayRuns(), 1);
}

// An echoing adapter and no word about it: a 24-bit read's echo has the reply's length and a
// valid CRC, yet it is never handed on as the reply.
TEST(HostReplyMatch, AnEchoWithTheRepliesLengthIsNeverTheReply) {
    ReplyCollector c(rtu(kRead24, 8), EchoState::Unknown, 0, timing());
    c.feed(kRead24, 1000);
    EXPECT_EQ(c.check(50000), ReplyEnd::Pending);
    c.feed(kRead24Reply, 60000);
    EXPECT_EQ(c.check(60000), ReplyEnd::Complete);
    EXPECT_EQ(c.reply(), kRead24Reply);
    EXPECT_EQ(c.echoBytes(), 8);
    EXPECT_EQ(c.echoSeen(), EchoState::Echoes);

    ReplyCollector alone(rtu(kRead24, 8), EchoState::Unknown, 0, timing());
    alone.feed(kRead24, 1000);
    EXPECT_EQ(alone.check(100000), ReplyEnd::Timeout);
    EXPECT_TRUE(alone.reply().isEmpty());
}

// A single write on a line whose habit is not known yet: the silence after the bytes makes them
// the reply; the same bytes twice make the first the echo.
TEST(HostReplyMatch, ASingleWritesReplyAndItsEchoAreToldApartByTheLine) {
    ReplyCollector quiet(rtu(kWriteOne, 8), EchoState::Unknown, 0, timing());
    quiet.feed(kWriteOne, 1000);
    EXPECT_EQ(quiet.check(2999), ReplyEnd::Pending);
    EXPECT_EQ(quiet.check(3000), ReplyEnd::Complete);
    EXPECT_EQ(quiet.reply(), kWriteOne);
    EXPECT_EQ(quiet.echoBytes(), 0);

    ReplyCollector twice(rtu(kWriteOne, 8), EchoState::Unknown, 0, timing());
    twice.feed(kWriteOne, 1000);
    twice.feed(kWriteOne, 2000);
    EXPECT_EQ(twice.check(2000), ReplyEnd::Complete);
    EXPECT_EQ(twice.echoBytes(), 8);
    EXPECT_EQ(twice.reply(), kWriteOne);

    // Echo known: the echo alone is no confirmation.
    ReplyCollector echoed(rtu(kWriteOne, 8), EchoState::Echoes, 0, timing());
    echoed.feed(kWriteOne, 1000);
    EXPECT_EQ(echoed.check(100000), ReplyEnd::Timeout);
    EXPECT_TRUE(echoed.reply().isEmpty());
}

// Noise whose CRC's low byte is the reply's first byte, its high byte not: it is no frame, so it is
// dropped a byte at a time and the reply behind it is found whole, not cut at its start.
TEST(HostReplyMatch, AStrayIsOneFrameOnlyWhenBothCrcBytesFit) {
    const QByteArray noise = QByteArray::fromHex("0204");
    const quint16 c = host::modbusCrc(noise.constData(), noise.size());
    ASSERT_EQ(c & 0xFF, quint8(kReadWordsReply[0]));
    ASSERT_NE(c >> 8, quint8(kReadWordsReply[1]));
    ReplyCollector col(rtu(kReadWords, 9), EchoState::NoEcho, 0, timing());
    col.feed(noise + kReadWordsReply, 1000);
    EXPECT_EQ(col.check(1000), ReplyEnd::Complete);
    EXPECT_EQ(col.reply(), kReadWordsReply);
    EXPECT_EQ(col.strays(), noise);
    EXPECT_EQ(col.strayRuns(), 1);
}

// What came behind a whole reply in its exchange: another whole, intact reply of the request's
// shape that differs from it means that one of the two is a copy.
TEST(HostReplyMatch, AnotherReplyBehindTheReplyIsOneOfItsShapeThatDiffers) {
    const QByteArray other =
        crc("0104040009"
            "0008");
    QByteArray damaged = other;
    damaged[8] = char(~damaged[8]);
    struct Behind {
        const char* name;
        QByteArray after;
        bool another;
    };
    const Behind cases[] = {
        {"nothing", QByteArray(), false},
        {"a different reply", other, true},
        {"noise, then a different reply", QByteArray::fromHex("FF") + other, true},
        {"an exception of the function", crc("018406"), true},
        {"the same reply again", kReadWordsReply, false},
        {"a different reply, damaged", damaged, false},
        {"the start of a different reply", other.left(6), false},
        {"a reply of another byte count", kReadOtherReply, false},
    };
    for (const Behind& b : cases)
        EXPECT_EQ(host::anotherReply(rtu(kReadWords, 9), kReadWordsReply, b.after), b.another)
            << b.name;
    // A write reply repeats the request's address and value: a write's reply to another value is
    // no reply to this one.
    EXPECT_FALSE(host::anotherReply(rtu(kWriteOne, 8), kWriteOne,
                                    crc("01069CA5"
                                        "1235")));
}
