// SPDX-License-Identifier: MIT
#include "mqtt/value_publisher.h"

#include "mqtt/mqtt_payload.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <algorithm>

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
    QSet<int> stations;
    for (const ProjectVariable& v : project.variables) {
        topics_.append((options_.prefix + QLatin1Char('/') + v.label).toUtf8());
        if (project.isPolled(v)) stations.insert(project.effectiveStation(v));
    }
    payloads_.resize(project.variables.size());
    kinds_.resize(project.variables.size());
    seen_.resize(project.variables.size());
    queuedChange_.resize(project.variables.size());
    // Its topics: every variable's, the statistics', the line's and every station's.
    queueBound_ = PublishQueue::kMaxPerTopic * (topics_.size() + 2 + stations.size());
    clock_.start();
}

void ValuePublisher::countInto(BrokerStats* stats) {
    QMutexLocker queue(&queueMutex_);
    stats_ = stats;
    if (!stats_) return;
    stats_->queueBound.store(quint64(queueBound_));
    stats_->window.store(client_.window());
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
        // A periodic republish of the same value is no change (the store keeps changes only).
        const bool changed = policy_.changed(i, value);
        if (ts.isEmpty()) ts = utcTimestamp();
        payloads_[i] = valuePayload(v, r.quality, ts, r.format.unit, r.qualityReason);
        kinds_[i] = int(r.quality);
        policy_.published(i, v, r.quality, value, now);
        due_.append(Due{i, changed});
    }
    const bool statsDue = statsAtMs_ < 0 || now - statsAtMs_ >= kStatsEveryMs;
    if (due_.isEmpty() && !statsDue) return;
    {
        QMutexLocker queue(&queueMutex_);
        for (const Due& d : due_) route(d.variable, rows[d.variable], d.changed);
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

void ValuePublisher::route(int i, const ValueRow& r, bool changed) {
    if (queueOpen_ && !store_) {
        offer(topics_[i], payloads_[i], options_.qos, kinds_[i]);
        return;
    }
    if (!queueOpen_ && (!store_ || !changed)) return;
    StoredChange c;
    c.timeMs = r.changedMs > 0 ? r.changedMs : QDateTime::currentMSecsSinceEpoch();
    c.key = r.label;
    c.quality = storedQuality(r.quality);
    TypedValue raw;
    appendJson(&c.value, publishedValue(r, &raw));
    if (r.quality == Quality::Bad || r.quality == Quality::Uncertain) c.note = r.qualityReason;
    if (!queueOpen_) {
        // The change waits in the store, with the time it changed.
        store_(std::move(c));
        return;
    }
    // Connected, with a store: a change that the queue merges into a newer one never reached
    // the broker (it took nothing while it waited), so it goes to the store instead of nowhere.
    StoredChange& waiting = queuedChange_[i];
    if (offer(topics_[i], payloads_[i], options_.qos, kinds_[i]) != PublishQueue::Put::Queued &&
        waiting.timeMs != 0 &&
        !(waiting.value == c.value && waiting.quality == c.quality && waiting.note == c.note))
        store_(std::move(waiting));
    waiting = std::move(c);
}

PublishQueue::Put ValuePublisher::offer(const QByteArray& topic, const QByteArray& payload, int qos,
                                        int kind) {
    // Not connected: the caches keep what connecting publishes.
    if (!queueOpen_) return PublishQueue::Put::Queued;
    const PublishQueue::Put put = queue_.put(topic, payload, qos, kind);
    if (put == PublishQueue::Put::Queued && queue_.size() > liveRoom()) ++heldBack_;
    liveWaiting_.store(queue_.size());
    return put;
}

QByteArray ValuePublisher::statsPayload(const PollStats& stats, const QByteArray& ts) const {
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
            QJsonObject{
                {"waiting", double(st.waiting.load())},
                {"forwarded", double(st.forwarded.load())},
                {"dropped", double(st.dropped())},
                {"droppedByAge", double(st.droppedByAge.load())},
                {"droppedBySize", double(st.droppedBySize.load())},
                {"droppedUnwritable", double(st.droppedUnwritable.load())},
                {"droppedUnknown", double(st.droppedUnknown.load())},
                {"oldest", oldest > 0 ? QJsonValue(QDateTime::fromMSecsSinceEpoch(oldest, Qt::UTC)
                                                       .toString(Qt::ISODateWithMs))
                                      : QJsonValue()}});
    }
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

