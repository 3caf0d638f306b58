// SPDX-License-Identifier: MIT
// The MQTT bridge of tessal-host, on libmosquitto: publishes every variable's value to
// PREFIX/LABEL, takes writes from PREFIX/LABEL/set and answers them on PREFIX/LABEL/result (the
// topics and payloads are in mqtt_payload.h).
//
// The bridge runs libmosquitto's network loop on a thread of its own, which makes the first
// connection too: a publish from the polling loop only queues the message, so a slow or absent
// broker never holds up the line. It speaks MQTT 5 (--mqtt-protocol auto, the default) and falls
// back to 3.1.1 at once when the broker refuses that version. The loop reconnects with back-off (1 s doubling to 30 s) after every kind of failure (refused, TLS,
// protocol, lost), logging the reason once per change; on every (re)connect the bridge
// publishes "online", subscribes again and republishes the last value of every variable, retained.
// The session is kept (clean session off, a stable client id), so /set messages that the broker
// accepted while the host was away are delivered once it is back; a QoS 1 message delivered again
// because its acknowledgement was lost is recognised and not executed twice (DuplicateFilter),
// and a broker that lost the session starts that anew.
//
// Every /set gets one /result: confirmed, superseded (with the value that took its place),
// failed or refused, with the reason; an MQTT 5 /set with a response topic gets the same payload
// there too, with its correlation data.
//
// A /set that waited at the broker may be long outdated (MQTT 3.1.1 carries no age), so by
// default it is refused. The broker hands a returning client what its session holds before
// anything published after the connection, so after every (re)connect the bridge publishes a
// token of its own to PREFIX/status/sync (subscribed, QoS 1, not retained): a /set that comes
// before the token is back waited at the broker. --mqtt-queued-writes execute runs them as
// before, and an MQTT 5 /set with a message expiry is run (the broker dropped it once expired).
//
// A /set is refused, and nothing sent to the PLC, when the write admission refuses it
// (engine/write_admission.h: writes off, the variable not writable, the value, the fit, too many
// writes waiting), the message is longer than kMaxSetPayloadBytes, the message was a retained
// one (it would be executed again at every subscription), or it waited at the broker. Everything of the broker's that reaches the log is quoted and cut short
// (engine/outside_text.h).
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
#include <functional>
#include <mutex>
#include <thread>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

namespace host {

// The longest /set payload taken, in bytes.
constexpr int kMaxSetPayloadBytes = 65536;
// How long a stop waits for the last messages ("offline", the last outcomes) to go out.
constexpr int kStopDrainMs = 60;
// Once this many messages waited in the client library's outgoing queue at one time, the heap
// is handed back to the system when the queue is (nearly) empty again.
constexpr long kTrimAfterBacklog = 1000;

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
    void writeEnded(quint64 id, const WriteRequest& write, const WriteResult& result) override;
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
    static void onLog(mosquitto*, void* self, int level, const char* text);
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void onPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* msg,
                          const mosquitto_property* props);
    // Sets the client up (again, after mosquitto_reinitialise) for the protocol in v5_.
    bool configure(QString* error);
    // The first connection attempt of a protocol, on the network thread.
    void firstConnect();
    // The broker refused MQTT 5: the client is set up afresh to speak 3.1.1 and connects again.
    bool fallBackTo311();
    void connectedNow(bool sessionPresent);
    // A connection attempt or a connection ended with `why`: logged once per change of state,
    // with the count of attempts that failed alike.
    void connectionFailed(const QString& why);
    static QString errorText(int rc);
    void networkLoop();
    // One round of the network loop: waits at most `timeoutMs` for the broker or a wake-up, then
    // reads what came, writes what is queued and keeps the connection alive. The client
    // library's own round wakes once per queued message; this one once per batch, and sends a
    // batch corked, in as few segments as it fits.
    int serviceOnce(int timeoutMs);
    // Has the network thread write what was queued (once per batch however often called).
    void wakeNetwork();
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
    std::atomic<bool> v5_{true};  // speaking MQTT 5 (else 3.1.1)
    // The broker answered MQTT 5 with "unsupported protocol version": the network loop falls
    // back to 3.1.1 (set by onConnect, taken by the loop).
    std::atomic<bool> fallback_{false};
    // Messages handed to the client library and not yet sent (QoS 0) or acknowledged (QoS 1).
    std::atomic<long> unsent_{0};
    // The network loop: the first connection, every reconnection with back-off, the fallback to
    // 3.1.1, and the stop.
    std::thread network_;
    std::atomic<bool> stopping_{false};
    // The end of this connection was said already (lost, or refused by the broker): the loop
    // says nothing more of it.
    std::atomic<bool> lostNow_{false};
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    int wakeFd_ = -1;  // an eventfd: messages were queued, or the stop was asked for
    std::atomic<bool> wakeAsked_{false};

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
    QSet<QByteArray> publishFailures_;  // topic and reason of publishes that failed, logged once

    // Whether this connection's own sync message came back: every /set before it waited at the
    // broker while the host was away.
    std::atomic<bool> caughtUp_{false};
    QByteArray syncToken_;  // guarded by mutex_
    quint64 connections_ = 0;

    QHash<quint64, Reply> replies_;  // guarded by mutex_: per write id, until its outcome

    WriteAdmission writes_;
    // Network thread only:
    quint64 packetsRead_ = 0;  // acknowledgements and messages the client library handed on
    DuplicateFilter duplicates_;
    Reply incoming_;         // that of the message being handled
    QString lastFailure_;    // why the last attempt failed; empty while connected
    int failuresAlike_ = 0;  // attempts that failed alike since it was logged
    QString libraryError_;   // the client library's last error line (TLS detail, say)
};

}  // namespace host
