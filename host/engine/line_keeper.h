// SPDX-License-Identifier: MIT
// Keeps the line to the PLC open for the pass loop: opens it, notices when it is lost, opens it
// again with back-off, and with a pass count gives up after a while.
//
// The line's state as the log tells it: one line when it is lost (or cannot be opened), one when
// it is back. A connection counts as back once bytes came back on it (a broadcast, which expects
// none, once it went out): a device server that accepts and then resets or closes, says nothing,
// or is a listener on its way out brings no "is back". A connection that fails, or ends before it
// brought a byte or within kLineSettleMs of opening, doubles the wait before the next attempt, up
// to kReopenMaxMs; the "is back" line counts the attempts that failed meanwhile. Only a run with
// a pass count gives up, once the line has been gone kReopenGiveUpMs; a service keeps trying.
#pragma once

#include "line/rtu_line.h"

#include <QElapsedTimer>
#include <QString>

#include <functional>

namespace host {

// The milliseconds a lost port is tried again before a run with a pass count gives up.
constexpr int kReopenGiveUpMs = 30000;
// The back-off of a line that cannot be opened, or is lost soon after: the first wait, doubled
// after every such attempt up to the last.
constexpr int kReopenFirstMs = 100;
constexpr int kReopenMaxMs = 5000;
// A connection lost within this time of opening counts as a failed attempt.
constexpr int kLineSettleMs = 1000;

class LineKeeper {
public:
    // What the keeper tells the pass loop; each may be empty.
    struct Events {
        std::function<void(const QString&)> report;  // a line for the log
        std::function<void()> waiting;               // it waits for the port: the loop is alive
        std::function<void()> wentDown;              // the line is lost (or lost again)
        std::function<void()> stillDown;             // an attempt to open it failed again
    };

    // `giveUp`: a run with a pass count gives up once the line has been gone `giveUpMs`.
    LineKeeper(RtuLine& line, bool giveUp, Events events, int giveUpMs = kReopenGiveUpMs);

    // The loop begins (the caller may have opened the line already).
    void started();
    enum class Open { Ready, Stopped, GaveUp };
    // Returns once the line is open, the stop is asked, or (with a pass count) it stayed gone.
    Open ensureOpen(const std::function<bool()>& stop);
    // An exchange found the port lost (it is closed now).
    void lost();
    // After an exchange that went out: bytes back (or a broadcast out) prove the line is there.
    void exchanged(const Exchange& ex);

    bool down() const { return lossReported_; }
    // Attempts that failed (to open, or lost again at once) since the line was lost.
    int failedAttempts() const { return failedAttempts_; }
    // The same over the whole run, and the time the line was down in all (the outage going on
    // included): the statistics of an outage.
    quint64 totalFailedAttempts() const { return totalFailedAttempts_; }
    qint64 downMs() const;
    // The wait before the next attempt to open.
    int reopenDelayMs() const { return reopenDelayMs_; }

private:
    static int nextDelay(int ms);
    void wentDown();
    void sleep(int ms, const std::function<bool()>& stop) const;

    RtuLine& line_;
    bool giveUp_;
    Events events_;
    int giveUpMs_;
    bool lossReported_ = false;  // a lost port was reported and is not back yet
    bool proven_ = false;        // an exchange on this connection showed the line is there
    QElapsedTimer openedClock_;  // since the line was last opened
    QElapsedTimer downClock_;    // since the loss was reported
    int reopenDelayMs_ = 0;
    int failedAttempts_ = 0;
    quint64 totalFailedAttempts_ = 0;
    qint64 downBeforeMs_ = 0;  // the outages that ended
};

}  // namespace host
