// SPDX-License-Identifier: MIT
// The one broker client of tessal-host, on libmosquitto, under both bridges (the JSON topics and
// Sparkplug B): the connection, its network loop on a thread of its own, and the messages in and
// out. It knows nothing of topics or payloads; the bridge that owns it says what to publish and
// subscribe to and hears of every change through a BrokerListener.
//
//   - Publishing only queues a message with the client library: a slow or absent broker never
//     holds up the caller (the polling loop). The network thread wakes once per batch (an eventfd,
//     written only when no wake-up is pending), sends the batch corked (TCP_CORK: in as few
//     segments as it fits) and, once the broker's acknowledgements start to come, waits 1 ms to
//     read them together.
//   - Every connection attempt, the first included, is asynchronous, so that a stop takes effect
//     in every state; MQTT 5 unless the caller asks for 3.1.1, and 3.1.1 at once when the broker
//     refuses version 5 (with MqttProtocol::Auto).
//   - After every kind of failure (not reachable, refused, a refused login, TLS, a protocol error,
//     a lost connection) the client connects again with back-off (broker/reconnect_backoff.h),
//     and logs each change of failure kind once, with its reason (OpenSSL's for TLS) and the
//     count of attempts that failed alike. Everything of the broker's that reaches the log is
//     quoted and cut short (engine/outside_text.h).
//   - The session as the caller asks for it: persistent (a stable client id, clean session off,
//     and in MQTT 5 a session expiry as long as the broker allows), or clean (and then nothing of
//     the last connection, not even a QoS 1 message in flight, is sent on the next).
//   - The will is registered with every connection; the caller may change it between two.
//
// The calls and callbacks are in broker_client.cpp; the network loop and the connection's life
// (attempts, back-off, the fall-back, the log of failures) in broker_loop.cpp.
//
// The caller's BrokerListener is called on the network thread; it may publish and subscribe from
// there. The client's own lock (held by Batch, and by every call into the library) is taken after
// any lock of the caller's and never held while a listener is called.
#pragma once

#include "broker/broker_options.h"
#include "broker/reconnect_backoff.h"
#include "engine/gateway_stats.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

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

// How long a stop waits for the last messages (an "offline", a death, the last outcomes) to go out.
constexpr int kStopDrainMs = 60;
// Once this many messages waited in the client library's outgoing queue at one time, the heap
// is handed back to the system when the queue is (nearly) empty again.
constexpr long kTrimAfterBacklog = 1000;
// How long reconnect() and stop() wait for the broker to close the connection they ended (a
// broker that answers closes it within a round trip).
constexpr int kCloseWaitMs = 5000;

// What the broker keeps of the client between two connections.
enum class BrokerSession {
    Persistent,  // subscriptions and QoS 1 messages wait for the client while it is away
    Clean,       // every connection starts with nothing
};

struct BrokerWill {
    QByteArray topic;  // empty: no will
    QByteArray payload;
    int qos = 1;
    bool retain = false;
};

struct BrokerClientOptions {
    BrokerConnection connection;
    BrokerSession session = BrokerSession::Persistent;
    BrokerWill will;
    QString logName = QStringLiteral("mqtt");  // the first word of the client's log lines
};

// A message from the broker, with what MQTT 5 may say of it.
struct BrokerMessage {
    QByteArray topic;
    QByteArray payload;
    int qos = 0;
    bool retain = false;
    int mid = 0;                 // the packet id (QoS > 0)
    QByteArray responseTopic;    // empty: none given
    QByteArray correlationData;  // null: none given
    bool expires = false;        // the sender gave it a message expiry
};

// What a publication carries beyond topic and payload (MQTT 5 only).
struct PublishProperties {
    QByteArray correlationData;  // null: none
};

struct BrokerConnected {
    bool sessionPresent = false;  // the broker kept this client's session
    bool v5 = true;               // MQTT 5 (else 3.1.1)
};

