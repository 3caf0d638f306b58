// SPDX-License-Identifier: MIT
// The write tracker: each write to its one outcome, through the driver's acknowledgements, its
// give-ups and drops, and the later writes that take a waiting write's place.
#include "engine/write_queue.h"
#include "engine/write_tracker.h"

#include "fake_driver.h"

#include <gtest/gtest.h>

using host::WriteTracker;

namespace {

PlcVar served(int direction, int hostId, int station) {
    PlcVar v{};
    v.direction = direction;
    v.hostId = hostId;
    v.station = station;
    return v;
}

WriteTracker::Entry write(const char* label, int hostId, int station, int pieces) {
    WriteTracker::Entry e;
    e.label = QLatin1String(label);
    e.valueText = QStringLiteral("1");
    e.hostId = hostId;
    e.station = station;
    e.pieces = pieces;
    e.queued = true;
    return e;
}

}  // namespace

TEST(WriteTracker, AWriteIsConfirmedWhenAllItsRequestsAreAcknowledged) {
    WriteTracker t;
    t.add(write("Recipe", 1, 1, 2));  // two blocks of words
    t.add(write("Pump1.Run", 2, 1, 1));
    EXPECT_TRUE(t.afterFinished(served(1, 1, 1), 1, false).isEmpty());
    EXPECT_EQ(t.outstanding(), 2);
    EXPECT_TRUE(t.afterFinished(served(0, -1, 1), 1, false).isEmpty());  // a read in between
    const QStringList lines = t.afterFinished(served(1, 1, 1), 1, false);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QLatin1String("write Recipe = 1 confirmed")))
        << lines[0].toStdString();
    EXPECT_EQ(t.outstanding(), 1);
    EXPECT_FALSE(t.allConfirmed());
    t.afterFinished(served(1, 2, 1), 100, false);
    EXPECT_TRUE(t.allConfirmed());
    EXPECT_EQ(t.outstanding(), 0);
}

// The driver puts a later write to the same place in the list slot of one still waiting: the
// earlier write never went out, and is superseded by the later one, never confirmed.
TEST(WriteTracker, AWriteReplacedBeforeItWasSentIsSupersededByTheLaterOne) {
    auto coil = [](const char* value, int hostId) {
        WriteTracker::Entry e = write("Run", hostId, 1, 1);
        e.valueText = QLatin1String(value);
        e.request.text = QLatin1String(value);
        e.places = {WriteTracker::Place{1, 1, 8, 1}};
        e.placeDone = {false};
        return e;
    };
    WriteTracker t;
    t.add(coil("true", 1));   // sent
    t.add(coil("false", 2));  // replaced by 3 while waiting
    t.add(coil("true", 3));
    PlcVar v = served(1, 1, 1);
    v.area = 1;
    v.address = 8;
    v.count = 1;
    t.afterFinished(v, 1, false);
    v.hostId = 3;
    const QStringList lines = t.afterFinished(v, 1, false);
    ASSERT_EQ(lines.size(), 2) << lines.join('|').toStdString();
    EXPECT_TRUE(lines[1].contains(QLatin1String("write Run = false superseded")))
        << lines[1].toStdString();
    const QVector<WriteTracker::Entry>& e = t.entries();
    EXPECT_TRUE(e[0].done());
    EXPECT_FALSE(e[1].done());
    EXPECT_TRUE(e[1].resolved());
    EXPECT_EQ(e[1].supersededBy, QLatin1String("true"));
    EXPECT_EQ(e[1].supersededById, 3);
    EXPECT_TRUE(e[2].done());
    EXPECT_EQ(t.outstanding(), 0);

    // Replaced by a write that is then given up: superseded all the same; the later one failed.
    WriteTracker u;
    u.add(coil("false", 4));
    u.add(coil("true", 5));
    v.hostId = 5;
    u.afterFinished(v, 44, false);
    EXPECT_EQ(u.entries()[0].superseded, 1);
    EXPECT_FALSE(u.entries()[0].dropped);
    EXPECT_EQ(u.entries()[1].failCode, 44);
}

TEST(WriteTracker, AGivenUpWriteFailsAndTakesTheQueuedOnesWithIt) {
    WriteTracker t;
    t.add(write("a", 1, 1, 1));
    t.add(write("b", 2, 1, 1));
    const QStringList lines = t.afterFinished(served(1, 1, 1), 44, false);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].contains(QLatin1String("write a = 1 failed (result 44)")));
    EXPECT_TRUE(lines[1].contains(QLatin1String("write b = 1 dropped")));
    EXPECT_EQ(t.entries()[0].failCode, 44);
    EXPECT_TRUE(t.entries()[1].dropped);
    EXPECT_EQ(t.outstanding(), 0);
    EXPECT_FALSE(t.allConfirmed());
}

