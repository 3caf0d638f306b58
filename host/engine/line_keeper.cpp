// SPDX-License-Identifier: MIT
#include "engine/line_keeper.h"

#include <QThread>

#include <algorithm>

namespace host {

LineKeeper::LineKeeper(RtuLine& line, bool giveUp, Events events, int giveUpMs)
    : line_(line), giveUp_(giveUp), events_(std::move(events)), giveUpMs_(giveUpMs) {}

void LineKeeper::started() { openedClock_.start(); }

void LineKeeper::sleep(int ms, const std::function<bool()>& stop) const {
    for (int waited = 0; waited < ms && !stop(); waited += 20)
        QThread::msleep(std::min(20, ms - waited));
}

LineKeeper::Open LineKeeper::ensureOpen(const std::function<bool()>& stop) {
    if (line_.isOpen()) return Open::Ready;
    while (!stop()) {
        for (int waited = 0; waited < reopenDelayMs_ && !stop(); waited += 200) {
            if (events_.waiting) events_.waiting();  // the loop is not hung: it waits for the port
            sleep(std::min(200, reopenDelayMs_ - waited), stop);
        }
        if (stop()) break;
        if (lossReported_ && giveUp_ && downClock_.elapsed() >= giveUpMs_) {
            if (events_.report)
                events_.report(QStringLiteral("port %1 did not come back within %2 s; giving up")
                                   .arg(line_.settings().portName)
                                   .arg(giveUpMs_ / 1000));
            return Open::GaveUp;
        }
        QString error;
        if (line_.open(&error)) {
            openedClock_.start();
            proven_ = false;
            return Open::Ready;
        }
        ++failedAttempts_;
        ++totalFailedAttempts_;
        if (!lossReported_) {
            if (events_.report) events_.report(QStringLiteral("%1; trying again").arg(error));
            wentDown();
        }
        // The observers learn that the values went stale while the line stays down.
        if (events_.stillDown) events_.stillDown();
        reopenDelayMs_ = nextDelay(reopenDelayMs_);
    }
    return Open::Stopped;
}

int LineKeeper::nextDelay(int ms) {
    return ms <= 0 ? kReopenFirstMs : std::min(ms * 2, kReopenMaxMs);
}

void LineKeeper::wentDown() {
    if (!lossReported_) downClock_.start();
    lossReported_ = true;
    if (events_.wentDown) events_.wentDown();
}

void LineKeeper::lost() {
    const bool quick = !proven_ || openedClock_.elapsed() < kLineSettleMs;
    reopenDelayMs_ = quick ? nextDelay(reopenDelayMs_) : kReopenFirstMs;
    if (lossReported_) {
        ++failedAttempts_;  // it never came back: one attempt more
        ++totalFailedAttempts_;
    } else {
        const QString why = line_.lastError();
        if (events_.report)
            events_.report(
                QStringLiteral("%1; reopening")
                    .arg(why.isEmpty()
                             ? QStringLiteral("%1: connection lost").arg(line_.settings().portName)
                             : why));
        failedAttempts_ = 0;
    }
    wentDown();
}

void LineKeeper::exchanged(const Exchange& ex) {
    if (proven_ || !ex.sent) return;
    if (ex.reply.isEmpty() && ex.stale.isEmpty() && !ex.broadcast) return;
    proven_ = true;
    if (!lossReported_) return;
    if (events_.report)
        events_.report(
            failedAttempts_ > 0
                ? QStringLiteral(
                      "port %1 is back (after %2 attempt(s) that failed or ended at once)")
                      .arg(line_.settings().portName)
                      .arg(failedAttempts_)
                : QStringLiteral("port %1 is back").arg(line_.settings().portName));
    lossReported_ = false;
    failedAttempts_ = 0;
    downBeforeMs_ += downClock_.elapsed();
}

qint64 LineKeeper::downMs() const {
    return downBeforeMs_ + (lossReported_ ? downClock_.elapsed() : 0);
}

}  // namespace host
