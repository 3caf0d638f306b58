// SPDX-License-Identifier: MIT
#include "mqtt/value_publisher.h"

#include "mqtt/mqtt_payload.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSet>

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

// The kind of a health message: its state, so that no change of state merges with another.
int healthKind(const QByteArray& payload) { return int(qHash(payload)); }

}  // namespace

ValuePublisher::ValuePublisher(const MqttOptions& options, const Project& project,
                               BrokerClient& client, GatewayStats* stats)
    : options_(options),
      client_(client),
      policy_(project, options.minIntervalMs, qint64(options.intervalS) * 1000),
      health_(options.prefix),
      stats_(stats) {
    QSet<int> stations;
    for (const ProjectVariable& v : project.variables) {
        topics_.append((options_.prefix + QLatin1Char('/') + v.label).toUtf8());
        if (project.isPolled(v)) stations.insert(project.effectiveStation(v));
    }
    payloads_.resize(project.variables.size());
    kinds_.resize(project.variables.size());
    seen_.resize(project.variables.size());
    // Its topics: every variable's, the statistics', the line's and every station's.
    queueBound_ = PublishQueue::kMaxPerTopic * (topics_.size() + 2 + stations.size());
    clock_.start();
    if (stats_) {
        const int bound = queueBound_;
        stats_->update([bound](BrokerStats& s) {
            s.enabled = true;
            s.queueBound = quint64(bound);
            s.window = kSendMaximum;
        });
    }
}

void ValuePublisher::afterPass(const QVector<ValueRow>& rows, const PollStats& stats) {
    QByteArray ts;  // made once per pass, when a value is due
    const qint64 now = clock_.elapsed();
    QMutexLocker lock(&mutex_);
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
        appendJson(&value, v);
        const PublishPolicy::Decision d = policy_.decide(i, v, r.quality, value, now);
        seen.settled = d != PublishPolicy::Decision::Hold;
        if (d != PublishPolicy::Decision::Publish) continue;
        if (ts.isEmpty()) ts = utcTimestamp();
        payloads_[i] = valuePayload(v, r.quality, ts, r.format.unit, r.qualityReason);
        kinds_[i] = int(r.quality);
        policy_.published(i, v, r.quality, value, now);
        due_.append(i);
    }
    const bool statsDue = statsAtMs_ < 0 || now - statsAtMs_ >= kStatsEveryMs;
    if (due_.isEmpty() && !statsDue) return;
    {
        QMutexLocker queue(&queueMutex_);
        for (int i : due_) offer(topics_[i], payloads_[i], options_.qos, kinds_[i]);
        due_.clear();
        if (statsDue) {
            statsAtMs_ = now;
            if (ts.isEmpty()) ts = utcTimestamp();
            offer(statusTopic(options_.prefix) + "/stats", statsPayload(stats, ts), kQos, 0);
        }
    }
    lock.unlock();
    pump();
}

void ValuePublisher::offer(const QByteArray& topic, const QByteArray& payload, int qos, int kind) {
    // Not connected: the caches keep what connecting publishes (a store of the changes in
    // between would take them here).
    if (!queueOpen_) return;
    if (queue_.put(topic, payload, qos, kind) == PublishQueue::Put::Queued &&
        queue_.size() > client_.room())
        ++heldBack_;
}

QByteArray ValuePublisher::statsPayload(const PollStats& stats, const QByteArray& ts) const {
    QJsonObject o{
        {"framesSent", double(stats.framesSent)}, {"repliesGood", double(stats.repliesGood)},
        {"retries", double(stats.retries)},       {"failures", double(stats.failures)},
        {"passes", double(stats.passes)},         {"ts", QString::fromLatin1(ts)}};
    o.insert(QStringLiteral("openFailures"), double(stats.openFailures));
    o.insert(QStringLiteral("downSeconds"), stats.downSeconds);
    // The bridge's queue (mqtt/publish_queue.h).
    const PublishQueue::Counts& c = queue_.counts();
    o.insert(QStringLiteral("valuesSent"), double(sent_));
    o.insert(QStringLiteral("valuesMerged"), double(c.merged));
    o.insert(QStringLiteral("valuesHeldBack"), double(heldBack_));
    o.insert(QStringLiteral("qualityMerged"), double(c.kindMerged));
    o.insert(QStringLiteral("valuesWaiting"), queue_.size());
    o.insert(QStringLiteral("queueBound"), queueBound_);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

void ValuePublisher::pump() {
    QMutexLocker queue(&queueMutex_);
    if (queueOpen_ && !queue_.empty() && client_.room() > 0) {
        // Under the client's lock the room is exact: nothing else hands over or lets go meanwhile.
        BrokerClient::Batch batch(client_);
        PublishQueue::Message m;
        for (int room = client_.room(); room > 0 && queue_.take(&m); --room) {
            batch.publish(m.topic, m.payload, m.qos, true);
            ++sent_;
        }
    }
    tellStats();
}

bool ValuePublisher::drained() {
    QMutexLocker queue(&queueMutex_);
    return queue_.empty();
}

void ValuePublisher::tellStats() {
    if (!stats_) return;
    const PublishQueue::Counts c = queue_.counts();
    const quint64 sent = sent_, heldBack = heldBack_, waiting = quint64(queue_.size());
    const int inFlight = int(client_.inFlight()), window = client_.window();
    stats_->update([&](BrokerStats& s) {
        s.valuesSent = sent;
        s.valuesMerged = c.merged;
        s.valuesHeldBack = heldBack;
        s.qualityMerged = c.kindMerged;
        s.valuesWaiting = waiting;
        s.inFlight = inFlight;
        s.window = window;
    });
}

void ValuePublisher::healthAfterPass(const QVector<StationStatus>& stations, LineState line) {
    QMutexLocker lock(&mutex_);
    // While the broker is away the states are only noted; connecting publishes them all.
    const QVector<TopicMessage> changed = health_.changes(stations, line);
    if (changed.isEmpty()) return;
    {
        QMutexLocker queue(&queueMutex_);
        for (const TopicMessage& m : changed)
            offer(m.topic, m.payload, kQos, healthKind(m.payload));
    }
    lock.unlock();
    pump();
}

void ValuePublisher::connected() {
    QMutexLocker lock(&mutex_);
    {
        // What waited from the last connection keeps its place; the last of every topic joins
        // it (merged where it is waiting already).
        QMutexLocker queue(&queueMutex_);
        queueOpen_ = true;
        for (int i = 0; i < payloads_.size(); ++i)
            if (!payloads_[i].isEmpty()) offer(topics_[i], payloads_[i], options_.qos, kinds_[i]);
        for (const TopicMessage& m : health_.all())
            offer(m.topic, m.payload, kQos, healthKind(m.payload));
    }
    lock.unlock();
    pump();
}

void ValuePublisher::disconnected() {
    QMutexLocker queue(&queueMutex_);
    queueOpen_ = false;
    tellStats();
}

}  // namespace host
