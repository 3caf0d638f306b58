// SPDX-License-Identifier: MIT
// The pacer on the fake driver and PLC: the slow groups go to the driver's one-shot list when
// they are due, end with the driver's callback, mark their values, and are queued again when due
// after a give-up dropped them.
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
    // The project's settings into the driver, as the poller hands them.
    void setUpDriver(const host::Project& p) {
        info.maxBlockLength = p.settings.maxBlockLength;
        info.defaultStation = p.settings.defaultStation;
        info.retryLimit = p.settings.retryLimit;
        info.writeMode = 2;
        api.SetComInfo(&info);
    }
    // One request of the driver on the line and back; the pacer is told. -1: nothing to send.
    int exchange(host::Pacer& pacer) {
        PendingRequest* req = api.ComCommunication();
        if (!req) return -1;
        const host::Exchange ex =
            line->exchange(req->frame.left(req->frameLength), req->replyLength);
        const PlcVar* served = api.DataCom(&ex.reply, ex.reply.size());
        pacer.afterReply(*served, served->resultCode);
        return served->resultCode;
    }

    fake::Driver driver;
    host::DriverApi api = driver.api();
    fake::Plc* plc = nullptr;
    std::unique_ptr<host::RtuLine> line;
    ComInfo info{};
};

}  // namespace

TEST_F(PacerTest, ASlowReadGoesOutWhenDueAndEndsWithTheDriversCallback) {
    const host::Project p = fake::project(R"({"variables": [
        {"label": "Fast", "area": 3, "address": "0", "count": 1},
        {"label": "Slow", "area": 3, "address": "20", "count": 2, "interval": 1000}]})");
    setUpDriver(p);
    host::ValueQuality quality(p);
    QStringList reports;
    host::Pacer pacer(api, p, 100, quality, [&](const QString& m) { reports << m; });
    EXPECT_FALSE(pacer.isSlow(0));
    ASSERT_TRUE(pacer.isSlow(1));
    pacer.start(&info);

    pacer.passStarted(0);
    EXPECT_EQ(pacer.outstanding(), 1);
    ASSERT_EQ(driver.once.size(), 1);
    EXPECT_EQ(driver.once[0].address, 10);
    EXPECT_EQ(exchange(pacer), 1);
    EXPECT_EQ(pacer.outstanding(), 0);
    EXPECT_EQ(quality.quality(1), host::Quality::Good);
    EXPECT_EQ(plc->requests.size(), 1);

    // Not again before its interval; due at the first pass that starts it.
    pacer.passEnded(50 * kMs);
    pacer.passStarted(100 * kMs);
    EXPECT_EQ(pacer.outstanding(), 0);
    pacer.passEnded(150 * kMs);
    pacer.passStarted(1000 * kMs);
    EXPECT_EQ(pacer.outstanding(), 1);
    EXPECT_TRUE(reports.isEmpty());
}

// A read of the cyclic list given up makes the driver drop the queued one-shot reads without a
// word: they count as failed, and go out again when due.
TEST_F(PacerTest, ASlowReadDroppedByAGiveUpCountsAsFailedAndIsDueAgain) {
    const host::Project p = fake::project(R"({"settings": {"retryLimit": 0}, "variables": [
        {"label": "Fast", "area": 3, "address": "0", "count": 1},
        {"label": "Slow", "area": 3, "address": "20", "count": 1, "interval": 1000}]})");
    setUpDriver(p);
    QList<PlcVarDef> defs;
    PlcVarDef fast{};
    fast.area = 3;
    fast.addressText = QStringLiteral("0");
    fast.count = 1;
    defs.append(fast);
    api.ReCreatReadVarList(&defs);
    host::ValueQuality quality(p);
    host::Pacer pacer(api, p, 0, quality, nullptr);
    pacer.start(&info);
    // The cyclic block is on the line when the slow read is queued, and is not answered.
    plc->silentAt.insert(30101);
    PendingRequest* req = api.ComCommunication();
    ASSERT_NE(req, nullptr);
    pacer.passStarted(0);
    ASSERT_EQ(pacer.outstanding(), 1);
    const host::Exchange ex = line->exchange(req->frame.left(req->frameLength), req->replyLength);
    const PlcVar* served = api.DataCom(&ex.reply, ex.reply.size());
    EXPECT_EQ(served->resultCode, 41);
    pacer.afterReply(*served, served->resultCode);
    EXPECT_TRUE(driver.once.isEmpty());
    EXPECT_EQ(pacer.outstanding(), 0);
    EXPECT_NE(quality.quality(1), host::Quality::Good);

    plc->silentAt.clear();
    pacer.passEnded(10 * kMs);
    pacer.passStarted(1000 * kMs);
    EXPECT_EQ(pacer.outstanding(), 1);
    ASSERT_EQ(driver.once.size(), 1);
    EXPECT_EQ(exchange(pacer), 1);
    EXPECT_EQ(quality.quality(1), host::Quality::Good);
}
