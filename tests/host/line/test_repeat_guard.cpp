// SPDX-License-Identifier: MIT
// The guard a line keeps after each reply, learnt from the repeats and late frames it showed, and
// the stations' turnarounds, on a simulated clock.
#include "line/repeat_guard.h"

#include <gtest/gtest.h>

using host::RepeatGuard;
using host::RepeatGuardSettings;
using host::Turnarounds;
using Seen = host::RepeatGuard::Seen;

namespace {

constexpr qint64 kMs = 1000;
constexpr qint64 kS = 1000000;

RepeatGuardSettings settings(qint64 baseUs = 1823) {
    RepeatGuardSettings s;
    s.baseUs = baseUs;
    s.capUs = 300 * kMs;
    return s;
}

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

}  // namespace

// Every delay seen raises the guard to the delay and half as much again (at least 2 ms more), up
// to the cap; a shorter one changes nothing. The log hears of the first growth, of a growth by a
// quarter more than it heard, and of the cap, once each.
TEST(RepeatGuard, GrowsToCoverEveryDelaySeenAndSaysSoOnce) {
    struct Step {
        Seen what;
        qint64 delayUs;
        qint64 guardUs;
        const char* note;  // empty: none
    };
    const Step steps[] = {
        {Seen::Repeat, 3 * kMs, 5 * kMs,
         "the line repeats replies about 3.0 ms after the first: waiting 5.0 ms after each reply"},
        {Seen::Repeat, 2 * kMs, 5 * kMs, ""},  // covered already
        {Seen::Repeat, 3200, 5200, ""},        // grows by less than a quarter
        {Seen::Late, 12 * kMs, 18 * kMs,       // late bytes, longer than repeats
         "bytes come up to 12 ms after a reply: waiting 18 ms after each reply"},
        {Seen::Repeat, 40 * kMs, 60 * kMs,
         "the line repeats replies about 40 ms after the first: waiting 60 ms after each reply"},
        {Seen::Late, 250 * kMs, 300 * kMs,
         "bytes come up to 250 ms after a reply: waiting 300 ms (the time-out) after each reply"},
        {Seen::Late, 900 * kMs, 300 * kMs, ""},  // the cap holds, and was said
    };
    RepeatGuard g(settings());
    EXPECT_EQ(g.guardUs(), 1823);
    qint64 now = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.delayUs);
        g.seen(s.what, s.delayUs, now += 10 * kMs);
        EXPECT_EQ(g.guardUs(), s.guardUs);
        EXPECT_EQ(g.takeNote().toStdString(), s.note);
    }
    EXPECT_EQ(g.repeats(), 4u);
}

// The guard goes back to the base once nothing came behind any reply for 100 exchanges in a row
// and for 30 s, whichever is later; any evidence starts both counts again.
TEST(RepeatGuard, GoesBackToTheBaseOnceTheLineWasCleanForAWhile) {
    RepeatGuard g(settings(0));  // over TCP: no gap
    g.seen(Seen::Repeat, 3 * kMs, 0);
    g.takeNote();
    qint64 now = 0;
    // 100 clean exchanges in 1 s: not long enough.
    for (int i = 0; i < 100; ++i) g.exchangeEnded(true, now += 10 * kMs);
    EXPECT_EQ(g.guardUs(), 5 * kMs);
    // 30 s later, after one exchange with something behind its reply: the counts start again.
    now = 31 * kS;
    g.exchangeEnded(false, now);
    for (int i = 0; i < 99; ++i) g.exchangeEnded(true, now += kS);
    EXPECT_EQ(g.guardUs(), 5 * kMs);  // 99 exchanges, though more than 30 s
    g.exchangeEnded(true, now += kS);
    EXPECT_EQ(g.guardUs(), 0);
    EXPECT_EQ(g.takeNote().toStdString(),
              "the line has been clean for 100 s: waiting 0.0 ms after each reply again");
    // It grows again from the base, and says so again.
    g.seen(Seen::Repeat, 3 * kMs, now);
    EXPECT_EQ(g.guardUs(), 5 * kMs);
    EXPECT_FALSE(g.takeNote().isEmpty());
}

// A copy is a frame seen before, byte for byte, within the cap, and not at the same moment; a
// reply to the same request, repeated, is no copy, even where a later frame was the same: that
// is what a PLC sends while its values stay as they are.
TEST(RepeatGuard, KnowsACopyOfAFrameSeenBefore) {
    const QByteArray a = hex("010404000100022B85");
    const QByteArray b = hex("010404000900082A40");
    const QByteArray requestA = hex("01047595000279E3");
    const QByteArray requestB = hex("0104759F00025BE9");
    RepeatGuard g(settings());
    g.remember(a, requestA, 100 * kMs);
    g.remember(b, QByteArray(), 110 * kMs);  // not taken for a reply
    EXPECT_EQ(g.copyOf(a, 120 * kMs), 100 * kMs);
    EXPECT_EQ(g.copyOf(a, 120 * kMs, requestB), 100 * kMs);  // a reply to another request
    EXPECT_EQ(g.copyOf(a, 120 * kMs, requestA), -1);
    EXPECT_EQ(g.copyOf(b, 120 * kMs, requestA), 110 * kMs);
    EXPECT_EQ(g.copyOf(a, 100 * kMs), -1);  // itself, not a copy
    EXPECT_EQ(g.copyOf(a, 401 * kMs), -1);  // beyond the cap
    EXPECT_EQ(g.copyOf(hex("0104"), 120 * kMs), -1);
    int length = 0;
    EXPECT_EQ(g.copyAtStart(b + a, 120 * kMs, &length), 110 * kMs);
    EXPECT_EQ(length, b.size());
    EXPECT_EQ(g.copyAtStart(a.left(5), 120 * kMs, &length), -1);  // not whole
    // A copy of a's taken for b's reply: a again is a's own reply, not a copy of that copy.
    g.remember(a, requestB, 130 * kMs);
    EXPECT_EQ(g.copyOf(a, 140 * kMs, requestA), -1);
    EXPECT_EQ(g.copyAtStart(a + b, 140 * kMs, &length, requestA), -1);
    EXPECT_EQ(g.copyOf(a, 140 * kMs, requestB), -1);
    EXPECT_EQ(g.copyOf(a, 140 * kMs), 130 * kMs);  // the latest
}

// A reply is early sooner than its station's fastest of its last 32 replies, beyond the
// tolerance (1 ms, or an eighth of the slowest); a doubtful reply is watched for twice the slowest,
// and 1 ms.
TEST(Turnarounds, AnEarlyReplyIsSoonerThanTheStationAnswersAndTheWatchIsTwiceItsSlowest) {
    Turnarounds t;
    EXPECT_FALSE(t.early(1, 0));  // nothing known yet
    EXPECT_EQ(t.watchUs(1), 0);
    for (qint64 us : {10 * kMs, 12 * kMs, 11 * kMs}) t.add(1, us);
    EXPECT_EQ(t.watchUs(1), 25 * kMs);
    for (const qint64 us : {qint64(8400), qint64(8600), 40 * kMs}) {
        SCOPED_TRACE(us);
        EXPECT_EQ(t.early(1, us), us < 8500);  // 10 ms, less 1.5 ms (an eighth of 12)
    }
    EXPECT_FALSE(t.early(2, 0));  // another station
    // The oldest of 32 turnarounds goes: a station that became slower is usual again.
    for (int i = 0; i < 32; ++i) t.add(1, 30 * kMs);
    EXPECT_TRUE(t.early(1, 11 * kMs));
    EXPECT_EQ(t.watchUs(1), 61 * kMs);
}
