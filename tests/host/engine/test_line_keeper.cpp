// SPDX-License-Identifier: MIT
// The line keeper on the fake PLC's port: the back-off of a line that cannot be opened or is lost
// at once, one log line for the loss and one for the return, and a give-up only for a run with a
// pass count.
#include "engine/line_keeper.h"

#include "fake_driver.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

namespace {

struct Seen {
    QStringList reports;
    int waiting = 0;
    int wentDown = 0;
    int stillDown = 0;
    host::LineKeeper::Events events() {
        return {[this](const QString& m) { reports << m; }, [this] { ++waiting; },
                [this] { ++wentDown; }, [this] { ++stillDown; }};
    }
};

// An exchange that brought bytes back: the line is there.
host::Exchange answered() {
    host::Exchange ex;
    ex.sent = true;
    ex.reply = QByteArray::fromHex("0104020007");
    return ex;
}

const auto never = [] { return false; };

}  // namespace

// A port that fails three times: one line says so, every failure tells the observers that the
// line is still down and doubles the wait, and the line counts as back once bytes came on it.
TEST(LineKeeper, BacksOffWhileThePortCannotBeOpenedAndSaysOnceWhenItIsBack) {
    fake::Plc* plc = nullptr;
    auto line = fake::lineTo(&plc);
    plc->failOpens = 3;
    Seen seen;
    host::LineKeeper keeper(*line, false, seen.events());
    keeper.started();
    EXPECT_EQ(keeper.ensureOpen(never), host::LineKeeper::Open::Ready);
    EXPECT_EQ(plc->opens, 4);
    EXPECT_EQ(seen.stillDown, 3);
    EXPECT_EQ(seen.wentDown, 1);
    EXPECT_EQ(keeper.reopenDelayMs(), 400);  // 100, 200, 400
    EXPECT_TRUE(keeper.down());
    ASSERT_EQ(seen.reports.size(), 1);
    EXPECT_TRUE(seen.reports[0].endsWith(QLatin1String("; trying again")))
        << seen.reports[0].toStdString();

    // An exchange that brought nothing back does not prove the line; one with bytes does.
    host::Exchange silent;
    silent.sent = true;
    keeper.exchanged(silent);
    EXPECT_TRUE(keeper.down());
    keeper.exchanged(answered());
    EXPECT_FALSE(keeper.down());
    ASSERT_EQ(seen.reports.size(), 2);
    EXPECT_EQ(
        seen.reports[1],
        QStringLiteral("port fake is back (after 3 attempt(s) that failed or ended at once)"));
}

// A connection lost before it brought a byte doubles the wait like a refused one; one lost after
// it proved itself for kLineSettleMs starts the back-off afresh.
TEST(LineKeeper, AConnectionLostAtOnceBacksOffAndOneThatHeldStartsAfresh) {
    fake::Plc* plc = nullptr;
    auto line = fake::lineTo(&plc);
    Seen seen;
    host::LineKeeper keeper(*line, false, seen.events());
    keeper.started();
    ASSERT_EQ(keeper.ensureOpen(never), host::LineKeeper::Open::Ready);
    line->close();
    keeper.lost();
    EXPECT_EQ(keeper.reopenDelayMs(), 100);
    ASSERT_EQ(keeper.ensureOpen(never), host::LineKeeper::Open::Ready);
    line->close();
    keeper.lost();
    EXPECT_EQ(keeper.reopenDelayMs(), 200);
    EXPECT_EQ(keeper.failedAttempts(), 1);
    ASSERT_EQ(seen.reports.size(), 1);  // the loss, once
    EXPECT_TRUE(seen.reports[0].endsWith(QLatin1String("; reopening")))
        << seen.reports[0].toStdString();

    ASSERT_EQ(keeper.ensureOpen(never), host::LineKeeper::Open::Ready);
    keeper.exchanged(answered());
    QElapsedTimer held;
    held.start();
    while (held.elapsed() <= host::kLineSettleMs) QThread::msleep(20);
    line->close();
    keeper.lost();
    EXPECT_EQ(keeper.reopenDelayMs(), host::kReopenFirstMs);
}

// With a pass count the keeper gives up once the line has been gone its time; a service (no
// pass count) keeps trying until it is stopped, and says nothing of giving up.
TEST(LineKeeper, GivesUpOnlyForARunWithAPassCount) {
    for (const bool withPasses : {true, false}) {
        SCOPED_TRACE(withPasses ? "--passes N" : "a service");
        fake::Plc* plc = nullptr;
        auto line = fake::lineTo(&plc);
        plc->failOpens = -1;
        Seen seen;
        host::LineKeeper keeper(*line, withPasses, seen.events(), 300);
        keeper.started();
        QElapsedTimer clock;
        clock.start();
        // The service is stopped well after the time a run with passes gives up.
        const auto stop = [&] { return clock.elapsed() > 2000; };
        const host::LineKeeper::Open open = keeper.ensureOpen(stop);
        EXPECT_EQ(open,
                  withPasses ? host::LineKeeper::Open::GaveUp : host::LineKeeper::Open::Stopped);
        EXPECT_GE(clock.elapsed(), 300);
        EXPECT_EQ(seen.reports.filter(QStringLiteral("giving up")).size(), withPasses ? 1 : 0);
        EXPECT_GT(seen.waiting, 0);  // the wait is no hang
    }
}