class BrokerListener {
public:
    virtual ~BrokerListener() = default;
    // The broker accepted the connection. Subscribe here: a clean session starts without any.
    virtual void brokerConnected(const BrokerConnected& connection) = 0;
    // The connection ended (`wasConnected`) or an attempt ended before the broker accepted it;
    // the client reconnects by itself. Not called for a failure that opened no socket.
    virtual void brokerDisconnected(bool wasConnected) = 0;
    virtual void brokerMessage(const BrokerMessage& message) = 0;
    // A QoS 1 message was acknowledged by the broker, a QoS 0 one sent.
    virtual void brokerPublished(int /*mid*/) {}
    // The broker answered a subscription: the QoS it granted, or 0x80 and above for a refusal.
    virtual void brokerSubscribed(const QByteArray& /*filter*/, int /*grantedQos*/) {}
};

class BrokerClient {
public:
    using Log = std::function<void(const QString&)>;
    // `listener` and `log` are called from the network thread (log from the caller's too).
    BrokerClient(const BrokerClientOptions& options, BrokerListener* listener, Log log);
    ~BrokerClient();
    BrokerClient(const BrokerClient&) = delete;
    BrokerClient& operator=(const BrokerClient&) = delete;

    // Creates the client and starts its network thread, which makes the connection (and makes it
    // again). False only when the client cannot be set up (bad TLS files, say).
    bool start(QString* error);
    // Disconnects, gives what was queued up to kStopDrainMs to go out, and ends the thread. Call
    // it holding none of the locks the listener takes.
    void stop();

    bool connected() const { return state_.load() == State::Connected; }
    // Before start: the connection's state and the connections made go into `stats` too.
    void countInto(BrokerStats* stats);

    // Queues a message (from any thread); the message id, or 0 when it was not taken. Without a
    // connection that is said nowhere (the caller publishes what matters again on the next one);
    // any other refusal is logged once per topic and reason.
    int publish(const QByteArray& topic, const QByteArray& payload, int qos, bool retain,
                const PublishProperties* properties = nullptr);
    // Subscribes (from any thread); the broker's answer comes to brokerSubscribed. The message
    // id, or 0 when it was not sent. `retainAsPublished` (MQTT 5; 3.1.1 has no such option):
    // a message published retained comes with its retain flag set on this subscription too once
    // it is made, not only when it is handed over with the subscription.
    int subscribe(const QByteArray& filter, int qos, bool retainAsPublished = false);
    // The will of the connections from the next one on.
    void setWill(const BrokerWill& will);
    // Ends this connection after what was queued (its last messages) and connects again once the
    // broker has closed it (at most kCloseWaitMs later): a broker that took the new connection
    // first would end the old one as lost (and publish its will), not as ended.
    void reconnect();

    // While a Batch lives, the network thread sends nothing of what it published: the messages
    // go out together once it ends (the messages of a pass, say).
    class Batch {
    public:
        explicit Batch(BrokerClient& client) : client_(client), lock_(client.lock_) {}
        // As BrokerClient::publish.
        int publish(const QByteArray& topic, const QByteArray& payload, int qos, bool retain,
                    const PublishProperties* properties = nullptr) {
            return client_.publishLocked(topic, payload, qos, retain, properties);
        }

    private:
        BrokerClient& client_;
        std::lock_guard<std::recursive_mutex> lock_;
    };

    // Messages handed to the client library so far (for the statistics and the benchmarks).
    quint64 published() const { return published_.load(std::memory_order_relaxed); }

    // Whether `topic` matches the subscription `filter` (wildcards + and #).
    static bool topicMatches(const QByteArray& filter, const QByteArray& topic);

private:
    // The connection's life; every change goes through changeState.
    enum class State { Idle, Connecting, Connected, Down, Stopped };

