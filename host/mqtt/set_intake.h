// SPDX-License-Identifier: MIT
// The writes of the JSON topics: PREFIX/LABEL/set in, one PREFIX/LABEL/result out per /set
// (confirmed, superseded with the value that took its place, failed, refused or sent, with the
// reason), and the same payload on an MQTT 5 response topic, with its correlation data.
//
// The session is kept, so /set messages that the broker accepted while the host was away are
// delivered once it is back; a QoS 1 message delivered again because its acknowledgement was
// lost is recognised and not executed twice (DuplicateFilter: only before the host caught up
// with the sync token below, after which every /set is new), and a broker that lost the session
// starts that anew. A /set that waited at the broker may be long outdated (MQTT 3.1.1
// carries no age), so by default it is refused. The broker hands a returning client what its
// session holds before anything published after the connection, so after every (re)connect the
// host publishes a token of its own to PREFIX/status/sync (subscribed, QoS 1, not retained): a
// /set that comes before the token is back waited at the broker. --mqtt-queued-writes execute
// runs them as before, and an MQTT 5 /set with a message expiry is run (the broker dropped it
// once expired).
//
// Without the token (a broker account that may not subscribe to PREFIX/status/sync or publish
// to it) the host cannot tell a /set sent now from one that waited at the broker for hours: it
// says so once (the broker refused the subscription or the token, or the token did not come
// back within kSyncGraceMs), and refuses every /set with that reason until a token comes back,
// as it refuses one that waited: an outdated write executed is the harm the rule is there to
// prevent. --mqtt-queued-writes execute and an MQTT 5 message expiry still run.
//
// A /set is refused, and nothing sent to the PLC, when the write admission refuses it
// (engine/write_admission.h: writes off, the variable not writable, the value, the fit, too many
// writes from the broker waiting), the message is longer than kMaxSetPayloadBytes, the message
// was a retained one (it would be executed again at every subscription), or it waited at the
// broker. Everything of the broker's that reaches the log is quoted and cut short
// (engine/outside_text.h), and each kind of refusal is logged at most once every 10 s, with the
// count of those left out (engine/log_limiter.h); every /set still gets its /result.
#pragma once

#include "broker/broker_client.h"
#include "mqtt/mqtt_options.h"
#include "mqtt/mqtt_payload.h"
#include "engine/log_limiter.h"
#include "engine/project_file.h"
#include "engine/write_admission.h"
#include "engine/write_queue.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>

#include <atomic>
#include <functional>

namespace host {

// The longest /set payload taken, in bytes.
constexpr int kMaxSetPayloadBytes = 65536;
// How long the host waits for its sync token before it says that the token does not come back.
constexpr int kSyncGraceMs = 5000;

class SetIntake : public WriteListener {
public:
    using Log = std::function<void(const QString&)>;
    // The writes taken from the broker go to `writes`.
    SetIntake(const MqttOptions& options, const Project& project, WriteQueue& writes,
              BrokerClient& client, Log log);

    // On the network thread, in this order on every (re)connect: the connection is up (a new
    // sync token; its topic subscribed), the /set topics subscribed, and, once everything else
    // of the connection is published, the token.
    void connected(bool sessionPresent, int broker = 0);
    void subscribe();
    void publishSyncToken();
    // A message from the broker: true when it was the intake's (the sync token or a /set).
    bool take(const BrokerMessage& message);
    // The broker's answers to a subscription and to a QoS 1 message (the sync token's).
    void subscribed(const QByteArray& filter, int grantedQos);
    void published(int mid, int reason);
    // Any thread (after every pass): says once that the sync token does not come back.
    void checkSync();

    // On the polling thread.
    void writeEnded(quint64 id, const WriteRequest& write, const WriteResult& result) override;

private:
    // Where a /set's outcome goes besides /result (MQTT 5 request and response).
    struct Reply {
        QByteArray topic;        // empty: nowhere
        QByteArray correlation;  // null: none given
    };
    void setMessage(const BrokerMessage& m, const QString& label);
    // `kind` names the kind of refusal, whose log lines are limited together.
    void refuse(const char* kind, const QString& label, const QByteArray& payload,
                const QString& reason);
    void publishReply(BrokerClient::Batch& batch, const Reply& reply, const QByteArray& payload);
    QByteArray resultTopic(const QString& label) const;
    // The host has no sync token (`why`): said once, until one comes back. mutex_ held.
    void syncMissing(const QString& why);
    // The token is late (mutex_ held).
    void checkSyncLocked();

    const MqttOptions& options_;
    const Project& project_;
    WriteAdmission writes_;
    BrokerClient& client_;
    Log log_;
    LogLimiter limited_;  // the lines that a stream of messages would repeat
    // Whether this connection's own sync message came back: every /set before it waited at the
    // broker while the host was away.
    std::atomic<bool> caughtUp_{false};
    // The sync token did not come back (or was refused); until one does.
    std::atomic<bool> syncMissing_{false};

    QMutex mutex_;  // guards what follows
    QByteArray syncToken_;
    int syncMid_ = 0;           // its message id (0: not sent on this connection)
    QElapsedTimer syncSentAt_;  // since it was sent on this connection
    bool syncMissingSaid_ = false;
    quint64 connections_ = 0;
    QHash<quint64, Reply> replies_;  // per write id, until its outcome

    // Network thread only:
    DuplicateFilter duplicates_;
    Reply incoming_;  // that of the message being handled
};

}  // namespace host
