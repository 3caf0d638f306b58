// SPDX-License-Identifier: MIT
#include "mqtt/mqtt_bridge.h"

#include "mqtt/mqtt_payload.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace host {

namespace {

constexpr int kQos = 1;

BrokerClientOptions clientOptions(const MqttOptions& options, GatewayStats* stats) {
    BrokerClientOptions o;
    o.stats = stats;
    o.connection = options;
    // The session outlives the connection: the /set messages that arrive while the host is away
    // wait for it (mqtt/set_intake.h says what becomes of them).
    o.session = BrokerSession::Persistent;
    o.will = BrokerWill{statusTopic(options.prefix), QByteArrayLiteral("offline"), kQos, true};
    o.logName = QStringLiteral("mqtt");
    return o;
}

}  // namespace

MqttBridge::MqttBridge(const MqttOptions& options, const Project& project, WriteQueue& writes,
                       Log log, GatewayStats* stats)
    : options_(options),
      log_(std::move(log)),
      client_(clientOptions(options_, stats), this, log_),
      values_(options_, project, client_, stats),
      sets_(options_, project, writes, client_, log_) {
    if (options_.haDiscovery)
        discovery_.reset(new DiscoveryPublisher(options_, project, client_, log_));
}

MqttBridge::~MqttBridge() { stop(); }

bool MqttBridge::start(QString* error) { return client_.start(error); }

void MqttBridge::stop() {
    // The last passes' values that wait in the queue go out before "offline", and the client
    // waits for the acknowledgement of all of it before it says goodbye; within kStopAckWaitMs
    // in all, and at most a moment for "offline" when the broker takes nothing.
    QElapsedTimer waited;
    waited.start();
    while (client_.connected() && !values_.drained() && waited.elapsed() < kStopAckWaitMs - 200)
        QThread::msleep(2);
    if (client_.connected())
        client_.publish(statusTopic(options_.prefix), QByteArrayLiteral("offline"), kQos, true);
    client_.stop(int(std::max<qint64>(200, kStopAckWaitMs - waited.elapsed())));
}

void MqttBridge::passEnded(const PassModel& pass) {
    values_.afterPass(pass.rows, pass.stats);
    values_.healthAfterPass(pass.stations, pass.line);
    sets_.checkSync();
}

void MqttBridge::afterPass(const QVector<ValueRow>& rows, const PollStats& stats) {
    values_.afterPass(rows, stats);
}

void MqttBridge::brokerConnected(const BrokerConnected& connection) {
    log_(QStringLiteral("mqtt: speaking MQTT %1").arg(connection.v5 ? "5" : "3.1.1"));
    sets_.connected(connection.sessionPresent, connection.broker);
    log_(QStringLiteral("mqtt: connected to %1%2")
             .arg(connection.address,
                  everConnected_.exchange(true) ? QStringLiteral(" again") : QString()));
    client_.publish(statusTopic(options_.prefix), QByteArrayLiteral("online"), kQos, true);
    sets_.subscribe();
    if (discovery_) discovery_->connected();
    // The retained values the broker holds may be old (or gone, with a new broker): the last
    // value of every variable goes out again.
    values_.connected();
    // Last: what the broker delivers before it comes back waited at the broker.
    sets_.publishSyncToken();
    ready_.store(true);
}

void MqttBridge::brokerDisconnected(bool) {
    ready_.store(false);
    values_.disconnected();
}

void MqttBridge::brokerCanPublish() { values_.pump(); }

void MqttBridge::brokerSubscribed(const QByteArray& filter, int grantedQos) {
    sets_.subscribed(filter, grantedQos);
}

void MqttBridge::brokerPublished(int mid, int reason) { sets_.published(mid, reason); }

void MqttBridge::brokerMessage(const BrokerMessage& message) {
    if (sets_.take(message)) return;
    if (discovery_) discovery_->seen(message.topic, message.payload);
}

}  // namespace host
