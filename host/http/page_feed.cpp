// SPDX-License-Identifier: MIT
#include "http/page_feed.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace host {
namespace http {

namespace {

// Keeps what the page shows (the latest pass, trends per variable and for the line, recent frames
// and write outcomes) and turns it into JSON. publishPass stamps change times, extends the trends
// and swaps in an immutable snapshot; readers share that snapshot and get copies of the rest, all
// under one mutex. A snapshot builds its JSON on first demand, outside that mutex. Frames and
// writes carry rising numbers, so each reader keeps its own position and asks for what came since.
// A new pass, a write outcome or close wakes the readers in wait; a frame does not.
QJsonObject variableJson(const VariableView& v) {
    QJsonObject o;
    o.insert(QStringLiteral("label"), v.label);
    o.insert(QStringLiteral("area"), v.area);
    o.insert(QStringLiteral("address"), v.address);
    o.insert(QStringLiteral("station"), v.station);
    o.insert(QStringLiteral("type"), v.type);
    o.insert(QStringLiteral("unit"), v.unit);
    o.insert(QStringLiteral("value"), v.value);
    o.insert(QStringLiteral("text"), v.text);
    o.insert(QStringLiteral("quality"), v.quality);
    if (!v.reason.isEmpty()) o.insert(QStringLiteral("reason"), v.reason);
    o.insert(QStringLiteral("source"), v.source);
    o.insert(QStringLiteral("writable"), v.writable);
    o.insert(QStringLiteral("polled"), v.polled);
    if (v.hasNumber) o.insert(QStringLiteral("number"), v.number);
    // Null stands for a change time that is not known, so the page need not treat 0 as a date.
    o.insert(QStringLiteral("changed"),
             v.changedMs > 0 ? QJsonValue(double(v.changedMs)) : QJsonValue(QJsonValue::Null));
    return o;
}

QJsonObject lineJson(const LineView& l) {
    QJsonObject o;
    // The counters go out as double, the number type of JSON here; whole numbers stay exact up to
    // 2^53.
    o.insert(QStringLiteral("requests"), double(l.requests));
    o.insert(QStringLiteral("good"), double(l.good));
    o.insert(QStringLiteral("retries"), double(l.retries));
    o.insert(QStringLiteral("failures"), double(l.failures));
    o.insert(QStringLiteral("timeouts"), double(l.timeouts));
    o.insert(QStringLiteral("strays"), double(l.strays));
    o.insert(QStringLiteral("lateReplies"), double(l.lateReplies));
    o.insert(QStringLiteral("echoes"), double(l.echoes));
    o.insert(QStringLiteral("repeats"), double(l.repeats));
    o.insert(QStringLiteral("guardMs"), l.guardMs);
    o.insert(QStringLiteral("passes"), double(l.passes));
    o.insert(QStringLiteral("seconds"), l.seconds);
    // Before any time has been counted the rate is 0.0, which avoids a division by zero.
    o.insert(QStringLiteral("passRate"), l.seconds > 0 ? l.passes / l.seconds : 0.0);
    o.insert(QStringLiteral("lineUp"), l.lineUp);
    QJsonObject pass;
    pass.insert(QStringLiteral("requests"), l.passRequests);
    pass.insert(QStringLiteral("retries"), l.passRetries);
    pass.insert(QStringLiteral("failures"), l.passFailures);
    pass.insert(QStringLiteral("ms"), l.passMs);
    o.insert(QStringLiteral("lastPass"), pass);
    // The whole block is left out when the store is off. "dropped" is the sum of the four causes
    // listed after it: 2 by age, 1 by size, 0 unwritable and 3 unknown give 6.
    if (l.store.enabled) {
        const StoreView& st = l.store;
        o.insert(QStringLiteral("store"),
                 QJsonObject{
                     {QStringLiteral("waiting"), double(st.waiting)},
                     {QStringLiteral("forwarded"), double(st.forwarded)},
                     {QStringLiteral("dropped"), double(st.droppedByAge + st.droppedBySize +
                                                        st.droppedUnwritable + st.droppedUnknown)},
                     {QStringLiteral("droppedByAge"), double(st.droppedByAge)},
                     {QStringLiteral("droppedBySize"), double(st.droppedBySize)},
                     {QStringLiteral("droppedUnwritable"), double(st.droppedUnwritable)},
                     {QStringLiteral("droppedUnknown"), double(st.droppedUnknown)},
                     {QStringLiteral("oldest"),
                      st.oldestMs > 0 ? QJsonValue(double(st.oldestMs)) : QJsonValue()}});
    }
    QJsonArray stations;
    for (const StationView& s : l.stations) {
        QJsonObject so;
        so.insert(QStringLiteral("station"), s.station);
        so.insert(QStringLiteral("answered"), s.answered);
        so.insert(QStringLiteral("good"), double(s.good));
        so.insert(QStringLiteral("failed"), double(s.failed));
        // A station with no counted request has no availability, so it gets null rather than 0; 90
        // good and 10 failed give 0.9.
        const quint64 all = s.good + s.failed;
        so.insert(QStringLiteral("availability"),
                  all ? QJsonValue(double(s.good) / double(all)) : QJsonValue(QJsonValue::Null));
        stations.append(so);
    }
    o.insert(QStringLiteral("stations"), stations);
    return o;
}

// The broker's front end: the broker in use and the JSON bridge's queue (engine/gateway_stats.h).
QJsonObject brokerJson(const BrokerView& b) {
    QJsonObject o;
    o.insert(QStringLiteral("connected"), b.connected);
    o.insert(QStringLiteral("broker"),
             b.broker.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(b.broker));
    o.insert(QStringLiteral("brokerIndex"), b.brokerIndex);
    o.insert(QStringLiteral("brokers"), b.brokers);
    o.insert(QStringLiteral("connections"), double(b.connections));
    o.insert(QStringLiteral("valuesSent"), double(b.sent));
    o.insert(QStringLiteral("valuesMerged"), double(b.merged));
    o.insert(QStringLiteral("valuesHeldBack"), double(b.heldBack));
    o.insert(QStringLiteral("qualityMerged"), double(b.qualityMerged));
    o.insert(QStringLiteral("valuesWaiting"), double(b.waiting));
    o.insert(QStringLiteral("queueBound"), double(b.queueBound));
    o.insert(QStringLiteral("inFlight"), b.inFlight);
    o.insert(QStringLiteral("window"), b.window);
    return o;
}

}  // namespace

const QByteArray& PassSnapshot::valuesJson() const {
    // Several request threads may ask at once: the first builds the text, the others wait for it
    // and share it. The returned reference lives only as long as the snapshot, so the caller must
    // hold its shared pointer while using it.
    std::call_once(valuesOnce_, [this] {
        QJsonArray vars;
        for (const VariableView& v : pass_.variables) vars.append(variableJson(v));
        QJsonObject o;
        o.insert(QStringLiteral("pass"), double(pass_.number));
        o.insert(QStringLiteral("time"), double(pass_.endedMs));
        o.insert(QStringLiteral("variables"), vars);
        values_ = QJsonDocument(o).toJson(QJsonDocument::Compact);
    });
    return values_;
}

const QByteArray& PassSnapshot::statsJson() const {
    // Has its own flag, so a reader that wants only the statistics does not pay for the list of
    // variables.
    std::call_once(statsOnce_, [this] {
        QJsonObject o;
        o.insert(QStringLiteral("pass"), double(pass_.number));
        o.insert(QStringLiteral("time"), double(pass_.endedMs));
        o.insert(QStringLiteral("line"), lineJson(pass_.line));
        if (pass_.broker.enabled) o.insert(QStringLiteral("broker"), brokerJson(pass_.broker));
        stats_ = QJsonDocument(o).toJson(QJsonDocument::Compact);
    });
    return stats_;
}

PageFeed::PageFeed(const FeedLimits& limits) : limits_(limits) {}

void PageFeed::publishPass(PassView pass) {
    // The pass's own end time, not the clock, dates every point and change below.
    const qint64 nowMs = pass.endedMs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int n = pass.variables.size();
        // History, change times and last texts are kept by index, so they are valid only while the
        // labels stay the same in the same order. A, B becoming B, A counts as a new list and
        // starts them afresh; the line's own trend carries on.
        bool sameList = labels_.size() == n;
        for (int i = 0; sameList && i < n; ++i) sameList = labels_[i] == pass.variables[i].label;
        if (!sameList) {
            labels_.resize(n);
            for (int i = 0; i < n; ++i) labels_[i] = pass.variables[i].label;
            history_ = QVector<std::deque<HistoryPoint>>(n);
            changedMs_ = QVector<qint64>(n, 0);
            lastText_ = QVector<QString>(n);
        }
        for (int i = 0; i < n; ++i) {
            VariableView& v = pass.variables[i];
            // Quality is part of the comparison, so a value that turns bad with the same text
            // counts as changed. The joining space makes even an empty value differ from the fresh
            // lastText_, so the first pass of a list stamps every variable.
            const QString shown = v.quality + QLatin1Char(' ') + v.text;
            if (shown != lastText_[i]) {
                lastText_[i] = shown;
                changedMs_[i] = nowMs;
            }
            // A change time already set by the publisher is kept.
            if (v.changedMs == 0) v.changedMs = changedMs_[i];
            // Without a number no point is added; older points stay until they age out.
            if (!v.hasNumber) continue;
            std::deque<HistoryPoint>& h = history_[i];
            // One point per slot of historySpacingMs: a later value in the same slot replaces
            // it, so the trend always ends at the current value.
            if (!h.empty() && sameSlot(h.back().ms, nowMs))
                h.back() = HistoryPoint{nowMs, v.number};
            else
                h.push_back(HistoryPoint{nowMs, v.number});
        }
        LinePoint lp{nowMs, pass.line.passMs, pass.line.passFailures, pass.line.passRetries};
        if (!line_.empty() && sameSlot(line_.back().ms, nowMs)) {
            // Folded into the last point: the longest pass time and every failure count.
            LinePoint& last = line_.back();
            // Passes of 40 ms with 1 failure and 55 ms with 2 in one slot become one point of 55
            // ms with 3 failures.
            last.ms = nowMs;
            last.passMs = std::max(last.passMs, lp.passMs);
            last.failures += lp.failures;
            last.retries += lp.retries;
        } else {
            line_.push_back(lp);
        }
        trimLocked(nowMs);
        // Comes last because pass is moved from here. Readers still holding the previous snapshot
        // keep it unchanged.
        latest_ = std::make_shared<const PassSnapshot>(std::move(pass));
    }
    changed_.notify_all();
}

