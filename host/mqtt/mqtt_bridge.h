// SPDX-License-Identifier: MIT
// The MQTT bridge of tessal-host, on libmosquitto: publishes every variable's value to
// PREFIX/LABEL, takes writes from PREFIX/LABEL/set and answers them on PREFIX/LABEL/result (the
// topics and payloads are in mqtt_payload.h).
//
// libmosquitto runs its network loop on a thread of its own (mosquitto_loop_start): a publish
// from the polling loop only queues the message, so a slow or absent broker never holds up the
// line. The loop reconnects with back-off (1 s doubling to 30 s); on every (re)connect the bridge
// publishes "online", subscribes again and republishes the last value of every variable, retained.
// The session is kept (clean session off, a stable client id), so /set messages that the broker
// accepted while the host was away are delivered once it is back; a QoS 1 message delivered again
// because its acknowledgement was lost is recognised and not executed twice.
//
// Such a waiting /set may be long outdated (MQTT 3.1.1 carries no age), so by default it is
// refused. The broker hands a returning client what its session holds before anything published
// after the connection, so after every (re)connect the bridge publishes a token of its own to
// PREFIX/status/sync (subscribed, QoS 1, not retained): a /set that comes before the token is
// back waited at the broker. --mqtt-queued-writes execute runs them as before.
//
// A /set is refused, with its reason on /result and nothing sent to the PLC, when writes are off
// (--mqtt-writes off), the variable is not "writable": true, lies in area 0, is unknown, the value
// does not fit, the project's writeMode only changes the local image, the message was a
// retained one (it would be executed again at every subscription), or it waited at the broker.
#pragma once

#include "mqtt/health_topics.h"
#include "mqtt/mqtt_options.h"
#include "mqtt/mqtt_payload.h"
#include "mqtt/publish_policy.h"
#include "engine/pass_observer.h"
#include "engine/project_file.h"
#include "engine/write_queue.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

namespace host {

class MqttBridge : public PassObserver, public WriteListener {
public:
    using Log = std::function<void(const QString&)>;
    // The writes taken from the broker go to `writes`.
    MqttBridge(const MqttOptions& options, const Project& project, WriteQueue& writes, Log log);
    ~MqttBridge() override;

    // Creates the client and starts its network loop; the connection itself is made (and made
    // again) by that loop. False only when the client cannot be set up (bad TLS files, say).
    bool start(QString* error);
    // Publishes "offline", disconnects and stops the loop.
    void stop();

    // At most every 2 ms: passes far shorter than that (a pty at full speed) would spend more
    // time reading values than polling.
    qint64 minIntervalNs() const override { return 2000000; }
    void passEnded(const PassModel& pass) override;
    void writeEnded(quint64 id, const WriteRequest& write, bool confirmed,
                    const QString& reason) override;
    // The values and statistics of one pass (what passEnded hands on).
    void afterPass(const QVector<ValueRow>& rows, const PollStats& stats);

    bool connected() const { return connected_.load(); }
    // Values handed to the client library so far (for the statistics and the benchmarks).
    quint64 published() const { return published_.load(); }

private:
    // Where a /set's outcome goes besides /result (MQTT 5 request and response).
    struct Reply {
        QByteArray topic;        // empty: nowhere
        QByteArray correlation;  // null: none given
    };
    static void onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* msg,
                          const mosquitto_property* props);
    bool configure(QString* error);
    void supervise();
    void firstConnect();
    void connectedNow();
    void message(const mosquitto_message* msg, const mosquitto_property* props);
    void publishReplyLocked(const Reply& reply, const QByteArray& payload);
    void refuse(const QString& label, const QByteArray& payload, const QString& reason);
    // A retained discovery config seen at the broker: removed when it is none of this project's.
    void discoveryConfigSeen(const QByteArray& topic, const QByteArray& payload);
    void publishLocked(const QByteArray& topic, const QByteArray& payload, bool retain,
                       int qos = 1);

    MqttOptions options_;
    const Project& project_;
    Log log_;
    mosquitto* mosq_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<bool> everConnected_{false};
    std::atomic<quint64> published_{0};
    std::atomic<bool> loopRunning_{false};
    std::atomic<bool> v5_{true};  // speaking MQTT 5 (else 3.1.1)
    // Makes the first connection, starts the network thread, and starts it again to speak
    // 3.1.1 when the broker refuses MQTT 5.
    std::thread starter_;
    std::mutex superviseMutex_;
    std::condition_variable superviseCv_;
    bool stopping_ = false;  // guarded by superviseMutex_
    bool fallback_ = false;  // guarded by superviseMutex_

    QMutex mutex_;                  // guards what follows: the publishing and the caches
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
    // Home Assistant discovery: the configs of this project, and their topics.
    QVector<TopicMessage> discovery_;
    QSet<QByteArray> discoveryTopics_;

    // Whether this connection's own sync message came back: every /set before it waited at the
    // broker while the host was away.
    std::atomic<bool> caughtUp_{false};
    QByteArray syncToken_;  // guarded by mutex_
    quint64 connections_ = 0;

    QHash<quint64, Reply> replies_;  // guarded by mutex_: per write id, until its outcome

    WriteQueue& writes_;
    DuplicateFilter duplicates_;  // network thread only
    Reply incoming_;              // network thread only: that of the message being handled
};

}  // namespace host