TEST(WriteTracker, InMultiStationModeAGiveUpDropsOnlyThatStationsWrites) {
    WriteTracker t;
    t.add(write("at5", 1, 5, 1));
    t.add(write("at6", 2, 6, 1));
    t.add(write("done5", 3, 5, 1));
    t.afterFinished(served(1, 3, 5), 1, true);
    t.afterFinished(served(0, -1, 5), 42, true);  // a read of station 5 given up
    EXPECT_TRUE(t.entries()[0].dropped);
    EXPECT_FALSE(t.entries()[1].dropped);
    EXPECT_TRUE(t.entries()[2].done());
    EXPECT_EQ(t.outstanding(), 1);
    // In single-station mode the same give-up drops every queued write.
    t.afterFinished(served(0, -1, 5), 42, false);
    EXPECT_TRUE(t.entries()[1].dropped);
}

TEST(WriteTracker, AWriteTheDriverDidNotTakeIsNeitherOutstandingNorConfirmed) {
    WriteTracker t;
    WriteTracker::Entry e = write("x", 1, 1, 1);
    e.queued = false;
    t.add(e);
    EXPECT_EQ(t.outstanding(), 0);
    EXPECT_FALSE(t.allConfirmed());
    t.afterFinished(served(1, 1, 1), 1, false);  // not queued: nothing to acknowledge
    EXPECT_FALSE(t.allConfirmed());
}

namespace {

struct Told : host::WriteListener {
    QVector<quint64> ids;
    QVector<host::WriteResult> results;
    void writeEnded(quint64 id, const host::WriteRequest&, const host::WriteResult& r) override {
        ids.append(id);
        results.append(r);
    }
};

}  // namespace

// Each front end's write is told its one outcome as soon as it has one, and then forgotten: a
// confirmation, a supersession that names the later write, a give-up with its code, a drop, a
// broadcast sent; what is still open at the end fails with the reason given.
TEST(WriteTracker, TellsEachFrontEndItsOneOutcomeAndForgetsIt) {
    const host::Project p = fake::project(R"({"variables": [
        {"label": "Set", "area": 3, "address": "0", "count": 1},
        {"label": "All", "area": 3, "address": "2", "count": 1, "station": 0},
        {"label": "Other", "area": 3, "address": "4", "count": 1, "station": 2}],
        "settings": {"multiStation": 1}})");
    const host::WriteAdmission admission(p, host::FrontEnd::CommandLine);
    auto entry = [&](const char* label, const char* value, int id, host::WriteListener* l) {
        WriteTracker::Entry e = WriteTracker::entryOf(
            admission.admit(QLatin1String(label), QLatin1String(value)).request(), id, l, p);
        e.queued = true;
        return e;
    };
    Told told;
    WriteTracker t;
    t.add(entry("Set", "5", 1, &told));    // confirmed
    t.add(entry("Set", "6", 2, &told));    // replaced by 3 while waiting
    t.add(entry("Set", "7", 3, &told));    // confirmed
    t.add(entry("All", "1", 4, &told));    // a broadcast: sent
    t.add(entry("Other", "1", 5, &told));  // open when the run ends
    t.add(entry("Set", "8", 6, nullptr));  // the command line's: stays
    PlcVar v = served(1, 1, 1);
    v.area = 3;
    v.address = 0;
    v.count = 1;
    t.afterFinished(v, 1, true);
    v.hostId = 3;
    t.afterFinished(v, 1, true);
    PlcVar all = served(1, 4, 0);
    all.area = 3;
    all.address = 1;
    all.count = 1;
    t.afterFinished(all, 1, true);
    t.reportOutcomes();
    ASSERT_EQ(told.ids, (QVector<quint64>{1, 2, 3, 4}));
    EXPECT_EQ(told.results[0].outcome, host::WriteOutcome::Confirmed);
    EXPECT_EQ(told.results[1].outcome, host::WriteOutcome::Superseded);
    EXPECT_EQ(told.results[1].replacedBy, QStringLiteral("7"));
    EXPECT_EQ(told.results[1].replacedById, 3u);
    EXPECT_TRUE(told.results[1].reason.contains(QLatin1String("the later write Set = 7")))
        << told.results[1].reason.toStdString();
    EXPECT_EQ(told.results[2].outcome, host::WriteOutcome::Confirmed);
    EXPECT_EQ(told.results[3].outcome, host::WriteOutcome::Sent);
    t.reportOutcomes();  // once each
    EXPECT_EQ(told.ids.size(), 4);
    ASSERT_EQ(t.entries().size(), 2);  // the front end's are forgotten, the command line's kept

    // A give-up at station 1 fails the command line's write there and leaves the writes of
    // station 2; then the run ends with the front end's write there still open.
    v.hostId = 6;
    t.afterFinished(v, 44, true);
    t.endUnfinished(QStringLiteral("the host stopped"), QStringLiteral("never sent"));
    ASSERT_EQ(told.ids.size(), 5);
    EXPECT_EQ(told.ids.last(), 5u);
    EXPECT_EQ(told.results.last().outcome, host::WriteOutcome::Failed);
    EXPECT_EQ(told.results.last().reason, QStringLiteral("the host stopped"));
    ASSERT_EQ(t.entries().size(), 1);
    EXPECT_EQ(t.entries()[0].failCode, 44);
}