int ValuePublisher::liveRoom() const {
    const int room = client_.room();
    const bool historyWaits = storeStats_ && storeStats_->waiting.load() > 0;
    if (!historyWaits) return room;
    const int keep = std::max(0, historyShare(client_.window()) - historyInFlight_.load());
    return std::max(0, room - keep);
}

int ValuePublisher::historyRoom() const {
    const int room = client_.room();
    if (liveWaiting_.load() == 0) return room;
    return std::min(room, std::max(0, historyShare(client_.window()) - historyInFlight_.load()));
}

void ValuePublisher::historyHanded(int mid) {
    if (mid == 0) return;
    std::lock_guard<std::mutex> lock(historyMutex_);
    historyMids_.insert(mid);
    historyInFlight_.store(historyMids_.size());
}

void ValuePublisher::acknowledged(int mid) {
    // Every acknowledgement comes here: one load decides while no stored change is on its way.
    if (historyInFlight_.load() == 0) return;
    std::lock_guard<std::mutex> lock(historyMutex_);
    if (historyMids_.remove(mid)) historyInFlight_.store(historyMids_.size());
}

void ValuePublisher::pump() {
    QMutexLocker queue(&queueMutex_);
    if (queueOpen_ && !queue_.empty() && client_.room() > 0) {
        // Under the client's lock the room is exact: nothing else hands over or lets go meanwhile.
        BrokerClient::Batch batch(client_);
        PublishQueue::Message m;
        for (int room = liveRoom(); room > 0 && queue_.take(&m); --room) {
            batch.publish(m.topic, m.payload, m.qos, true);
            ++sent_;
        }
        liveWaiting_.store(queue_.size());
    }
    tellStats();
}

bool ValuePublisher::drained() {
    QMutexLocker queue(&queueMutex_);
    return queue_.empty();
}

void ValuePublisher::tellStats() {
    if (!stats_) return;
    const PublishQueue::Counts& c = queue_.counts();
    stats_->sent.store(sent_);
    stats_->merged.store(c.merged);
    stats_->heldBack.store(heldBack_);
    stats_->qualityMerged.store(c.kindMerged);
    stats_->waiting.store(quint64(queue_.size()));
    stats_->inFlight.store(int(client_.inFlight()));
    stats_->window.store(client_.window());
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
    {
        // A client set up afresh holds nothing of the last connection: no stored change of it is
        // on its way any more (the store hands them over again).
        std::lock_guard<std::mutex> history(historyMutex_);
        if (client_.inFlight() == 0) {
            historyMids_.clear();
            historyInFlight_.store(0);
        }
    }
    QMutexLocker lock(&mutex_);
    {
        // What waited from the last connection keeps its place; the last of every topic joins
        // it (merged where it is waiting already).
        QMutexLocker queue(&queueMutex_);
        queueOpen_ = true;
        for (int i = 0; i < payloads_.size(); ++i) {
            if (payloads_[i].isEmpty()) continue;
            offer(topics_[i], payloads_[i], options_.qos, kinds_[i]);
            // The last value is in the store already, when it changed while away: should a newer
            // one take its place, it is not stored again.
            if (store_) queuedChange_[i] = StoredChange();
        }
        for (const TopicMessage& m : health_.all())
            offer(m.topic, m.payload, kQos, healthKind(m.payload));
    }
    lock.unlock();
    pump();
}

void ValuePublisher::disconnected() {
    QMutexLocker queue(&queueMutex_);
    queueOpen_ = false;
    // What waits is a change the broker has not had. With a store no change is lost: the last
    // values that connecting republishes wait after these, not in their place (the changes in
    // between are in the store).
    if (store_) queue_.seal();
    tellStats();
}

}  // namespace host
