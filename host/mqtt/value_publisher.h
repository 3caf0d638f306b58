// SPDX-License-Identifier: MIT
// What the JSON bridge publishes of the polling: every variable's value on PREFIX/LABEL (retained,
// at the QoS of --mqtt-qos, when the publish policy says it is due), the line statistics on
// PREFIX/status/stats every 5 s, and the line's and stations' health (mqtt/health_topics.h).
// While the broker is away only the caches are kept; on every (re)connect the last value of every
// variable and every health state go out again, retained: the broker's may be old, or gone with a
// new broker. With a store (--store), every change of value or quality that the publish policy
// lets out while the broker is away goes to the store as well, with the time it changed, and
// reaches PREFIX/LABEL/history once the broker is back. The payloads are in mqtt/mqtt_payload.h.
#pragma once

#include "broker/broker_client.h"
#include "mqtt/health_topics.h"
#include "mqtt/mqtt_options.h"
#include "mqtt/publish_policy.h"
#include "engine/gateway_stats.h"
#include "engine/pass_model.h"
#include "engine/project_file.h"
#include "store/change_store.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QVector>

#include <functional>

namespace host {

// A variable's quality as the store keeps it (codes that stay whatever the enum becomes).
int storedQuality(Quality q);
Quality qualityOfStored(int code);

class ValuePublisher {
public:
    ValuePublisher(const MqttOptions& options, const Project& project, BrokerClient& client);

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

private:
    const MqttOptions& options_;
    BrokerClient& client_;

    QMutex mutex_;  // guards what follows
    bool online_ = false;
    QVector<QByteArray> topics_;    // PREFIX/LABEL per variable
    QVector<QByteArray> payloads_;  // the last payload made per variable (the cache)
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
    StoreChange store_;
    const StoreStats* storeStats_ = nullptr;
};

}  // namespace host