// Slots are fixed divisions of time, not distances between points: with a spacing of 1000, times
// 1000 and 1999 share a slot, while 1999 and 2000 do not. A spacing of 0 or less is taken as 1,
// which keeps the division valid.
bool PageFeed::sameSlot(qint64 a, qint64 b) const {
    const qint64 spacing = std::max(1, limits_.historySpacingMs);
    return a / spacing == b / spacing;
}

// The caller must hold mutex_. Dropping from the front relies on points being in time order. With
// historySeconds 600 and nowMs 1000000 the bound is 400000, and a point at exactly that time
// stays.
void PageFeed::trimLocked(qint64 nowMs) {
    const qint64 oldest = nowMs - qint64(limits_.historySeconds) * 1000;
    for (std::deque<HistoryPoint>& h : history_)
        while (!h.empty() && h.front().ms < oldest) h.pop_front();
    while (!line_.empty() && line_.front().ms < oldest) line_.pop_front();
}

void PageFeed::addExchange(ExchangeView exchange) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Numbered under the lock, so the frames in trace_ run in order without gaps;
        // exchangesSince counts on this to work out what a reader missed.
        exchange.seq = nextExchange_++;
        trace_.push_back(std::move(exchange));
        while (int(trace_.size()) > limits_.traceLength) trace_.pop_front();
    }
    // No wake-up: on a fast line that would be one per frame for every reader. The readers
    // collect the frames at their own pace.
}

