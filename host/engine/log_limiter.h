// SPDX-License-Identifier: MIT
// Log lines that outside input can repeat without end (a refused /set, a refused command): at
// most one line of each kind per interval (kRepeatIntervalMs). The first line of a kind goes out
// at once; those that follow within the interval are held back and counted, and when the
// interval is over the last of them goes out with the count of the others left out:
//
//   mqtt: write "Nope" = 1 refused: no variable "Nope" in the project ... and 4998 more like it
//   in the last 10 s
//
// Every line that goes out begins a new interval, so that a steady stream gives one line every
// interval; a kind that stays quiet for a whole interval goes out at once again. Nothing counted
// is lost: what is still held back when the limiter ends goes out then.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace host {

// How often a line of one kind goes out at most: once every 10 s.
constexpr qint64 kRepeatIntervalMs = 10000;

// The bookkeeping, with the time given (milliseconds of a steady clock).
class RepeatedLines {
public:
    explicit RepeatedLines(qint64 intervalMs = kRepeatIntervalMs) : intervalMs_(intervalMs) {}
    // What to log now for `line` of `kind`: the lines whose interval is over, then `line` itself
    // unless it is held back.
    QStringList take(const QString& kind, const QString& line, qint64 nowMs);
    // The lines whose interval is over by `nowMs`.
    QStringList due(qint64 nowMs);
    // Every line still held back, as of `nowMs` (at the end).
    QStringList drain(qint64 nowMs);
    // When the earliest interval ends; -1 while none is open.
    qint64 nextDueMs() const;

private:
    struct Kind {
        qint64 startMs = 0;  // when its last line went out
        int held = 0;        // lines held back since
        QString last;        // the last of them
    };
    QString heldLine(const Kind& k, qint64 nowMs) const;

    qint64 intervalMs_;
    QHash<QString, Kind> kinds_;  // those with an interval open
};

// RepeatedLines around a log function, with a thread of its own (started with the first line)
// that logs each count when its interval is over. `log` is called under the
// limiter's lock, from the caller's thread and from that one.
class LogLimiter {
public:
    using Log = std::function<void(const QString&)>;
    explicit LogLimiter(Log log, qint64 intervalMs = kRepeatIntervalMs);
    // Logs what is still held back.
    ~LogLimiter();
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    void log(const QString& kind, const QString& line);

private:
    void run();

    Log log_;
    std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    RepeatedLines lines_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace host
