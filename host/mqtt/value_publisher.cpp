// SPDX-License-Identifier: MIT
#include "mqtt/value_publisher.h"

#include "mqtt/mqtt_payload.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <optional>

namespace host {

namespace {

constexpr int kQos = 1;
constexpr qint64 kStatsEveryMs = 5000;

// A row's value as published: its engineering value, or its raw bits or words (made in *raw).
const TypedValue& publishedValue(const ValueRow& r, TypedValue* raw) {
    if (r.typed) return r.value;
    raw->array = r.values.size() > 1;
    raw->elements.resize(r.values.size());
    for (int i = 0; i < r.values.size(); ++i) {
        raw->elements[i] = EngValue::ofInt(r.values[i]);
        raw->elements[i].unknown = !r.known(i);
    }
    return *raw;
}

}  // namespace

int storedQuality(Quality q) {
    switch (q) {
    case Quality::Unknown: return 0;
    case Quality::Good: return 1;
    case Quality::Stale: return 2;
    case Quality::Unconfirmed: return 3;
    case Quality::Bad: return 4;
    case Quality::Uncertain: return 5;
    }
    return 0;
}

Quality qualityOfStored(int code) {
    switch (code) {
    case 1: return Quality::Good;
    case 2: return Quality::Stale;
    case 3: return Quality::Unconfirmed;
    case 4: return Quality::Bad;
    case 5: return Quality::Uncertain;
    default: return Quality::Unknown;
    }
}

ValuePublisher::ValuePublisher(const MqttOptions& options, const Project& project,
                               BrokerClient& client)
    : options_(options),
      client_(client),
      policy_(project, options.minIntervalMs, qint64(options.intervalS) * 1000),
      health_(options.prefix) {
    for (const ProjectVariable& v : project.variables)
        topics_.append((options_.prefix + QLatin1Char('/') + v.label).toUtf8());
    payloads_.resize(project.variables.size());
    seen_.resize(project.variables.size());
    clock_.start();
}

void ValuePublisher::setStore(StoreChange store, const StoreStats* stats) {
    QMutexLocker lock(&mutex_);
    store_ = std::move(store);
    storeStats_ = stats;
}

void ValuePublisher::afterPass(const QVector<ValueRow>& rows, const PollStats& stats) {
    QByteArray ts;  // made once per pass, when a value is due
    const qint64 now = clock_.elapsed();
    QMutexLocker lock(&mutex_);
    const bool online = online_;
    // The messages of a pass are handed over together, in one batch, once all are made: the
    // network thread then finds them queued and sends them in one go rather than waking for
    // each. The batch is taken with the first value that needs a look, so that a network thread
    // woken by the last pass waits for this one rather than sending half of it; a pass in which
    // nothing moved takes no lock but its own.
    std::optional<BrokerClient::Batch> batch;
    QByteArray value;
    TypedValue raw;
    for (int i = 0; i < rows.size() && i < payloads_.size(); ++i) {
        const ValueRow& r = rows[i];
        if (!r.polled) continue;
        // The registers, their sources and the quality as last looked at: when none of them
        // moved and nothing was held back, only the periodic republish can be due (no payload
        // is made to find that out).
        Seen& seen = seen_[i];
        if (seen.settled && seen.quality == r.quality && seen.values == r.values &&
            seen.sources == r.sources && !policy_.republishDue(i, now))
            continue;
        if (online && !batch) batch.emplace(client_);
        seen.values = r.values;
        seen.sources = r.sources;
        seen.quality = r.quality;
        // The value and its quality decide whether it changed; the time stamp does not.
        const TypedValue& v = publishedValue(r, &raw);
        value.clear();
        value.append(qualityName(r.quality))
            .append(' ')
            .append(r.qualityReason.toUtf8())
            .append(' ');
        const int jsonAt = value.size();
        appendJson(&value, v);
        const PublishPolicy::Decision d = policy_.decide(i, v, r.quality, value, now);
        seen.settled = d != PublishPolicy::Decision::Hold;
        if (d != PublishPolicy::Decision::Publish) continue;
        // A change that cannot go out now waits in the store (a periodic republish of the same
        // value is no change).
        if (!online && store_ && policy_.changed(i, value)) {
            StoredChange c;
            c.timeMs = r.changedMs > 0 ? r.changedMs : QDateTime::currentMSecsSinceEpoch();
            c.key = r.label;
            c.quality = storedQuality(r.quality);
            c.value = value.mid(jsonAt);
            if (r.quality == Quality::Bad || r.quality == Quality::Uncertain)
                c.note = r.qualityReason;
            store_(std::move(c));
        }
        if (ts.isEmpty()) ts = utcTimestamp();
        payloads_[i] = valuePayload(v, r.quality, ts, r.format.unit, r.qualityReason);
        policy_.published(i, v, r.quality, value, now);
        due_.append(i);
    }
    // While the broker is away only the cache is kept; connecting publishes it.
    const bool statsDue = statsAtMs_ < 0 || now - statsAtMs_ >= kStatsEveryMs;
    if (!online || (due_.isEmpty() && !statsDue)) {
        due_.clear();
        return;
    }
    if (!batch) batch.emplace(client_);
    for (int i : due_) batch->publish(topics_[i], payloads_[i], options_.qos, true);
    due_.clear();
    if (statsDue) {
        statsAtMs_ = now;
        if (ts.isEmpty()) ts = utcTimestamp();
        QJsonObject o{{"framesSent", double(stats.framesSent)},
                      {"repliesGood", double(stats.repliesGood)},
                      {"retries", double(stats.retries)},
                      {"failures", double(stats.failures)},
                      {"passes", double(stats.passes)},
                      {"repeats", double(stats.repeats)},
                      {"guardMs", double(stats.guardUs) / 1000.0},
                      {"ts", QString::fromLatin1(ts)}};
        if (storeStats_) {
            const StoreStats& st = *storeStats_;
            const qint64 oldest = st.oldestMs.load();
            o.insert(
                QStringLiteral("store"),
                QJsonObject{{"waiting", double(st.waiting.load())},
                            {"forwarded", double(st.forwarded.load())},
                            {"dropped", double(st.dropped())},
                            {"droppedByAge", double(st.droppedByAge.load())},
                            {"droppedBySize", double(st.droppedBySize.load())},
                            {"droppedUnwritable", double(st.droppedUnwritable.load())},
                            {"droppedUnknown", double(st.droppedUnknown.load())},
                            {"oldest",
                             oldest > 0 ? QJsonValue(QDateTime::fromMSecsSinceEpoch(oldest, Qt::UTC)
                                                         .toString(Qt::ISODateWithMs))
                                        : QJsonValue()}});
        }
        o.insert(QStringLiteral("openFailures"), double(stats.openFailures));
        o.insert(QStringLiteral("downSeconds"), stats.downSeconds);
        batch->publish(statusTopic(options_.prefix) + "/stats",
                       QJsonDocument(o).toJson(QJsonDocument::Compact), kQos, true);
    }
}

void ValuePublisher::healthAfterPass(const QVector<StationStatus>& stations, LineState line) {
    QMutexLocker lock(&mutex_);
    // While the broker is away the states are only noted; connecting publishes them all.
    const QVector<TopicMessage> changed = health_.changes(stations, line);
    if (!online_ || changed.isEmpty()) return;
    BrokerClient::Batch batch(client_);
    for (const TopicMessage& m : changed) batch.publish(m.topic, m.payload, kQos, true);
}

void ValuePublisher::connected() {
    QMutexLocker lock(&mutex_);
    online_ = true;
    BrokerClient::Batch batch(client_);
    for (int i = 0; i < payloads_.size(); ++i)
        if (!payloads_[i].isEmpty()) batch.publish(topics_[i], payloads_[i], options_.qos, true);
    for (const TopicMessage& m : health_.all()) batch.publish(m.topic, m.payload, kQos, true);
}

void ValuePublisher::disconnected() {
    QMutexLocker lock(&mutex_);
    online_ = false;
}

}  // namespace host
