// SPDX-License-Identifier: MIT
// What the JSON bridge publishes of the polling: every variable's value on PREFIX/LABEL (retained,
// at the QoS of --mqtt-qos, when the publish policy says it is due), the line statistics on
// PREFIX/status/stats every 5 s, and the line's and stations' health (mqtt/health_topics.h).
// While the broker is away only the caches are kept; on every (re)connect the last value of every
// variable and every health state go out again, retained: the broker's may be old, or gone with a
// new broker. The payloads are in mqtt/mqtt_payload.h.
//
// These retained state messages wait in the bridge's own queue (mqtt/publish_queue.h: per topic
// only the newest of a quality, at most PublishQueue::kMaxPerTopic) and are handed to the broker
// client only as far as its in-flight window has room (BrokerClient::room): after a pass, on
// connecting, and whenever the broker acknowledged some. A line that offers more than the broker
// takes thus merges values in the queue rather than growing one in the client library.
#pragma once

#include "broker/broker_client.h"
#include "mqtt/health_topics.h"
#include "mqtt/mqtt_options.h"
#include "mqtt/publish_policy.h"
#include "mqtt/publish_queue.h"
#include "engine/gateway_stats.h"
#include "engine/pass_model.h"
#include "engine/project_file.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QVector>

namespace host {

class ValuePublisher {
public:
    // `stats` (may be null) is told of the queue and the connection.
    ValuePublisher(const MqttOptions& options, const Project& project, BrokerClient& client,
                   GatewayStats* stats = nullptr);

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

    // The most messages that can wait in the queue.
    int queueBound() const { return queueBound_; }

private:
    // The one place where a retained state message of a pass goes: to the queue while the broker
    // is connected; while it is not, nowhere (the caches have it, and connecting publishes it).
    // queueMutex_ held.
    void offer(const QByteArray& topic, const QByteArray& payload, int qos, int kind);
    // The queue's counters to `stats_`; queueMutex_ held.
    void tellStats();
    // The statistics payload, with the queue's counters; queueMutex_ held.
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
    QVector<int> due_;  // the variables a pass publishes (kept to spare the allocation)
    QElapsedTimer clock_;
    qint64 statsAtMs_ = -1;
    HealthTopics health_;

    // The queue, taken after mutex_ (when both are) and before the client's lock.
    QMutex queueMutex_;
    PublishQueue queue_;      // guarded by queueMutex_
    bool queueOpen_ = false;  // guarded by queueMutex_: connected, the queue is handed over
    quint64 sent_ = 0;        // guarded by queueMutex_: handed to the broker client
    quint64 heldBack_ = 0;    // guarded by queueMutex_: waited for room in the window
    int queueBound_ = 0;
    GatewayStats* stats_;
};

}  // namespace host
