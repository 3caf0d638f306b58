// SPDX-License-Identifier: MIT
// The pacer on the fake driver and PLC: the slow groups go to the driver's one-shot list one read
// at a time when they are due, end with the driver's callback and mark their values; a failing
// read stalls no other; paced, they go in the gaps between passes only where they fit, and are
// counted when they wait for a later gap.
#include "engine/pacing.h"

#include "fake_driver.h"

#include <gtest/gtest.h>

namespace {

constexpr qint64 kMs = 1000000;

class PacerTest : public ::testing::Test {
protected:
    void SetUp() override {
        line = fake::lineTo(&plc);
        QString error;
        ASSERT_TRUE(line->open(&error));
    }
    // The project's settings into the driver, as the poller hands them, and its fast variables
    // into the cyclic list.
    void setUp(const host::Project& p, host::Pacer* pacer) {
        info.maxBlockLength = p.settings.maxBlockLength;
        info.defaultStation = p.settings.defaultStation;
        info.retryLimit = p.settings.retryLimit;
        info.writeMode = 2;
        api.SetComInfo(&info);
        QList<PlcVarDef> defs;
        for (int i = 0; i < p.variables.size(); ++i) {
            if (pacer->isSlow(i)) continue;
            PlcVarDef d{};
            d.area = uint8_t(p.variables[i].area);
            d.addressText = p.variables[i].address;
            d.count = p.variables[i].count;
            defs.append(d);
        }
        api.ReCreatReadVarList(&defs);
        host::Pacer::Cost cost;
        cost.tryNs = 200 * kMs;  // a time-out and quiet time of 100 ms each
        cost.tries = p.settings.retryLimit + 1;
        pacer->start(&info, cost);
    }
    // One request of the driver on the line and back, at `nowNs`; the pacer is told. -1: nothing
    // to send.
    int exchange(host::Pacer& pacer, qint64 nowNs = 0) {
        PendingRequest* req = api.ComCommunication();
        if (!req) return -1;
        const host::Exchange ex =
            line->exchange(req->frame.left(req->frameLength), req->replyLength);
        const PlcVar* served = api.DataCom(&ex.reply, ex.reply.size());
        pacer.exchanged(kMs, served->resultCode == 1, ex.end != host::ReplyEnd::Complete);
        pacer.afterReply(*served, served->resultCode, nowNs);
        return served->resultCode;
    }
    // The one-shot reads the driver holds, by the word their first piece starts at.
    QVector<int> onceWords() const {
        QVector<int> out;
        for (const PlcVar& v : driver.once) out.append(v.address);
        return out;
    }

    fake::Driver driver;
    host::DriverApi api = driver.api();
    fake::Plc* plc = nullptr;
    std::unique_ptr<host::RtuLine> line;
    ComInfo info{};
};

const auto nobodyDown = [](int) { return host::Pacer::Station::Up; };

}  // namespace

// Back to back: a slow read goes to the driver as soon as it is due, one at a time; the next once
// the one before ended, however that one ended. A read that keeps failing (exception 06) never
// keeps a healthy one from being read.
TEST_F(PacerTest, BackToBackOneReadAtATimeAndAFailingOneStallsNoOther) {
    const host::Project p = fake::project(R"({"settings": {"retryLimit": 1}, "variables": [
        {"label": "Fast", "area": 3, "address": "0", "count": 1},
        {"label": "Failing", "area": 3, "address": "20", "count": 1, "interval": 1000},
        {"label": "Healthy", "area": 3, "address": "40", "count": 1, "interval": 1000}]})");
    host::ValueQuality quality(p);
    QStringList reports;
    host::Pacer pacer(api, p, 0, quality, [&](const QString& m) { reports << m; });
    setUp(p, &pacer);
    plc->exceptionAt.insert(30101 + 10);
    for (qint64 pass = 0; pass < 3; ++pass) {
        pacer.passStarted(pass * 1000 * kMs);
        EXPECT_EQ(onceWords(), QVector<int>{10}) << "one read at a time, the failing one first";
        for (int k = 0; k < 4 && onceWords() == QVector<int>{10}; ++k) exchange(pacer);
        EXPECT_EQ(onceWords(), QVector<int>{20}) << "the healthy one goes next";
        while (!driver.once.isEmpty()) exchange(pacer);
        EXPECT_NE(quality.quality(1), host::Quality::Good);
        EXPECT_EQ(quality.quality(2), host::Quality::Good) << "pass " << pass;
        pacer.passEnded(pass * 1000 * kMs + 10 * kMs);
    }
    EXPECT_EQ(driver.onceEnds.size(), 6);
    EXPECT_TRUE(reports.isEmpty());
}

