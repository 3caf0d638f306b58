// SPDX-License-Identifier: MIT
#include "mqtt/mqtt_bridge.h"

#include "mqtt/mqtt_payload.h"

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
    if (client_.connected())
        client_.publish(statusTopic(options_.prefix), QByteArrayLiteral("offline"), kQos, true);
    client_.stop();
    if (store_) store_->stop();
}

void MqttBridge::passEnded(const PassModel& pass) {
    values_.afterPass(pass.rows, pass.stats);
    values_.healthAfterPass(pass.stations, pass.line);
}

void MqttBridge::afterPass(const QVector<ValueRow>& rows, const PollStats& stats) {
    values_.afterPass(rows, stats);
}

void MqttBridge::brokerConnected(const BrokerConnected& connection) {
    log_(QStringLiteral("mqtt: speaking MQTT %1").arg(connection.v5 ? "5" : "3.1.1"));
    sets_.connected(connection.sessionPresent);
    log_(
        everConnected_.exchange(true)
            ? QStringLiteral("mqtt: connected to %1:%2 again").arg(options_.host).arg(options_.port)
            : QStringLiteral("mqtt: connected to %1:%2").arg(options_.host).arg(options_.port));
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

void MqttBridge::brokerPublished(int mid) {
    if (store_) store_->acknowledged(mid);
}

void MqttBridge::forward(const QVector<StoredChange>& changes, QVector<Handed>* out) {
    if (!ready_.load()) return;  // every change refused: they wait for the next connection
    BrokerClient::Batch batch(client_);
    for (const StoredChange& c : changes) {
        Handed h;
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
        out->append(h);
        if (h.kind == Handed::Refused) break;
    }
}

void MqttBridge::brokerMessage(const BrokerMessage& message) {
    if (sets_.take(message)) return;
    if (discovery_) discovery_->seen(message.topic, message.payload);
}

}  // namespace host