    static void onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void onLog(mosquitto*, void* self, int level, const char* text);
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void onPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                            const mosquitto_property*);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* msg,
                          const mosquitto_property* props);

    void changeState(State next);
    // The library's calls back into this client (again, after mosquitto_reinitialise).
    void setCallbacks();
    // Sets the client up (again) for the protocol in v5_: will, login, TLS.
    bool configure(QString* error);
    // The first connection attempt of a protocol, on the network thread.
    void firstConnect();
    // The client library's client set up afresh (nothing queued, nothing in flight) for the
    // protocol in v5_; false (with *error) when it cannot be.
    bool setUpAfresh(QString* error);
    // The broker refused MQTT 5: the client is set up afresh to speak 3.1.1 and connects again.
    bool fallBackTo311();
    // A connection attempt or a connection ended with `why`: logged once per change of kind,
    // with the count of attempts that failed alike.
    void connectionFailed(const QString& why);
    // The failures alike since the last line, said before a line of another kind.
    void sayFailuresAlike();
    static QString errorText(int rc);
    static QString errnoText();
    void networkLoop();
    // Ends the connection with a DISCONNECT after what was queued, keeping its socket
    // (closingFd_); on the network thread, with lock_ held.
    void endConnectionLocked();
    // Waits (at most `limitMs`, and with `untilStop` no longer than until the stop) for the
    // broker to close the connection that was ended, reading and dropping what comes on it; then
    // lets go of its socket.
    void awaitBrokerClose(int limitMs, bool untilStop);
    // One round of the network loop: waits at most `timeoutMs` for the broker or a wake-up, then
    // reads what came, writes what is queued and keeps the connection alive. The client
    // library's own round wakes once per queued message; this one once per batch.
    int serviceOnce(int timeoutMs);
    // Has the network thread write what was queued (once per batch however often called).
    void wakeNetwork();
    // The one place where messages are handed to the client library; lock_ is held.
    int publishLocked(const QByteArray& topic, const QByteArray& payload, int qos, bool retain,
                      const PublishProperties* properties);
    void publishFailed(const QByteArray& topic, int rc);
    // The client library's last error line, taken (empty: none since the last take).
    QString takeLibraryError();
    QString line(const QString& text) const {
        return options_.logName + QStringLiteral(": ") + text;
    }

    BrokerClientOptions options_;
    BrokerListener* listener_;
    Log log_;
    mosquitto* mosq_ = nullptr;
    bool libraryUp_ = false;  // mosquitto_lib_init was called
    std::atomic<State> state_{State::Idle};
    BrokerStats* stats_ = nullptr;
    std::atomic<quint64> published_{0};
    std::atomic<bool> v5_{true};  // speaking MQTT 5 (else 3.1.1)
    // The broker answered MQTT 5 with "unsupported protocol version": the network loop falls
    // back to 3.1.1 (set by onConnect, taken by the loop).
    std::atomic<bool> fallback_{false};
    // Messages handed to the client library and not yet sent (QoS 0) or acknowledged (QoS 1).
    std::atomic<long> unsent_{0};

    // Guards the client library's client against being set up again while it is called, and
    // makes batches (Batch). Recursive: a batch publishes.
    std::recursive_mutex lock_;
    QHash<int, QByteArray>
        subscriptions_;                 // guarded by lock_: message id -> filter, until answered
    QSet<QByteArray> publishFailures_;  // guarded by lock_: topic and reason, logged once

    // The network loop: the first connection, every reconnection with back-off, the fallback to
    // 3.1.1, and the stop.
    std::thread network_;
    std::atomic<bool> stopping_{false};
    // reconnect() was asked for: the next attempt is made at once.
    std::atomic<bool> reconnectNow_{false};
    // reconnect() or stop() asked for the end of the connection: the network thread ends it
    // between its read and its write, and writes the DISCONNECT at once. The client library
    // takes the connection as ended from the call on, and an acknowledgement it read before the
    // DISCONNECT went out would make it close the socket without one (the broker would then
    // publish the will).
    std::atomic<bool> endAsked_{false};
    // The socket of the connection reconnect() or stop() ended, kept open (a second descriptor of
    // it) until the broker has closed its end; guarded by lock_.
    int closingFd_ = -1;
    // The end of this connection was said already (lost, or refused by the broker): the loop
    // says nothing more of it.
    std::atomic<bool> lostNow_{false};
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    int wakeFd_ = -1;  // an eventfd: messages were queued, or the stop was asked for
    std::atomic<bool> wakeAsked_{false};

    // Network thread only:
    ReconnectBackoff backoff_;
    quint64 packetsRead_ = 0;  // acknowledgements and messages the client library handed on
    QString lastFailure_;      // why the last attempt failed; empty while connected
    int failuresAlike_ = 0;    // attempts that failed alike since it was logged
    // The client library's last error line (TLS detail, say); the library may log from the
    // caller's thread too.
    std::mutex errorMutex_;
    QString libraryError_;  // guarded by errorMutex_
};

}  // namespace host
