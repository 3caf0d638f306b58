// SPDX-License-Identifier: MIT
// What the JSON bridge publishes of the polling: every variable's value on PREFIX/LABEL (retained,
// at the QoS of --mqtt-qos, when the publish policy says it is due), the line statistics on
// PREFIX/status/stats every 5 s, and the line's and stations' health (mqtt/health_topics.h).
// While the broker is away only the caches are kept; on every (re)connect the last value of every
// variable and every health state go out again, retained: the broker's may be old, or gone with a
// new broker. The payloads are in mqtt/mqtt_payload.h.
//
// Where a value goes is decided in one place (route): while the broker is connected, to the
// bridge's own queue (mqtt/publish_queue.h: per topic only the newest of a quality, at most
// PublishQueue::kMaxPerTopic), which hands it to the broker client only as far as its in-flight
// window has room (BrokerClient::room): after a pass, on connecting, and whenever the broker
// acknowledged some. A line that offers more than the broker takes thus merges values in the
// queue rather than growing one in the client library. While it is not connected, a change of
// value or quality goes to the store (--store), with the time it changed, and reaches
// PREFIX/LABEL/history once the broker is back; without a store, nowhere (the cache has it).
// With a store no change is lost while connected either: one that a newer value takes the place
// of in the queue (the broker took nothing meanwhile) goes to the store, and what waits when the
// connection goes waits on, ahead of the republished values (PublishQueue::seal).
//
// The stored changes the store forwards go to the broker client within the same window: they
// take what room the live values leave, and while both wait, up to a share of the window
// (historyRoom), so that a line that keeps the window full neither starves the catch-up nor is
// held up by it for more than that share.
#pragma once

#include "broker/broker_client.h"
#include "mqtt/health_topics.h"
#include "mqtt/mqtt_options.h"
#include "mqtt/publish_policy.h"
#include "mqtt/publish_queue.h"
#include "engine/gateway_stats.h"
#include "engine/pass_model.h"
#include "engine/project_file.h"
#include "store/change_store.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSet>
#include <QVector>

#include <atomic>
#include <functional>
#include <mutex>

namespace host {

// A variable's quality as the store keeps it (codes that stay whatever the enum becomes).
int storedQuality(Quality q);
Quality qualityOfStored(int code);

// The share of the in-flight window that stored changes may hold while live values wait too:
// a quarter, at least one message.
constexpr int historyShare(int window) { return window / 4 > 1 ? window / 4 : 1; }

class ValuePublisher {
public:
    ValuePublisher(const MqttOptions& options, const Project& project, BrokerClient& client);

    // Before the first pass: the queue's counters go into `stats` too.
    void countInto(BrokerStats* stats);
    // Before the first pass: the changes made while the broker is away go to `store` (called
    // on the polling thread, never waiting for the disk); its counts go into the statistics.
    using StoreChange = std::function<void(StoredChange)>;
    void setStore(StoreChange store, const StoreStats* stats);

    // On the polling thread. The values and statistics of one pass.
    void afterPass(const QVector<ValueRow>& rows, const PollStats& stats);
    // The health states that changed with a pass.
    void healthAfterPass(const QVector<StationStatus>& stations, LineState line);

    // On the network thread: the connection is up (every value and state goes out again), or down.
    void connected();
    void disconnected();
    // Hands the broker client what waits in the queue, as far as its in-flight window has room
    // (any thread; the network thread calls it when the broker acknowledged messages).
    void pump();
    // Whether nothing waits in the queue.
    bool drained();

    // The stored changes' part of the window. historyRoom: how many may be handed to the
    // broker client now; call it holding the client's lock (a BrokerClient::Batch), under which
    // the room is exact, and tell each one handed (historyHanded, same lock). acknowledged: from
    // the network thread for every message the broker acknowledged.
    int historyRoom() const;
    void historyHanded(int mid);
    void acknowledged(int mid);

    // The most messages that can wait in the queue.
    int queueBound() const { return queueBound_; }

private:
    // The one place where a variable's value of a pass goes: connected, into the queue (with a
    // store, a waiting change it takes the place of goes to the store); not connected, a change
    // of it (`changed`) into the store, if there is one, and otherwise nowhere (the cache keeps
    // it, and connecting publishes it). mutex_ and queueMutex_ held.
    void route(int variable, const ValueRow& row, bool changed);
    // A message into the queue (connected only): what became of it; queueMutex_ held.
    PublishQueue::Put offer(const QByteArray& topic, const QByteArray& payload, int qos, int kind);
    // What the live values leave of the room now: the stored changes' part is kept free for them
    // while they wait and hold less than their share.
    int liveRoom() const;
    // The queue's counters to `stats_`; queueMutex_ held.
    void tellStats();
    // The statistics payload, with the queue's and the store's counters; queueMutex_ held.
    QByteArray statsPayload(const PollStats& stats, const QByteArray& ts) const;

    const MqttOptions& options_;
    BrokerClient& client_;

    QMutex mutex_;                  // guards what follows
    QVector<QByteArray> topics_;    // PREFIX/LABEL per variable
    QVector<QByteArray> payloads_;  // the last payload made per variable (the cache)
    QVector<int> kinds_;            // and its quality, as the queue's kind
    PublishPolicy policy_;          // when each value goes out
    // Per variable: what the last pass showed, and whether the policy had nothing held back.
    struct Seen {
        QVector<int> values;
        QVector<ValueSource> sources;
        Quality quality = Quality::Unknown;
        bool settled = false;
    };
    QVector<Seen> seen_;
    // The variables a pass publishes, and whether each changed (kept to spare the allocation).
    struct Due {
        int variable;
        bool changed;
    };
    QVector<Due> due_;
    QElapsedTimer clock_;
    qint64 statsAtMs_ = -1;
    HealthTopics health_;
    StoreChange store_;
    const StoreStats* storeStats_ = nullptr;

    // The queue, taken after mutex_ (when both are) and before the client's lock.
    QMutex queueMutex_;
    PublishQueue queue_;      // guarded by queueMutex_
    bool queueOpen_ = false;  // guarded by queueMutex_: connected, the queue is handed over
    quint64 sent_ = 0;        // guarded by queueMutex_: handed to the broker client
    quint64 heldBack_ = 0;    // guarded by queueMutex_: waited for room in the window
    int queueBound_ = 0;
    BrokerStats* stats_ = nullptr;
    std::atomic<int> liveWaiting_{0};  // the queue's size, read without its lock
    // With a store, per variable: the change its last waiting message carries (timeMs 0: none
    // the store lacks), which goes to the store when a newer one takes its place.
    QVector<StoredChange> queuedChange_;  // guarded by queueMutex_

    // The stored changes handed to the broker client and not yet acknowledged, by message id;
    // historyMutex_ is taken last of all locks, and only around historyMids_.
    std::mutex historyMutex_;
    QSet<int> historyMids_;
    std::atomic<int> historyInFlight_{0};  // historyMids_'s size, read without its lock
};

}  // namespace host
