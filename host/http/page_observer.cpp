// SPDX-License-Identifier: MIT
#include "http/page_observer.h"

#include <QDateTime>
#include <QJsonArray>
#include <QMutexLocker>
#include <QStringList>

#include <cmath>
#include <optional>

namespace host {
namespace http {

namespace {

// Translates what the polling engine reports into the page's own view types, and carries writes
// from the page to the write queue and their outcomes back. passEnded builds a complete PassView
// and publishes it; exchanged splits one exchange into frames for the bus monitor and keeps the
// time-out and station counts that the next passEnded shows. Those counts are touched without a
// lock, so the two must not run at the same time. submit and writeEnded may meet from different
// threads and share the map of waiting callbacks under mutex_.
QString sourceText(const ValueRow& r) {
    bool unknown = false, unconfirmed = false, written = false;
    for (int i = 0; i < r.values.size(); ++i) {
        switch (r.sourceOf(i)) {
        case ValueSource::Unknown: unknown = true; break;
        case ValueSource::Unconfirmed: unconfirmed = true; break;
        case ValueSource::Written: written = true; break;
        case ValueSource::Read: break;
        }
    }
    // The least certain element speaks for the whole row: one unknown among ten read values gives
    // "unknown", and "read" is left only when no element is anything else.
    if (unknown) return QStringLiteral("unknown");
    if (unconfirmed) return QStringLiteral("unconfirmed");
    if (written) return QStringLiteral("written");
    return QStringLiteral("read");
}

// The value as the API gives it; JSON has no NaN or infinity: such a float is null.
QJsonValue jsonOf(const EngValue& e) {
    if (e.unknown) return QJsonValue();
    switch (e.kind) {
    case EngValue::Kind::Bool: return e.b;
    // The number travels as a double, which holds integers exactly up to 9007199254740992 (2 to
    // the power of 53).
    case EngValue::Kind::Int: return double(e.i);
    case EngValue::Kind::UInt: return double(e.u);
    case EngValue::Kind::Real: return std::isfinite(e.d) ? QJsonValue(e.d) : QJsonValue();
    case EngValue::Kind::Text: return e.text;
    }
    // Reached only by a kind outside the cases above; it is then null, like an unknown value.
    return QJsonValue();
}

// False means there is no point to draw. *out may have been written even then, with a NaN for
// instance, so callers must go by the result and not by the number.
bool numberOf(const EngValue& e, double* out) {
    if (e.unknown) return false;
    switch (e.kind) {
    case EngValue::Kind::Bool: *out = e.b ? 1 : 0; return true;
    case EngValue::Kind::Int: *out = double(e.i); return true;
    case EngValue::Kind::UInt: *out = double(e.u); return true;
    case EngValue::Kind::Real: *out = e.d; return std::isfinite(e.d);
    case EngValue::Kind::Text: return false;
    }
    return false;
}

}  // namespace

// Typed rows show their decoded engineering value, the others their raw bits or words. In both, an
// unknown element is null in the JSON, and only a single known value yields a number for the
// trend.
VariableView variableView(const ValueRow& r, bool writable) {
    VariableView v;
    v.label = r.label;
    v.area = r.area;
    v.address = r.address;
    v.station = r.station;
    v.polled = r.polled;
    // A time not known becomes -1 and not 0, because 0 would tell the feed to work out the change
    // itself.
    v.changedMs = r.changedMs > 0 ? r.changedMs : -1;  // the poller sees every pass
    v.writable = writable;
    v.quality = QLatin1String(qualityName(r.quality));
    if (r.quality == Quality::Bad || r.quality == Quality::Uncertain) v.reason = r.qualityReason;
    v.source = sourceText(r);
    if (r.typed) {
        v.type = QLatin1String(valueTypeName(r.format.type));
        v.unit = r.format.unit;
        v.text = displayValue(r.value);
        // Goes by the declared shape and not by the count: an array of one element stays a JSON
        // array. A scalar without elements leaves the value null.
        if (r.value.array) {
            QJsonArray a;
            for (const EngValue& e : r.value.elements) a.append(jsonOf(e));
            v.value = a;
        } else if (!r.value.elements.isEmpty()) {
            v.value = jsonOf(r.value.elements[0]);
        }
        if (!r.value.array && r.value.elements.size() == 1)
            v.hasNumber = numberOf(r.value.elements[0], &v.number);
    } else {
        // Values 17, not known and 3 give the text "17 ? 3" and the JSON [17,null,3].
        QStringList parts;
        QJsonArray values;
        for (int i = 0; i < r.values.size(); ++i) {
            const bool known = r.known(i);
            parts << (known ? QString::number(r.values[i]) : QStringLiteral("?"));
            values.append(known ? QJsonValue(r.values[i]) : QJsonValue());
        }
        v.text = parts.join(QLatin1Char(' '));
        // A single raw value is given bare, not as an array of one.
        v.value = values.size() == 1 ? values.at(0) : QJsonValue(values);
        if (r.values.size() == 1 && r.known(0)) {
            v.hasNumber = true;
            v.number = r.values[0];
        }
    }
    return v;
}

PageObserver::PageObserver(const Project& project, WriteQueue& queue, PageFeed& feed, bool writes)
    : project_(project), writes_(project, FrontEnd::Page, writes), feed_(feed) {
    // Comes last, when all members are built, because it hands out a pointer to this object; the
    // object must stay at its address while the queue can still use it.
    writes_.attach(&queue, this);
}

// Finds the station's counts or adds them at the end, so the page lists stations in the order they
// first turned up. Use the reference before asking for another station, since adding an entry may
// move the others.
PageObserver::StationCount& PageObserver::station(int s) {
    for (auto& p : stations_)
        if (p.first == s) return p.second;
    stations_.emplace_back(s, StationCount());
    return stations_.back().second;
}

void PageObserver::passEnded(const PassModel& model) {
    // Only these two kinds change the state; a report of another kind keeps what was known before.
    if (model.kind == PassKind::LineDown) lineUp_ = false;
    if (model.kind == PassKind::Pass) lineUp_ = true;
    PassView p;
    p.number = model.stats.passes;
    p.endedMs = QDateTime::currentMSecsSinceEpoch();
    p.variables.reserve(model.rows.size());
    for (int i = 0; i < model.rows.size(); ++i) {
        // The row's position doubles as the variable's index for the write admission, so the rows
        // must keep the order it knows.
        p.variables.append(variableView(model.rows[i], writes_.writable(i)));
    }
    // The counts also go along unchanged for GET /metrics; the LineView below is the page's
    // selection of them.
    p.stats = model.stats;
    p.stations = model.stations;
    LineView& l = p.line;
    l.requests = model.stats.framesSent;
    l.good = model.stats.repliesGood;
    l.retries = model.stats.retries;
    l.failures = model.stats.failures;
    // Counted in exchanged, unlike its neighbours, which are copied from the poller's statistics.
    l.timeouts = timeouts_;
    l.strays = model.stats.strays;
    l.lateReplies = model.stats.lateReplies;
    l.echoes = model.stats.echoes;
    l.repeats = model.stats.repeats;
    l.guardMs = double(model.stats.guardUs) / 1000.0;
    l.passes = model.stats.passes;
    if (!runClock_.isValid()) runClock_.start();
    // The poller's own time is preferred; without it, the time since the first exchange or report
    // seen here stands in.
    l.seconds = model.stats.seconds > 0 ? model.stats.seconds : runClock_.nsecsElapsed() / 1e9;
    l.lineUp = lineUp_;
    // Other reports do not end a pass, so their figures for the last pass stay at 0.
    if (model.kind == PassKind::Pass) {
        l.passRequests = model.pass.requests;
        l.passRetries = model.pass.retries;
        l.passFailures = model.pass.failures;
        l.passMs = model.pass.milliseconds;
    }
    // Stations the project polls, in the order they first answered or were asked.
    for (const ValueRow& r : model.rows)
        if (r.polled && r.stationAnswered) station(r.station).answered = true;
    for (const auto& s : stations_)
        l.stations.append(StationView{s.first, s.second.answered, s.second.good, s.second.failed});
    // The gateway is optional, and so is its store; without either, the view keeps its defaults
    // with enabled false.
    if (gateway_ && gateway_->store.enabled.load()) {
        const StoreStats& st = gateway_->store;
        l.store.enabled = true;
        l.store.waiting = st.waiting.load();
        l.store.forwarded = st.forwarded.load();
        l.store.droppedByAge = st.droppedByAge.load();
        l.store.droppedBySize = st.droppedBySize.load();
        l.store.droppedUnwritable = st.droppedUnwritable.load();
        l.store.droppedUnknown = st.droppedUnknown.load();
        l.store.oldestMs = st.oldestMs.load();
    }
    if (gateway_ && gateway_->broker.enabled.load()) {
        const BrokerStats& b = gateway_->broker;
        BrokerView& v = p.broker;
        v.enabled = true;
        v.connected = b.connected.load();
        v.broker = b.broker();
        v.brokerIndex = b.brokerIndex.load();
        v.brokers = b.brokers.load();
        v.connections = b.connections.load();
        v.sent = b.sent.load();
        v.merged = b.merged.load();
        v.heldBack = b.heldBack.load();
        v.qualityMerged = b.qualityMerged.load();
        v.waiting = b.waiting.load();
        v.queueBound = b.queueBound.load();
        v.inFlight = b.inFlight.load();
        v.window = b.window.load();
    }
    feed_.publishPass(std::move(p));
}

// Frames are added in the order they belong on the line: late bytes, request, echo, strays, reply,
// surplus. The monitor lists them as they are added, so moving a call reorders the trace.
void PageObserver::exchanged(const ExchangeRecord& r) {
    if (!runClock_.isValid()) runClock_.start();
    const Exchange& ex = r.line;
    // Each frame at its own time. Dropped bytes at the time the host had them by: late ones
    // before the request went out, the echo and strays when the reply (or the wait) ended, bytes
    // after the reply at the exchange's end.
    const auto ms = [&r](qint64 lineUs) { return lineUs >= 0 ? r.wallUs(lineUs) / 1000 : r.atMs; };
    // Without a measured end of the reply, the end of the exchange stands in, which after a
    // time-out is when the wait ran out.
    const qint64 replyUs = ex.replyEndUs >= 0 ? ex.replyEndUs : ex.endedUs;
    auto add = [this, &r](const char* direction, const QByteArray& bytes, const char* verdict,
                          qint64 atMs, std::optional<qint64> latencyUs = std::nullopt) {
        ExchangeView e;
        e.ms = atMs;
        e.direction = QLatin1String(direction);
        e.station = r.station;
        e.bytes = bytes;
        e.verdict = QLatin1String(verdict);
        e.hasLatency = latencyUs.has_value();
        e.latencyUs = latencyUs.value_or(0);
        feed_.addExchange(std::move(e));
    };
    if (!ex.stale.isEmpty()) add("dropped", ex.stale, "late", ms(ex.sentUs));
    add("tx", r.request, "sent", ms(ex.requestEndUs));
    // Nobody answers a broadcast, so it must not reach the reply and station counts below, where
    // it would be taken for a failure.
    if (ex.broadcast) return;
    // Only the echo's length is recorded; its bytes are the same as the start of the request.
    if (ex.echoBytes > 0) add("dropped", r.request.left(ex.echoBytes), "echo", ms(replyUs));
    if (!ex.strays.isEmpty()) add("dropped", ex.strays, "stray", ms(replyUs));
    const bool good = r.result == 1 || r.result == 100;
    // Only complete silence counts: a reply cut short by the time-out has bytes and is judged by
    // its result instead.
    const bool timeout = ex.end == ReplyEnd::Timeout && ex.reply.isEmpty();
    if (timeout) ++timeouts_;
    StationCount& s = station(r.station);
    if (good) {
        ++s.good;
        s.answered = true;
    } else {
        ++s.failed;
    }
    std::optional<qint64> latencyUs;
    // Both ends must have been measured. A request ending at 10500 us and a reply ending at 12000
    // us give 1500 us.
    if (ex.replyEndUs >= 0 && ex.requestEndUs >= 0) latencyUs = ex.replyEndUs - ex.requestEndUs;
    // The time-out is tested first, so silence is shown as such whatever the result says. It still
    // adds an "rx" entry, with no bytes, which marks the unanswered request in the trace.
    add("rx", ex.reply,
        timeout         ? "time-out"
        : good          ? "good"
        : r.result == 0 ? "retried"
                        : "failed",
        ms(replyUs), latencyUs);
    if (!ex.surplus.isEmpty()) add("dropped", ex.surplus, "stray", ms(ex.endedUs));
}

void PageObserver::submit(const QString& label, const QString& value,
                          std::function<void(const PageWrite&)> done) {
    WriteAnswer answer = writes_.admit(label, value);
    answer.showAs(value.trimmed());
    // Held while submitting, so that the outcome cannot come before its waiter is there.
    QMutexLocker lock(&mutex_);
    // 0 stands for no write queued, whether the admission or the queue turned it down. The queue
    // gets the answer to fill in as well, so the reason is read only after this call.
    const quint64 id = answer.ok() ? writes_.submit(answer, &answer) : 0;
    if (id == 0) {
        // Released before the callback runs, so that foreign code is never called with the lock
        // held and may itself submit another write.
        lock.unlock();
        PageWrite w;
        w.outcome = QLatin1String(outcomeName(WriteOutcome::Refused));
        w.reason = answer.reason();
        done(w);
        return;
    }
    pending_[id] = std::move(done);
}

void PageObserver::writeEnded(quint64 id, const WriteRequest&, const WriteResult& result) {
    std::function<void(const PageWrite&)> done;
    {
        QMutexLocker lock(&mutex_);
        auto it = pending_.find(id);
        // An id without a waiter here is ignored.
        if (it == pending_.end()) return;
        // Taken out of the map under the lock and called after it is released, so a callback runs
        // at most once even if the same id is reported again.
        done = std::move(it->second);
        pending_.erase(it);
    }
    PageWrite w;
    w.outcome = QLatin1String(outcomeName(result.outcome));
    w.reason = result.reason;  // superseded: names the write that took its place
    done(w);
}

}  // namespace http
}  // namespace host
