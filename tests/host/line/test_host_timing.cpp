// SPDX-License-Identifier: MIT
// RTU frame timing and the rules that end a reply, on a simulated clock.
#include "line/frame_timing.h"

#include <gtest/gtest.h>

using host::EchoState;
using host::LineFormat;
using host::ReplyCollector;
using host::ReplyEnd;

namespace {

LineFormat format(int baud, char parity = 'N', int stopBits = 1) {
    LineFormat f;
    f.baud = baud;
    f.parity = parity;
    f.stopBits = stopBits;
    return f;
}

LineFormat sevenBits(int baud) {
    LineFormat f = format(baud);
    f.dataBits = 7;
    return f;
}

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// A read request for 2 registers and its 9-byte reply; an exception reply to it.
const QByteArray kRequest = hex("010475950002");
const QByteArray kReply = hex("010404000100022B85");
const QByteArray kException = hex("018406C302");

host::ReplyShape shape(const QByteArray& request, int expectedLength) {
    host::ReplyShape s;
    s.request = request;
    s.expectedLength = expectedLength;
    return s;
}

ReplyCollector::Timing timing() {
    ReplyCollector::Timing t;
    t.timeoutUs = 300000;
    t.silenceUs = 2000;
    t.capUs = 500000;
    return t;
}

}  // namespace

TEST(HostTiming, CharacterTimesAndInterFrameSilence) {
    struct Case {
        LineFormat f;
        int bits;
        qint64 charUs;
        qint64 silenceUs;
        qint64 interCharUs;
    };
    const Case cases[] = {
        {format(9600), 10, 1042, 3646, 1563},  // 3.5 and 1.5 x 10 bits / 9600
        {format(19200), 10, 521, 1823, 782},
        {format(19200, 'E'), 11, 573, 2006, 860},  // parity adds a bit
        {format(19200, 'N', 2), 11, 573, 2006, 860},
        {format(38400), 10, 261, 1750, 750},  // above 19200: at least 1.75 and 0.75 ms
        {format(115200, 'E', 2), 12, 105, 1750, 750},
        {format(1200), 10, 8334, 29167, 12500},
        // 7 data bits, no parity, 1 stop bit: 9 bits a character; exactly 19200 baud keeps 3.5
        // character times, without the floor that holds above it.
        {sevenBits(19200), 9, 469, 1641, 704},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::bitsPerCharacter(c.f), c.bits) << c.f.baud;
        EXPECT_EQ(host::characterTimeUs(c.f), c.charUs) << c.f.baud;
        EXPECT_EQ(host::defaultSilenceUs(c.f), c.silenceUs) << c.f.baud;
        EXPECT_EQ(host::interCharacterLimitUs(c.f), c.interCharUs) << c.f.baud;
    }
    EXPECT_EQ(host::transmitTimeUs(8, format(19200)), 4167);  // 80 bits
    EXPECT_EQ(host::transmitTimeUs(256, format(9600, 'E')), 293334);
}

// Where the port can only wait in milliseconds, a wait never ends early.
TEST(HostTiming, MillisecondWaitsRoundUp) {
    EXPECT_EQ(host::waitMs(0), 0);
    EXPECT_EQ(host::waitMs(-5), 0);
    EXPECT_EQ(host::waitMs(1), 1);
    EXPECT_EQ(host::waitMs(1750), 2);
    EXPECT_EQ(host::waitMs(2000), 2);
    EXPECT_EQ(host::waitMs(2001), 3);
}

TEST(HostReplyCollector, EndsAtTheExpectedLengthAcrossPieces) {
    ReplyCollector c(shape(kRequest, kReply.size()), EchoState::Unknown, 1000, timing());
    c.feed(kReply.left(3), 2000);
    EXPECT_EQ(c.check(2000), ReplyEnd::Pending);
    // The next piece comes later than a character time but before the silence.
    c.feed(kReply.mid(3, 4), 3500);
    EXPECT_EQ(c.check(3500), ReplyEnd::Pending);
    EXPECT_EQ(c.waitUs(3500), 2000);  // silence counted from the last byte
    c.feed(kReply.mid(7), 5000);
    EXPECT_EQ(c.check(5000), ReplyEnd::Complete);
    EXPECT_EQ(c.reply(), kReply);
    EXPECT_TRUE(c.surplus().isEmpty());
}

