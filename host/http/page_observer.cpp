// SPDX-License-Identifier: MIT
#include "http/page_observer.h"

#include "engine/driver_rules.h"

#include <QDateTime>
#include <QJsonArray>
#include <QMutexLocker>
#include <QStringList>

#include <cmath>

namespace host {
namespace http {

namespace {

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
    case EngValue::Kind::Int: return double(e.i);
    case EngValue::Kind::UInt: return double(e.u);
    case EngValue::Kind::Real: return std::isfinite(e.d) ? QJsonValue(e.d) : QJsonValue();
    case EngValue::Kind::Text: return e.text;
    }
    return QJsonValue();
}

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

VariableView variableView(const ValueRow& r, bool writable) {
    VariableView v;
    v.label = r.label;
    v.area = r.area;
    v.address = r.address;
    v.station = r.station;
    v.polled = r.polled;
    v.changedMs = r.changedMs > 0 ? r.changedMs : -1;  // the poller sees every pass
    v.writable = writable;
    v.quality = QLatin1String(qualityName(r.quality));
    if (r.quality == Quality::Bad || r.quality == Quality::Uncertain) v.reason = r.qualityReason;
    v.source = sourceText(r);
    if (r.typed) {
        v.type = QLatin1String(valueTypeName(r.format.type));
        v.unit = r.format.unit;
        v.text = displayValue(r.value);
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
        QStringList parts;
        QJsonArray values;
        for (int i = 0; i < r.values.size(); ++i) {
            const bool known = r.known(i);
            parts << (known ? QString::number(r.values[i]) : QStringLiteral("?"));
            values.append(known ? QJsonValue(r.values[i]) : QJsonValue());
        }
        v.text = parts.join(QLatin1Char(' '));
        v.value = values.size() == 1 ? values.at(0) : QJsonValue(values);
        if (r.values.size() == 1 && r.known(0)) {
            v.hasNumber = true;
            v.number = r.values[0];
        }
    }
    return v;
}

PageObserver::PageObserver(const Project& project, WriteQueue& writes, PageFeed& feed)
    : project_(project), writes_(writes), feed_(feed) {}

PageObserver::StationCount& PageObserver::station(int s) {
    for (auto& p : stations_)
        if (p.first == s) return p.second;
    stations_.emplace_back(s, StationCount());
    return stations_.back().second;
}

void PageObserver::passEnded(const PassModel& model) {
    if (model.kind == PassKind::LineDown) lineUp_ = false;
    if (model.kind == PassKind::Pass) lineUp_ = true;
    PassView p;
    p.number = model.stats.passes;
    p.endedMs = QDateTime::currentMSecsSinceEpoch();
    p.variables.reserve(model.rows.size());
    for (int i = 0; i < model.rows.size(); ++i) {
        const bool writable = i < project_.variables.size() && project_.variables[i].writable &&
                              project_.variables[i].area != 0;
        p.variables.append(variableView(model.rows[i], writable));
    }
    LineView& l = p.line;
    l.requests = model.stats.framesSent;
    l.good = model.stats.repliesGood;
    l.retries = model.stats.retries;
    l.failures = model.stats.failures;
    l.timeouts = timeouts_;
    l.strays = model.stats.strays;
    l.lateReplies = model.stats.lateReplies;
    l.echoes = model.stats.echoes;
    l.repeats = model.stats.repeats;
    l.guardMs = double(model.stats.guardUs) / 1000.0;
    l.passes = model.stats.passes;
    if (!runClock_.isValid()) runClock_.start();
    l.seconds = model.stats.seconds > 0 ? model.stats.seconds : runClock_.nsecsElapsed() / 1e9;
    l.lineUp = lineUp_;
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
    feed_.publishPass(std::move(p));
}

void PageObserver::exchanged(const ExchangeRecord& r) {
    if (!runClock_.isValid()) runClock_.start();
    auto add = [this, &r](const char* direction, const QByteArray& bytes, const char* verdict) {
        ExchangeView e;
        e.ms = r.atMs;
        e.direction = QLatin1String(direction);
        e.station = r.station;
        e.bytes = bytes;
        e.verdict = QLatin1String(verdict);
        feed_.addExchange(std::move(e));
    };
    if (!r.stale.isEmpty()) add("dropped", r.stale, "late");
    add("tx", r.request, "sent");
    if (r.broadcast) return;
    if (r.echoBytes > 0) add("dropped", r.request.left(r.echoBytes), "echo");
    if (!r.strays.isEmpty()) add("dropped", r.strays, "stray");
    const bool good = r.result == 1 || r.result == 100;
    const bool timeout = r.end == ReplyEnd::Timeout && r.reply.isEmpty();
    if (timeout) ++timeouts_;
    StationCount& s = station(r.station);
    if (good) {
        ++s.good;
        s.answered = true;
    } else {
        ++s.failed;
    }
    add("rx", r.reply, timeout ? "time-out" : good ? "good" : r.result == 0 ? "retried" : "failed");
    if (!r.surplus.isEmpty()) add("dropped", r.surplus, "stray");
}

void PageObserver::submit(const QString& label, const QString& value,
                          std::function<void(const WriteOutcome&)> done) {
    auto refuse = [&done](const QString& reason) {
        WriteOutcome w;
        w.outcome = QStringLiteral("refused");
        w.reason = reason;
        done(w);
    };
    const int index = project_.indexOf(label);
    if (index < 0) return refuse(QStringLiteral("no variable \"%1\" in the project").arg(label));
    if (!project_.variables[index].writable)
        return refuse(QStringLiteral("\"%1\" is not writable in the project").arg(label));
    if (!writesReachPlc(project_.settings.writeMode))
        return refuse(QStringLiteral("the project's writeMode is %1: writes change the local "
                                     "image only")
                          .arg(project_.settings.writeMode));
    WriteAnswer answer = intakeWrite(project_, label, value);
    if (!answer.ok()) return refuse(answer.refusal);
    answer.request.text = value.trimmed();
    // Held while submitting, so that the outcome cannot come before its waiter is there.
    QMutexLocker lock(&mutex_);
    const quint64 id = writes_.submit(answer.request, this);
    pending_[id] = std::move(done);
}

void PageObserver::writeEnded(quint64 id, const WriteRequest&, const WriteResult& result) {
    std::function<void(const WriteOutcome&)> done;
    {
        QMutexLocker lock(&mutex_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        done = std::move(it->second);
        pending_.erase(it);
    }
    WriteOutcome w;
    w.outcome = QLatin1String(outcomeName(result.outcome));
    // The poller's reason names the write that took its place (label and value).
    w.reason = result.outcome == host::WriteOutcome::Superseded && result.reason.isEmpty()
                   ? QStringLiteral("superseded by the later write of %1").arg(result.replacedBy)
                   : result.reason;
    done(w);
}

}  // namespace http
}  // namespace host
