// SPDX-License-Identifier: MIT
// What the commissioning page shows, kept apart from the polling loop: the polling side hands in
// a copy of every pass (values, qualities, line statistics) and every exchange on the line; the
// HTTP threads read from here and never from the loop or the driver.
//
// publishPass and addExchange take the lock only to swap a pointer and append to bounded rings,
// so the polling loop never waits for a page: serialising to JSON happens on the reader's side,
// outside the lock, once per pass however many pages are open.
#pragma once

#include "engine/pass_model.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QVector>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace host {
namespace http {

// One variable of a pass, as the table shows it.
struct VariableView {
    QString label;
    int area = 0;
    QString address;  // as the project gives it
    int station = 0;
    QString type;  // "" for raw bits and words
    QString unit;
    QJsonValue value;  // the engineering value (an array for an array); null when not known
    QString text;      // the value as a person reads it, "?" for elements not known
    QString quality;   // "good", "stale", "unknown", "unconfirmed", "bad"
    QString reason;    // why it is bad (a PLC that holds NaN, say); empty otherwise
    QString source;    // where the value came from: "read", "written", "unconfirmed", "none"
    bool writable = false;
    bool polled = true;
    // A number to draw in a trend (a scalar numeric or bool value that is known).
    bool hasNumber = false;
    double number = 0;
    // When its value or quality last changed (ms since the epoch); -1: not known; 0: the feed
    // finds it out, from the passes it is given.
    qint64 changedMs = 0;
};

struct StationView {
    int station = 0;
    bool answered = false;  // it gave a good reply at least once
    quint64 good = 0;       // read blocks answered
    quint64 failed = 0;     // read blocks given up
};

// The store on disk for the time without a broker (--store), as the bridge counts it.
struct StoreView {
    bool enabled = false;
    quint64 waiting = 0;  // changes held, not yet acknowledged by the broker
    quint64 forwarded = 0;
    quint64 droppedByAge = 0;
    quint64 droppedBySize = 0;
    quint64 droppedUnwritable = 0;
    quint64 droppedUnknown = 0;
    qint64 oldestMs = 0;  // when the oldest change held changed; 0: none held
};

// The broker connection and the JSON bridge's queue of values (with --mqtt), as the bridge
// counts them (engine/gateway_stats.h).
struct BrokerView {
    bool enabled = false;
    bool connected = false;
    QString broker;  // in use or tried last, "mqtt://HOST:PORT"; empty before the first attempt
    int brokerIndex = -1;
    int brokers = 0;
    quint64 connections = 0;
    quint64 sent = 0;
    quint64 merged = 0;
    quint64 heldBack = 0;
    quint64 qualityMerged = 0;
    quint64 waiting = 0;
    quint64 queueBound = 0;
    int inFlight = 0;
    int window = 0;
};

// The statistics of the run so far, and those of the pass that just ended.
struct LineView {
    quint64 requests = 0;
    quint64 good = 0;
    quint64 retries = 0;
    quint64 failures = 0;  // requests given up
    quint64 timeouts = 0;  // exchanges that ended without a byte of reply
    quint64 strays = 0;
    quint64 lateReplies = 0;
    quint64 echoes = 0;
    quint64 repeats = 0;  // copies of earlier frames the line delivered
    double guardMs = 0;   // the guard kept after every reply
    quint64 passes = 0;
    double seconds = 0;  // time spent polling
    // The pass that just ended.
    int passRequests = 0;
    int passRetries = 0;
    int passFailures = 0;
    double passMs = 0;
    bool lineUp = true;  // false while the port is gone
    QVector<StationView> stations;
    StoreView store;
};

struct PassView {
    quint64 number = 0;  // the pass's number, from 1
    qint64 endedMs = 0;  // wall clock (ms since the epoch) when the pass ended
    QVector<VariableView> variables;
    LineView line;
    // The run's counts as the poller handed them on, and which stations answer: GET /metrics.
    PollStats stats;
    QVector<StationStatus> stations;
    BrokerView broker;
};

// One frame on the line.
struct ExchangeView {
    quint64 seq = 0;  // given by the feed
    // Wall clock, ms since the epoch: a request's end on the line, a reply's last byte (after a
    // time-out: when the wait ran out); dropped bytes carry the time the host had them by.
    qint64 ms = 0;
    QString direction;  // "tx", "rx", "dropped"
    int station = 0;    // 0: broadcast or not known
    QByteArray bytes;
    // "sent" for requests; for the rest: "good", "retried", "stray", "late", "echo",
    // "time-out", "failed"
    QString verdict;
    // A reply ("rx") of at least one byte: the time from the request's end to the reply's last
    // byte, as the line measured it.
    bool hasLatency = false;
    qint64 latencyUs = 0;
};

// One write from a page and its outcome, as the page shows it.
struct PageWrite {
    quint64 id = 0;  // given by the server
    QString label;
    QString value;
    QString outcome;  // "confirmed", "superseded", "failed", "refused", "pending"
    QString reason;
    qint64 ms = 0;
};

// Where the server hands writes from the page: the page's front end to the host's one write
// admission (http/page_observer.h). `done` is called once with the true outcome, from any thread
// (at once when the write is refused).
class PageWriteHandler {
public:
    virtual ~PageWriteHandler() = default;
    virtual void submit(const QString& label, const QString& value,
                        std::function<void(const PageWrite&)> done) = 0;
};

struct FeedLimits {
    int historySeconds = 600;    // trends and the line chart reach this far back
    int historySpacingMs = 250;  // at most one point per variable in this time
    int traceLength = 400;       // exchanges kept for the bus monitor
    int writeLength = 50;        // write outcomes kept
};

struct HistoryPoint {
    qint64 ms = 0;
    double value = 0;
};

struct LinePoint {
    qint64 ms = 0;
    double passMs = 0;
    int failures = 0;  // requests given up in that pass, or in the passes folded into it
    int retries = 0;
};

// A pass and its JSON, made once by the first reader that needs it.
class PassSnapshot {
public:
    explicit PassSnapshot(PassView pass) : pass_(std::move(pass)) {}
    const PassView& pass() const { return pass_; }
    // {"pass":N,"time":MS,"variables":[...]} and {"pass":N,"time":MS,"line":{...}}
    const QByteArray& valuesJson() const;
    const QByteArray& statsJson() const;

private:
    PassView pass_;
    mutable std::once_flag valuesOnce_, statsOnce_;
    mutable QByteArray values_, stats_;
};

class PageFeed {
public:
    explicit PageFeed(const FeedLimits& limits = FeedLimits());

