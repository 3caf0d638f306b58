// SPDX-License-Identifier: MIT
// Where a pass ends: back to back, with the driver's flag or at the round of the read list after
// a failure; paced, once every block was served, the number of blocks learnt in the first pass.
#include "engine/pass_end.h"

#include <gtest/gtest.h>

using host::BlockKey;
using host::PassEnd;

namespace {

PlcVar served(int direction, int hostId, int station) {
    PlcVar v{};
    v.direction = direction;
    v.hostId = hostId;
    v.station = station;
    return v;
}

// A read block of the driver's list, as DataCom names it (hostId -1).
BlockKey block(int area, int address, int count, const char* label) {
    PlcVar v = served(0, -1, 1);
    v.area = area;
    v.address = address;
    v.count = count;
    v.label = QLatin1String(label);
    return host::blockKeyOf(v);
}

const BlockKey A = block(3, 10, 13, "Tank.Level");
const BlockKey B = block(3, 30, 2, "Pump1.Speed");
const BlockKey C = block(1, 0, 4, "Pump1.Run");
const BlockKey kNone;

}  // namespace

TEST(PassEnd, APassEndsWhenTheDriverSaysSo) {
    PassEnd t;
    EXPECT_FALSE(t.afterReply(1, A, false));
    EXPECT_FALSE(t.afterReply(1, B, false));
    EXPECT_FALSE(t.afterReply(1, host::blockKeyOf(served(1, 7, 1)), false));  // a write
    EXPECT_TRUE(t.afterReply(1, C, true));
    // Without failures a block coming round again is not a pass end of its own.
    EXPECT_FALSE(t.afterReply(1, A, false));
    EXPECT_FALSE(t.afterReply(1, B, false));
    EXPECT_FALSE(t.afterReply(1, C, false));
    EXPECT_FALSE(t.afterReply(1, A, false));
    EXPECT_TRUE(t.afterReply(100, B, true));
}

// A PLC that never answers: the driver never raises cycleFinished, yet passes go on, one per
// round of the read list, so that a run of N passes ends.
TEST(PassEnd, ADeadLineStillEndsAPassPerRoundOfTheReadList) {
    PassEnd t;
    int passes = 0;
    const BlockKey round[] = {A, B, C};
    for (int i = 0; i < 9; ++i) {
        EXPECT_FALSE(t.afterReply(0, kNone, false));  // retries finish nothing
        EXPECT_FALSE(t.afterReply(0, kNone, false));
        if (t.afterReply(41, round[i % 3], false)) ++passes;
        if (i == 3) {
            EXPECT_EQ(passes, 1);  // A, B, C, then A again
        }
    }
    EXPECT_EQ(passes, 2);  // A B C A, then B C A B: the 4th and the 8th request
}

TEST(PassEnd, OneFailureIsEnoughToEndThePassAtTheRound) {
    PassEnd t;
    EXPECT_FALSE(t.afterReply(1, A, false));
    EXPECT_FALSE(t.afterReply(44, B, false));
    EXPECT_FALSE(t.afterReply(1, C, false));
    EXPECT_TRUE(t.afterReply(1, A, false));
    // The next pass needs a failure of its own to end at the round.
    EXPECT_FALSE(t.afterReply(1, B, false));
    EXPECT_FALSE(t.afterReply(1, C, false));
    EXPECT_FALSE(t.afterReply(1, A, false));
    EXPECT_FALSE(t.afterReply(1, B, false));
}

// A reply that fails and is answered on the retry also restarts the driver's count, so the flag
// may not come while faults recur; the pass still ends at the round, and a bounded run ends.
TEST(PassEnd, ARecoveredRetryAlsoEndsThePassAtTheRound) {
    PassEnd t;
    int passes = 0;
    const BlockKey round[] = {A, B, C};
    for (int i = 0; i < 8; ++i) {
        if (i % 2 == 1) {
            EXPECT_FALSE(t.afterReply(0, kNone, false));  // every other block fails once
        }
        if (t.afterReply(1, round[i % 3], false)) ++passes;
    }
    EXPECT_EQ(passes, 2);  // A B C A, then B C A B
}

TEST(PassEnd, NothingToSendEndsAPassOnlyWithTheFlag) {
    PassEnd t;
    EXPECT_FALSE(t.afterIdle(false));
    EXPECT_TRUE(t.afterIdle(true));
}

// A paced pass ends when every block was served once. The first pass learns how many there are:
// it ends when its first block comes round again (one request more); writes, one-shot reads and
// retries count for nothing.
TEST(PassEnd, PacedLearnsTheBlocksInTheFirstPassAndEndsEachPassAfterThem) {
    PassEnd p(true);
    p.begin();
    EXPECT_FALSE(p.afterReply(1, A, false));
    EXPECT_FALSE(p.afterReply(1, host::blockKeyOf(served(1, 7, 1)), true));  // a write
    EXPECT_FALSE(p.afterReply(0, B, false));                                 // a retry
    EXPECT_FALSE(p.afterReply(1, B, false));
    EXPECT_FALSE(p.afterReply(44, C, false));  // given up: served all the same
    EXPECT_EQ(p.blocks(), -1);
    EXPECT_TRUE(p.afterReply(1, A, false));
    EXPECT_EQ(p.blocks(), 3);
    p.begin();
    EXPECT_FALSE(p.afterReply(1, B, false));
    EXPECT_FALSE(p.afterReply(1, C, false));
    EXPECT_TRUE(p.afterReply(1, A, false));

    // A read list without blocks: nothing to send at the start says so.
    PassEnd none(true);
    none.begin();
    EXPECT_FALSE(none.afterIdle(true));  // the driver's flag says nothing of a paced pass
    EXPECT_EQ(none.blocks(), 0);
    EXPECT_TRUE(none.afterReply(1, host::blockKeyOf(served(1, 7, 1)), false));
}