// A request of the cyclic list given up makes the driver drop the queued one-shot read without a
// word: that read was not at fault, and goes again at once.
TEST_F(PacerTest, AReadDroppedByAnotherRequestsGiveUpGoesAgain) {
    const host::Project p = fake::project(R"({"settings": {"retryLimit": 0}, "variables": [
        {"label": "Fast", "area": 3, "address": "0", "count": 1},
        {"label": "Slow", "area": 3, "address": "20", "count": 1, "interval": 1000}]})");
    host::ValueQuality quality(p);
    host::Pacer pacer(api, p, 0, quality, nullptr);
    setUp(p, &pacer);
    // The cyclic block is on the line when the slow read is queued, and is not answered.
    plc->silentAt.insert(30101);
    PendingRequest* req = api.ComCommunication();
    ASSERT_NE(req, nullptr);
    pacer.passStarted(0);
    ASSERT_EQ(pacer.outstanding(), 1);
    const host::Exchange ex = line->exchange(req->frame.left(req->frameLength), req->replyLength);
    const PlcVar* served = api.DataCom(&ex.reply, ex.reply.size());
    EXPECT_EQ(served->resultCode, 41);
    pacer.afterReply(*served, served->resultCode, 0);
    EXPECT_EQ(onceWords(), QVector<int>{10}) << "dropped by the driver, and queued again";
    EXPECT_EQ(quality.quality(1), host::Quality::Unknown) << "not a failure of its own";
    EXPECT_EQ(exchange(pacer), 1);
    EXPECT_EQ(quality.quality(1), host::Quality::Good);
}

// Paced, a slow read waits for the gap after the pass, and goes when what it is expected to take
// fits before the next slot: before its first read, the longest good exchange seen; after, what
// its last read took. One that does not fit is counted, once a gap, and after ten of its
// intervals without a gap that holds it goes all the same.
TEST_F(PacerTest, PacedAReadGoesInTheGapWhereItFitsAndIsCountedWhereItDoesNot) {
    const host::Project p = fake::project(R"({"settings": {"retryLimit": 1}, "variables": [
        {"label": "Fast", "area": 3, "address": "0", "count": 1},
        {"label": "Slow", "area": 3, "address": "20", "count": 1, "interval": 200}]})");
    host::ValueQuality quality(p);
    host::Pacer pacer(api, p, 100, quality, nullptr);
    setUp(p, &pacer);
    pacer.passStarted(0);
    EXPECT_TRUE(driver.once.isEmpty()) << "not inside the pass";
    EXPECT_EQ(exchange(pacer, 1 * kMs), 1);  // the pass: the longest good exchange is 1 ms
    const qint64 next = pacer.passEnded(2 * kMs);
    EXPECT_EQ(next, 100 * kMs);
    EXPECT_FALSE(pacer.fillGap(99500000, next, nobodyDown)) << "1 ms does not fit 0.5 ms";
    EXPECT_FALSE(pacer.fillGap(99600000, next, nobodyDown));
    EXPECT_EQ(pacer.deferred(), 1u) << "counted once a gap";
    EXPECT_TRUE(pacer.fillGap(3 * kMs, next, nobodyDown));
    EXPECT_EQ(onceWords(), QVector<int>{10});
    EXPECT_FALSE(pacer.fillGap(3 * kMs, next, nobodyDown)) << "one at a time";
    // Its read times out, twice: 190 ms, learnt as what it takes.
    plc->silentAt.insert(30101 + 10);
    EXPECT_EQ(exchange(pacer, 100 * kMs), 0);
    EXPECT_EQ(exchange(pacer, 193 * kMs), 41);
    EXPECT_EQ(pacer.outstanding(), 0);
    EXPECT_NE(quality.quality(1), host::Quality::Good);
    // Due again from the pass of 200 ms: a 100 ms interval never holds 190 ms, until ten of its
    // intervals (2 s) went by without a gap for it.
    int deferredGaps = 0;
    qint64 sentAt = -1;
    for (qint64 slot = 300 * kMs; slot <= 3000 * kMs && sentAt < 0; slot += 100 * kMs) {
        pacer.passStarted(slot);
        const qint64 nextSlot = pacer.passEnded(slot + 2 * kMs);
        if (pacer.fillGap(slot + 3 * kMs, nextSlot, nobodyDown))
            sentAt = slot;
        else
            ++deferredGaps;
    }
    EXPECT_EQ(sentAt, 2300 * kMs) << "due at 300 ms, sent ten intervals later";
    EXPECT_EQ(deferredGaps, 20);
    EXPECT_EQ(pacer.deferred(), 21u);
}

// Before its first read, a slow read of a station that does not answer is expected to take every
// try of the time-out: it does not go in a gap that would hold a good exchange.
TEST_F(PacerTest, PacedAFirstReadOfAStationDownIsExpectedToTimeOut) {
    const host::Project p = fake::project(R"({"settings": {"retryLimit": 1}, "variables": [
        {"label": "Fast", "area": 3, "address": "0", "count": 1},
        {"label": "Slow", "area": 3, "address": "20", "count": 1, "interval": 60000}]})");
    host::ValueQuality quality(p);
    host::Pacer pacer(api, p, 1000, quality, nullptr);
    setUp(p, &pacer);
    pacer.passStarted(0);
    EXPECT_EQ(exchange(pacer, 1 * kMs), 1);
    const qint64 next = pacer.passEnded(2 * kMs);
    const auto down = [](int station) {
        return station == 1 ? host::Pacer::Station::Down : host::Pacer::Station::Up;
    };
    EXPECT_FALSE(pacer.fillGap(700 * kMs, next, down)) << "2 x 200 ms do not fit 300 ms";
    EXPECT_TRUE(pacer.fillGap(500 * kMs, next, down));
}