void PageFeed::addWrite(const PageWrite& outcome) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.push_back(outcome);
        // Counts outcomes in order of arrival. This is the number writesSince goes by, not the id
        // of the write, since outcomes may arrive in another order than the requests.
        ++lastWrite_;
        while (int(writes_.size()) > limits_.writeLength) writes_.pop_front();
    }
    changed_.notify_all();
}

// Null until the first pass is published, so callers must check it.
std::shared_ptr<const PassSnapshot> PageFeed::latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

QVector<HistoryPoint> PageFeed::history(const QString& label) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const int i = labels_.indexOf(label);
    // An unknown label gives an empty list, just as a variable without numbers does.
    if (i < 0) return {};
    return QVector<HistoryPoint>(history_[i].begin(), history_[i].end());
}

QVector<LinePoint> PageFeed::lineHistory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return QVector<LinePoint>(line_.begin(), line_.end());
}

// Returns frames numbered above since, oldest first, and sets next to the position for the
// following call; next must not be null, skipped may be. A max of 0 or less means no limit. With
// frames 11 to 20 kept, since 5 and max 4, it returns 17 to 20 and skipped is 20 - 5 - 4 = 11,
// frames 6 to 16. With since 0 it counts from frame 11, so skipped is 6.
QVector<ExchangeView> PageFeed::exchangesSince(quint64 since, quint64* next, int max,
                                               quint64* skipped) const {
    std::lock_guard<std::mutex> lock(mutex_);
    QVector<ExchangeView> out;
    std::size_t first = 0;
    while (first < trace_.size() && trace_[first].seq <= since) ++first;
    // The newest `max` of them; those before were never seen by this reader.
    const std::size_t n = trace_.size() - first;
    const std::size_t take = max > 0 && n > std::size_t(max) ? std::size_t(max) : n;
    const quint64 newest = nextExchange_ - 1;
    // Frames after `since` that this reader will never see: fallen off the ring, or left out. A
    // first look (since 0) starts at the oldest frame kept.
    const quint64 after = since > 0 || trace_.empty() ? since : trace_.front().seq - 1;
    // The comparison keeps the unsigned subtraction from wrapping when the reader is already up to
    // date.
    if (skipped) *skipped = newest > after ? newest - after - take : 0;
    out.reserve(int(take));
    for (std::size_t i = trace_.size() - take; i < trace_.size(); ++i) out.append(trace_[i]);
    *next = newest;
    return out;
}