TEST(HostReplyCollector, AShortReplyEndsAtTheSilenceNotTheTimeout) {
    ReplyCollector c(shape(kRequest, kReply.size()), EchoState::Unknown, 1000, timing());
    c.feed(kReply.left(5), 4000);
    EXPECT_EQ(c.check(5999), ReplyEnd::Pending);
    EXPECT_EQ(c.waitUs(5999), 1);
    EXPECT_EQ(c.check(6000), ReplyEnd::Silence);
    EXPECT_EQ(c.reply(), kReply.left(5));
    // Once ended, later bytes do not change the reply.
    c.feed(hex("00"), 7000);
    EXPECT_EQ(c.reply(), kReply.left(5));
}

TEST(HostReplyCollector, NoReplyEndsAtTheTimeoutCountedFromTheEndOfTheRequest) {
    ReplyCollector c(shape(kRequest, kReply.size()), EchoState::Unknown, 50000, timing());
    EXPECT_EQ(c.waitUs(0), 350000);
    EXPECT_EQ(c.check(349999), ReplyEnd::Pending);
    EXPECT_EQ(c.check(350000), ReplyEnd::Timeout);
    EXPECT_TRUE(c.reply().isEmpty());
}

TEST(HostReplyCollector, AReplyThatNeverStopsEndsAtTheCap) {
    ReplyCollector c(shape(kRequest, -1), EchoState::Unknown, 0,
                     timing());  // any length: only silence ends it
    // It starts as the reply does (station, function); then it never stops.
    c.feed(hex("0104"), 0);
    qint64 t = 1000;
    for (; t < 2000000; t += 1000) {
        c.feed(hex("55"), t);
        if (c.check(t) != ReplyEnd::Pending) break;
    }
    EXPECT_EQ(c.check(t), ReplyEnd::Timeout);
    EXPECT_EQ(t, 800000);  // time-out + cap after the request
}

TEST(HostReplyCollector, AnyLengthReplyEndsAtSilence) {
    ReplyCollector c(shape(kRequest, -1), EchoState::Unknown, 0, timing());
    c.feed(kReply, 1000);
    EXPECT_EQ(c.check(2999), ReplyEnd::Pending);
    EXPECT_EQ(c.check(3000), ReplyEnd::Silence);
    EXPECT_EQ(c.reply(), kReply);
}

TEST(HostReplyCollector, BytesBeyondTheExpectedLengthAreKeptApart) {
    ReplyCollector c(shape(kRequest, kReply.size()), EchoState::Unknown, 0, timing());
    c.feed(kReply + hex("FFFE"), 1000);
    EXPECT_EQ(c.check(1000), ReplyEnd::Complete);
    EXPECT_EQ(c.reply(), kReply);
    EXPECT_EQ(c.surplus(), hex("FFFE"));
}

TEST(HostReplyCollector, DropsTheLocalEchoEvenWhenItArrivesInPieces) {
    const QByteArray frame = kRequest + hex("7A2D");
    ReplyCollector c(shape(frame, kReply.size()), EchoState::Echoes, 0, timing());
    c.feed(frame.left(5), 100);
    c.feed(frame.mid(5) + kReply.left(2), 200);
    EXPECT_EQ(c.echoBytes(), frame.size());
    EXPECT_EQ(c.check(200), ReplyEnd::Pending);
    c.feed(kReply.mid(2), 300);
    EXPECT_EQ(c.check(300), ReplyEnd::Complete);
    EXPECT_EQ(c.reply(), kReply);
}

// Without an echo the reply starts like the request (station, function): the bytes taken for
// echo so far must go back into the reply when the first byte differs.
TEST(HostReplyCollector, GivesBackBytesThatWereNotAnEcho) {
    const QByteArray frame = kRequest + hex("7A2D");
    ReplyCollector c(shape(frame, kReply.size()), EchoState::Echoes, 0, timing());
    c.feed(kReply.left(2), 100);
    EXPECT_EQ(c.check(100), ReplyEnd::Pending);
    c.feed(kReply.mid(2), 200);
    EXPECT_EQ(c.echoBytes(), 0);
    EXPECT_EQ(c.echoSeen(), EchoState::NoEcho);
    EXPECT_EQ(c.check(200), ReplyEnd::Complete);
    EXPECT_EQ(c.reply(), kReply);
}

TEST(HostReplyCollector, AnEchoAloneIsNoReply) {
    const QByteArray frame = kRequest + hex("7A2D");
    ReplyCollector c(shape(frame, kReply.size()), EchoState::Echoes, 10000, timing());
    c.feed(frame, 5000);
    // Echo bytes neither start the silence nor end the wait for the reply.
    EXPECT_EQ(c.check(10000), ReplyEnd::Pending);
    EXPECT_EQ(c.check(310000), ReplyEnd::Timeout);
    EXPECT_TRUE(c.reply().isEmpty());
}
