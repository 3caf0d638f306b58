// SPDX-License-Identifier: MIT
// Scan rates: the schedule of the passes (--interval), the one-shot pieces of a slow variable as
// the driver cuts them, and which slow variables are due, queued and dropped.
#include "engine/scan_rates.h"

#include <gtest/gtest.h>

namespace {

constexpr qint64 kMs = 1000000;

host::Project projectOf(const QByteArray& json) {
    host::Project p;
    QString error;
    EXPECT_TRUE(host::parseProject(json, QStringLiteral("p.json"), &p, &error))
        << error.toStdString();
    return p;
}

TEST(PassSchedule, KeepsTheScheduleAndCountsOverruns) {
    host::PassSchedule clock(1000);
    ASSERT_TRUE(clock.paced());
    EXPECT_EQ(clock.passStarted(5 * kMs), 5 * kMs);
    EXPECT_EQ(clock.nextStart(300 * kMs), 1005 * kMs);
    // A late wake-up keeps the slot: the next pass is due a whole interval after it, not after
    // the wake-up.
    EXPECT_EQ(clock.passStarted(1007 * kMs), 1005 * kMs);
    EXPECT_EQ(clock.nextStart(1500 * kMs), 2005 * kMs);
    EXPECT_EQ(clock.overruns(), 0u);
    // A pass that runs past its successor's slot: the next starts at once, the schedule anew.
    EXPECT_EQ(clock.passStarted(2005 * kMs), 2005 * kMs);
    EXPECT_EQ(clock.nextStart(3500 * kMs), 3500 * kMs);
    EXPECT_EQ(clock.overruns(), 1u);
    EXPECT_EQ(clock.passStarted(3500 * kMs), 3500 * kMs);
    EXPECT_EQ(clock.nextStart(3600 * kMs), 4500 * kMs);
    // Ending exactly at the next slot is on time.
    EXPECT_EQ(clock.passStarted(4500 * kMs), 4500 * kMs);
    EXPECT_EQ(clock.nextStart(5500 * kMs), 5500 * kMs);
    EXPECT_EQ(clock.overruns(), 1u);
}

TEST(PassSchedule, BackToBackStartsAtOnce) {
    host::PassSchedule clock(0);
    EXPECT_FALSE(clock.paced());
    clock.passStarted(10);
    EXPECT_EQ(clock.nextStart(20), 20);
    EXPECT_EQ(clock.overruns(), 0u);
}

// The driver's cutting of a one-shot read: bit areas from the byte that holds the first bit, in
// whole bytes; the word area in words; pieces of maxBlockLength.
struct PieceCase {
    const char* name;
    int area;
    const char* address;
    int count;
    int maxBlockLength;
    QVector<QPair<int, int>> pieces;  // address, count
};

class OncePiecesTest : public ::testing::TestWithParam<PieceCase> {};

TEST_P(OncePiecesTest, CutsAsTheDriverDoes) {
    const PieceCase& c = GetParam();
    const QByteArray json = QStringLiteral(
                                "{\"settings\":{\"maxBlockLength\":%1},\"variables\":[{\"label\":"
                                "\"v\",\"area\":%2,\"address\":\"%3\",\"count\":%4}]}")
                                .arg(c.maxBlockLength)
                                .arg(c.area)
                                .arg(QLatin1String(c.address))
                                .arg(c.count)
                                .toUtf8();
    const host::Project p = projectOf(json);
    ASSERT_EQ(p.variables.size(), 1);
    const QVector<host::OncePiece> got = host::oncePieces(p.variables[0], 7, c.maxBlockLength);
    QVector<QPair<int, int>> pieces;
    for (const host::OncePiece& piece : got) {
        EXPECT_EQ(piece.area, c.area);
        EXPECT_EQ(piece.station, 7);
        pieces.append({piece.address, piece.count});
    }
    EXPECT_EQ(pieces, c.pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, OncePiecesTest,
    ::testing::Values(PieceCase{"BitsInTwoBytes", 1, "1.3", 10, 4, {{8, 2}}},
                      PieceCase{"BitsOneBytePerPiece", 1, "1.3", 10, 1, {{8, 1}, {16, 1}}},
                      PieceCase{"ExactlyOneByte", 0, "0.0", 8, 16, {{0, 1}}},
                      PieceCase{"OneBitPastAByte", 2, "0.0", 9, 16, {{0, 2}}},
                      PieceCase{"WordsInThree", 3, "200", 10, 4, {{100, 4}, {104, 4}, {108, 2}}},
                      PieceCase{"WordsExactMultiple", 3, "0", 8, 4, {{0, 4}, {4, 4}}}),
    [](const ::testing::TestParamInfo<PieceCase>& info) { return info.param.name; });

// A project of groups: "fast" every pass, "second" every 3 s, "minute" every 60 s, "subpass"
// faster than a 1 s pass (stations 1 and 2, and a broadcast variable that is never read).
QByteArray groups(int secondMs, int minuteMs, int subpassMs) {
    return QStringLiteral(R"({
  "settings": { "multiStation": 1, "maxBlockLength": 16 },
  "variables": [
    { "label": "fast", "area": 3, "address": "0", "count": 2, "station": 1 },
    { "label": "second", "area": 3, "address": "10", "count": 2, "station": 1, "interval": %1 },
    { "label": "minute", "area": 3, "address": "20", "count": 2, "station": 2, "interval": %2 },
    { "label": "subpass", "area": 3, "address": "30", "count": 2, "station": 2, "interval": %3 },
    { "label": "broadcast", "area": 3, "address": "40", "count": 1, "station": 0,
      "interval": 60000 } ] })")
        .arg(secondMs)
        .arg(minuteMs)
        .arg(subpassMs)
        .toUtf8();
}

// Every read due at `slot`, each sent and ended in turn; the variables read.
QVector<int> readDue(host::SlowReads* slow, qint64 slot) {
    slow->passStarted(slot);
    QVector<int> read;
    while (!slow->waiting().isEmpty()) {
        const int v = slow->waiting().first();
        slow->queued(v, slot, slot);
        slow->finished(v, true, slot + kMs);
        read.append(v);
    }
    return read;
}

TEST(SlowReads, GroupsSlowerThanThePassAreDueOnTheirSchedule) {
    const host::Project p = projectOf(groups(3000, 60000, 500));
    host::SlowReads slow(p, 1000);
    EXPECT_FALSE(slow.isSlow(0));
    EXPECT_TRUE(slow.isSlow(1));
    EXPECT_TRUE(slow.isSlow(2));
    EXPECT_FALSE(slow.isSlow(3)) << "an interval within the pass interval is every pass";
    EXPECT_FALSE(slow.isSlow(4)) << "a broadcast variable is never read";
    EXPECT_EQ(slow.variableOf(host::SlowReads::hostIdOf(2)), 2);
    EXPECT_EQ(slow.variableOf(host::SlowReads::hostIdOf(0)), -1);
    EXPECT_EQ(slow.variableOf(-1), -1);

    slow.passStarted(0);
    EXPECT_EQ(slow.waiting(), QVector<int>({1, 2})) << "every group is due in the first pass";
    EXPECT_EQ(slow.lastTookNs(1), -1);
    slow.queued(1, 0, 0);
    EXPECT_EQ(slow.outstanding(), 1);
    slow.passStarted(1000 * kMs);
    EXPECT_EQ(slow.waiting(), QVector<int>({2})) << "a read waiting or sent is not due twice";
    slow.finished(1, true, 3 * kMs);
    EXPECT_EQ(slow.lastTookNs(1), 3 * kMs);
    EXPECT_TRUE(slow.lastGood(1));
    slow.queued(2, 1000 * kMs, 1000 * kMs);
    slow.finished(2, false, 1400 * kMs);
    slow.finished(2, true, 1500 * kMs);  // a second end of the same read changes nothing
    EXPECT_EQ(slow.outstanding(), 0);
    EXPECT_FALSE(slow.lastGood(2));
    EXPECT_EQ(slow.lastTookNs(2), 400 * kMs);
    QVector<qint64> second, minute;
    for (qint64 t = 2000 * kMs; t <= 121000 * kMs; t += 1000 * kMs)
        for (int v : readDue(&slow, t)) (v == 1 ? second : minute).append(t / kMs);
    EXPECT_EQ(second.size(), 40);
    EXPECT_EQ(second.first(), 3000);
    EXPECT_EQ(minute, QVector<qint64>({61000, 121000}));
}

TEST(SlowReads, BackToBackPassesMakeEveryIntervalSlow) {
    const host::Project p = projectOf(groups(3000, 60000, 500));
    host::SlowReads slow(p, 0);
    EXPECT_TRUE(slow.isSlow(3));
    EXPECT_EQ(readDue(&slow, 0), QVector<int>({1, 2, 3}));
    EXPECT_TRUE(readDue(&slow, 499 * kMs).isEmpty());
    EXPECT_EQ(readDue(&slow, 500 * kMs), QVector<int>({3}));
}

// A request given up makes the driver drop the queued one-shot reads (in multi-station mode
// those of its station): the slow read dropped so was not at fault, and waits again, first.
TEST(SlowReads, AReadTheDriverDropsWaitsAgainFirst) {
    const host::Project p = projectOf(groups(3000, 60000, 0));
    host::SlowReads slow(p, 1000);
    slow.passStarted(0);
    slow.queued(2, 0, 0);  // station 2
    EXPECT_TRUE(slow.droppedAfterGiveUp(1, true).isEmpty()) << "another station's give-up";
    EXPECT_EQ(slow.outstanding(), 1);
    EXPECT_EQ(slow.droppedAfterGiveUp(2, true), QVector<int>({2}));
    EXPECT_EQ(slow.outstanding(), 0);
    EXPECT_EQ(slow.waiting(), QVector<int>({2, 1}));
    EXPECT_EQ(slow.lastTookNs(2), -1) << "not read, so nothing learnt";
    slow.queued(2, 0, 0);
    EXPECT_EQ(slow.droppedAfterGiveUp(7, false), QVector<int>({2})) << "single station: all";
    EXPECT_EQ(slow.waiting(), QVector<int>({2, 1}));
}

TEST(SlowReads, AVariableOfMorePiecesThanTheOneShotListHoldsIsReadInEveryPass) {
    // maxBlockLength 1: a variable of 1100 words is 1100 pieces, more than the 1024 the list holds.
    const host::Project p = projectOf(R"({ "settings": { "maxBlockLength": 1 }, "variables": [
      { "label": "a", "area": 3, "address": "0", "count": 400, "interval": 60000 },
      { "label": "huge", "area": 3, "address": "4000", "count": 1100, "interval": 60000 } ] })");
    host::SlowReads slow(p, 1000);
    EXPECT_FALSE(slow.isSlow(1));
    EXPECT_EQ(slow.oversized(), QVector<int>({1}));
    EXPECT_EQ(slow.pieces(0).size(), 400);
}

}  // namespace