QVector<PageWrite> PageFeed::writesSince(quint64 since, quint64* next) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // With lastWrite_ 12 and 5 outcomes kept, first is 8; since 10 then returns numbers 11 and 12.
    // Outcomes that have already left the ring are passed over without a count.
    QVector<PageWrite> out;
    // writes_ holds the last writeLength outcomes; the first of them is number first.
    const quint64 first = lastWrite_ - writes_.size() + 1;
    for (std::size_t i = 0; i < writes_.size(); ++i)
        if (first + i > since) out.append(writes_[i]);
    *next = lastWrite_;
    return out;
}

// The present position of pass, frames and writes, in the form wait compares against; the pass is
// 0 while none is published.
PageFeed::Seen PageFeed::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Seen{latest_ ? latest_->pass().number : 0, nextExchange_ - 1, lastWrite_};
}

PageFeed::Seen PageFeed::wait(const Seen& seen, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Repeats the body of now() because calling it would lock mutex_ a second time on this thread.
    auto current = [this] {
        return Seen{latest_ ? latest_->pass().number : 0, nextExchange_ - 1, lastWrite_};
    };
    // The condition is tested before sleeping, so a pass or write that came since the caller's
    // last look returns at once. A frame alone does not end the wait, but its number is in the
    // result. After a timeout the result may equal seen.
    changed_.wait_for(lock, timeout, [&] {
        const Seen c = current();
        return closed_ || c.pass != seen.pass || c.write != seen.write;
    });
    return current();
}

void PageFeed::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing here clears it again: from now on wait returns immediately, so a reader's loop
        // must test closed() to end. Setting it under the lock keeps a reader about to sleep from
        // missing the wake-up.
        closed_ = true;
    }
    changed_.notify_all();
}

bool PageFeed::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

// Bytes 01 03 ff become "01 03 FF".
QByteArray hexText(const QByteArray& bytes) { return bytes.toHex(' ').toUpper(); }

QJsonValue toJson(const ExchangeView& e) {
    QJsonObject o;
    o.insert(QStringLiteral("seq"), double(e.seq));
    o.insert(QStringLiteral("time"), double(e.ms));
    o.insert(QStringLiteral("direction"), e.direction);
    o.insert(QStringLiteral("station"), e.station);
    o.insert(QStringLiteral("bytes"), QString::fromLatin1(hexText(e.bytes)));
    o.insert(QStringLiteral("verdict"), e.verdict);
    // Only received frames carry the member, and it is null when no latency was measured; 12500
    // microseconds become 12.5.
    if (e.direction == QLatin1String("rx"))
        o.insert(QStringLiteral("latencyMs"),
                 e.hasLatency ? QJsonValue(e.latencyUs / 1000.0) : QJsonValue(QJsonValue::Null));
    return o;
}

// serveWrite answers with this same form, so a direct answer and an outcome read from the feed
// have the same members.
QJsonValue toJson(const PageWrite& w) {
    QJsonObject o;
    o.insert(QStringLiteral("id"), double(w.id));
    o.insert(QStringLiteral("label"), w.label);
    o.insert(QStringLiteral("value"), w.value);
    o.insert(QStringLiteral("outcome"), w.outcome);
    o.insert(QStringLiteral("reason"), w.reason);
    o.insert(QStringLiteral("time"), double(w.ms));
    return o;
}

}  // namespace http
}  // namespace host
