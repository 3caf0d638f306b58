// SPDX-License-Identifier: MIT
// The MQTT bridge of tessal-host in JSON: publishes every variable's value to PREFIX/LABEL, takes
// writes from PREFIX/LABEL/set and answers them on PREFIX/LABEL/result (the topics and payloads
// are in mqtt_payload.h). It joins its parts to one broker client (broker/broker_client.h) and
// to the polling loop:
//
//   value_publisher.h      the values, the statistics and the line's health
//   set_intake.h           /set, /result, the MQTT 5 response topic, writes that waited
//   discovery_publisher.h  Home Assistant discovery (--ha-discovery)
//
// The broker client runs its network loop on a thread of its own and makes the connection (and
// makes it again, with back-off, after every kind of failure): a publish from the polling loop
// only queues the message, so a slow or absent broker never holds up the line. It speaks MQTT 5
// (--mqtt-protocol auto, the default) and falls back to 3.1.1 at once when the broker refuses
// that version. The session is kept (clean session off, a stable client id). On every
// (re)connect the bridge publishes "online" on PREFIX/status (its will says "offline"),
// subscribes again, and republishes the last value of every variable, retained.
//
// With a store (--store, store/store_and_forward.h) the changes made while the broker is away
// are kept on disk and, once it is back (after the live values), published in order on
// PREFIX/LABEL/history, QoS 1, not retained, at the store's rate and within its window, and
// within the broker client's in-flight window beside the live values (value_publisher.h says
// how the two share it); each leaves the store once the broker acknowledged it.
#pragma once

#include "broker/broker_client.h"
#include "mqtt/discovery_publisher.h"
#include "mqtt/mqtt_options.h"
#include "mqtt/set_intake.h"
#include "mqtt/value_publisher.h"
#include "engine/gateway_stats.h"
#include "engine/pass_observer.h"
#include "engine/project_file.h"
#include "engine/write_queue.h"
#include "store/store_and_forward.h"

#include <atomic>
#include <functional>
#include <memory>

namespace host {

class MqttBridge : public PassObserver, private BrokerListener, private ForwardSink {
public:
    using Log = std::function<void(const QString&)>;
    // The writes taken from the broker go to `writes`.
    MqttBridge(const MqttOptions& options, const Project& project, WriteQueue& writes, Log log);
    ~MqttBridge() override;

#if defined(NT_HOST_STORE)
    // Before start(): the changes made while the broker is away go to `store` (open), and are
    // forwarded from there; the counts go to `stats`.
    void setStore(std::unique_ptr<ChangeStore> store, const ForwardOptions& forward,
                  StoreStats* stats);
#endif
    // Creates the client and starts its network loop; the connection itself is made (and made
    // again) by that loop. False only when the client cannot be set up (bad TLS files, say).
    bool start(QString* error);
    // Publishes "offline", disconnects and stops the loop.
    void stop();

    // At most every 2 ms: passes far shorter than that (a pty at full speed) would spend more
    // time reading values than polling.
    qint64 minIntervalNs() const override { return 2000000; }
    void passEnded(const PassModel& pass) override;
    // The values and statistics of one pass (what passEnded hands on).
    void afterPass(const QVector<ValueRow>& rows, const PollStats& stats);

    // Before start: the broker connection's state and the queue's counters go into `stats`
    // (engine/gateway_stats.h).
    void countInto(BrokerStats* stats) {
        client_.countInto(stats);
        values_.countInto(stats);
    }
    // Connected, and everything of a new connection (status, subscriptions, values) handed over.
    bool connected() const { return ready_.load(); }
    // Messages handed to the client library so far (for the statistics and the benchmarks).
    quint64 published() const { return client_.published(); }

private:
    void brokerConnected(const BrokerConnected& connection) override;
    void brokerDisconnected(bool wasConnected) override;
    void brokerMessage(const BrokerMessage& message) override;
    void brokerCanPublish() override;
    void brokerSubscribed(const QByteArray& filter, int grantedQos) override;
    void brokerPublished(int mid, int reason) override;
    // The store's thread: the changes it holds, onto PREFIX/LABEL/history, within the in-flight
    // window (ValuePublisher::historyRoom).
    void forward(const QVector<StoredChange>& changes, QVector<Handed>* out) override;

    MqttOptions options_;
    const Project& project_;
    Log log_;
    BrokerClient client_;
    ValuePublisher values_;
    SetIntake sets_;
    std::unique_ptr<DiscoveryPublisher> discovery_;  // with --ha-discovery
    std::unique_ptr<ChangeStore> storeFile_;         // with --store
    std::unique_ptr<StoreAndForward> store_;
    QHash<QString, int> variableOfLabel_;
    std::atomic<bool> everConnected_{false};
    std::atomic<bool> ready_{false};
};

}  // namespace host