    // The polling side.
    void publishPass(PassView pass);
    void addExchange(ExchangeView exchange);
    void addWrite(const PageWrite& outcome);

    // The readers.
    std::shared_ptr<const PassSnapshot> latest() const;
    // Trend points of a variable (by label) and the line's points, oldest first.
    QVector<HistoryPoint> history(const QString& label) const;
    QVector<LinePoint> lineHistory() const;
    // Exchanges with a sequence number above `since`, oldest first, at most the newest `max`
    // of them (0: all kept); *next the number to ask for next time, *skipped how many frames
    // after `since` are not among them (fallen off the ring or left out). `since` 0 is a
    // reader's first look: what fell off the ring before it is history, not skipped.
    QVector<ExchangeView> exchangesSince(quint64 since, quint64* next, int max = 0,
                                         quint64* skipped = nullptr) const;
    QVector<PageWrite> writesSince(quint64 since, quint64* next) const;

    struct Seen {
        quint64 pass = 0;
        quint64 exchange = 0;
        quint64 write = 0;
    };
    // Waits until a newer pass or write outcome than `seen` came, `timeout` passed, or close()
    // was called (new exchanges wake nobody: readers look for them at their own pace). Returns
    // what is there now.
    Seen wait(const Seen& seen, std::chrono::milliseconds timeout) const;
    Seen now() const;
    // Wakes every waiting reader for good (the server is stopping).
    void close();
    bool closed() const;

    const FeedLimits& limits() const { return limits_; }

private:
    void trimLocked(qint64 nowMs);
    bool sameSlot(qint64 a, qint64 b) const;

    FeedLimits limits_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool closed_ = false;
    std::shared_ptr<const PassSnapshot> latest_;
    QVector<QString> labels_;
    QVector<std::deque<HistoryPoint>> history_;  // per variable, in the pass's order
    std::deque<LinePoint> line_;
    std::deque<ExchangeView> trace_;
    std::deque<PageWrite> writes_;
    quint64 nextExchange_ = 1;
    quint64 lastWrite_ = 0;
    // When each variable's value last changed (its text or quality), by position.
    QVector<qint64> changedMs_;
    QVector<QString> lastText_;
};

// "01 03 00 0A 00 01"
QByteArray hexText(const QByteArray& bytes);
QJsonValue toJson(const ExchangeView& exchange);
QJsonValue toJson(const PageWrite& outcome);

}  // namespace http
}  // namespace host