// The age of a write: it waits to go to the driver until its age is past, then ends failed (a
// front end's told, the command line's said in a line); one the host takes back from the driver
// waits again, unless its age is past or part of it was confirmed already.
TEST(WriteTracker, AWriteWaitsUntilItsAgeAndOneTakenBackWaitsAgainOrEnds) {
    const host::Project p = fake::project(R"({"settings": {"multiStation": 1,
        "maxBlockLength": 1}, "variables": [
        {"label": "Set", "area": 3, "address": "0", "count": 1},
        {"label": "Pair", "area": 3, "address": "2", "count": 2},
        {"label": "Other", "area": 3, "address": "8", "count": 1, "station": 2}]})");
    const host::WriteAdmission admission(p, host::FrontEnd::CommandLine);
    auto queued = [&](const char* label, const char* value, quint64 id, host::WriteListener* l) {
        host::QueuedWrite w;
        w.id = id;
        w.request = admission.admit(QLatin1String(label), QLatin1String(value)).request();
        w.listener = l;
        return w;
    };
    Told told;
    WriteTracker t;
    t.add(WriteTracker::entryOf(queued("Set", "5", 1, nullptr).request, 1, nullptr, p));
    t.take(queued("Set", "5", 1, nullptr), 1000, p);  // the command line's, taken at its turn
    t.take(queued("Pair", "1,2", 2, &told), 1000, p);
    t.take(queued("Other", "3", 3, &told), 5000, p);
    EXPECT_EQ(t.held(), (QVector<int>{1, 2, 3}));
    EXPECT_EQ(t.open(), 3);

    EXPECT_TRUE(t.expire(1000, 300, QStringLiteral("the line was down")).isEmpty()) << "not yet";
    const QStringList lines = t.expire(1001, 300, QStringLiteral("the line was down"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0],
              QStringLiteral("write Set = 5 failed: not sent within its age of 300 ms "
                             "(--write-max-age) while the line was down; it is never executed"));
    ASSERT_EQ(told.ids, QVector<quint64>{2});
    EXPECT_EQ(told.results[0].outcome, host::WriteOutcome::Failed);
    EXPECT_EQ(t.held(), QVector<int>{3});
    EXPECT_FALSE(t.allConfirmed());

    // With the driver: taken back (station 2's writes), it waits again, its age still running.
    WriteTracker::Entry* other = t.find(3);
    t.handed(other);
    other->queued = true;
    PlcVar at2 = served(1, 3, 2);
    EXPECT_TRUE(t.takenBack(at2, true, 2000, 300, QStringLiteral("the line was lost")).isEmpty());
    EXPECT_EQ(t.held(), QVector<int>{3});
    // Sent, and taken back past its age: it ends, and may have been executed once.
    other = t.find(3);
    t.handed(other);
    other->queued = true;
    t.sending(3);
    EXPECT_TRUE(t.pastAge(3, 5001));
    t.takenBack(at2, true, 5001, 300, QStringLiteral("the line was busy"));
    ASSERT_EQ(told.ids, (QVector<quint64>{2, 3}));
    EXPECT_TRUE(told.results[1].reason.contains(QLatin1String("the PLC may have executed it once")))
        << told.results[1].reason.toStdString();
    EXPECT_EQ(t.open(), 0);

    // Part of a write confirmed when the line is lost: the rest is not sent, and it failed.
    WriteTracker u;
    u.take(queued("Pair", "1,2", 4, &told), 9000, p);
    WriteTracker::Entry* pair = u.find(4);
    u.handed(pair);
    pair->queued = true;
    pair->acked = 1;
    u.takenBack(served(1, 4, 1), false, 2000, 300, QStringLiteral("the line was lost"));
    ASSERT_EQ(told.ids.size(), 3);
    EXPECT_TRUE(told.results[2].reason.contains(QLatin1String("after 1 of its 2 requests")))
        << told.results[2].reason.toStdString();
}
