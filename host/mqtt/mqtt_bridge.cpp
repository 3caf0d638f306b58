// SPDX-License-Identifier: MIT
#include "mqtt/mqtt_bridge.h"

#include "mqtt/mqtt_payload.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace host {

namespace {

constexpr int kQos = 1;

BrokerClientOptions clientOptions(const MqttOptions& options) {
    BrokerClientOptions o;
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
                       Log log)
    : options_(options),
      project_(project),
      log_(std::move(log)),
      client_(clientOptions(options_), this, log_),
      values_(options_, project, client_),
      sets_(options_, project, writes, client_, log_) {
    if (options_.haDiscovery)
        discovery_.reset(new DiscoveryPublisher(options_, project, client_, log_));
}

MqttBridge::~MqttBridge() { stop(); }

#if defined(NT_HOST_STORE)
void MqttBridge::setStore(std::unique_ptr<ChangeStore> store, const ForwardOptions& forward,
                          StoreStats* stats) {
    storeFile_ = std::move(store);
    store_.reset(new StoreAndForward(storeFile_.get(), forward, this, log_, stats));
    for (int i = 0; i < project_.variables.size(); ++i)
        variableOfLabel_.insert(project_.variables[i].label, i);
    StoreAndForward* s = store_.get();
    values_.setStore([s](StoredChange c) { s->add(std::move(c)); }, &s->counters());
}
#endif

bool MqttBridge::start(QString* error) {
    if (store_) store_->start();
    return client_.start(error);
}

void MqttBridge::stop() {
    // Nothing more of the store goes out; what the broker acknowledges while the client stops is
    // still deleted, and what was queued is written.
    if (store_) store_->disconnected();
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
    if (store_) store_->stop();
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
    // The live values are out: what the store holds follows, beside what changes from now on.
    if (store_) store_->connected();
}

void MqttBridge::brokerDisconnected(bool) {
    ready_.store(false);
    values_.disconnected();
    if (store_) store_->disconnected();
}

void MqttBridge::forward(const QVector<StoredChange>& changes, QVector<Handed>* out) {
    if (!ready_.load()) return;  // every change refused: they wait for the next connection
    // Within the in-flight window, as the live values: under the client's lock the room is
    // exact, and what the live values leave of it is the stored changes'.
    BrokerClient::Batch batch(client_);
    int room = values_.historyRoom();
    for (const StoredChange& c : changes) {
        Handed h;
        if (room <= 0) {
            h.kind = Handed::Full;  // this and the rest once there is room (brokerCanPublish)
            out->append(h);
            break;
        }
        const int v = variableOfLabel_.value(c.key, -1);
        if (v < 0) {
            h.kind = Handed::Unknown;  // a label no longer in the project
            out->append(h);
            continue;
        }
        const QByteArray payload = historyPayload(c.value, qualityOfStored(c.quality), c.timeMs,
                                                  project_.variables[v].format.unit, c.note);
        h.mid = batch.publish(historyTopic(options_.prefix, c.key), payload, kQos, false);
        h.kind = h.mid != 0 ? Handed::Sent : Handed::Refused;
        if (h.mid != 0) {
            values_.historyHanded(h.mid);
            --room;
        }
        out->append(h);
        if (h.kind == Handed::Refused) break;
    }
}

void MqttBridge::brokerCanPublish() {
    // The live values first; the store takes what they leave (forward).
    values_.pump();
    if (store_) store_->roomAgain();
}

void MqttBridge::brokerSubscribed(const QByteArray& filter, int grantedQos) {
    sets_.subscribed(filter, grantedQos);
}

void MqttBridge::brokerPublished(int mid, int reason) {
    sets_.published(mid, reason);
    values_.acknowledged(mid);
    if (store_) store_->acknowledged(mid);
}

void MqttBridge::brokerMessage(const BrokerMessage& message) {
    if (sets_.take(message)) return;
    if (discovery_) discovery_->seen(message.topic, message.payload);
}

}  // namespace host
