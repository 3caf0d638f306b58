// SPDX-License-Identifier: MIT
#include "broker/broker_client.h"

#include "broker/broker_login.h"

#include "engine/outside_text.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace host {

BrokerClient::BrokerClient(const BrokerClientOptions& options, BrokerListener* listener, Log log)
    : options_(options), listener_(listener), log_(std::move(log)) {}

BrokerClient::~BrokerClient() { stop(); }

QString BrokerClient::errnoText() { return QString::fromLocal8Bit(strerror(errno)); }

bool BrokerClient::start(QString* error) {
    mosquitto_lib_init();
    libraryUp_ = true;
    const bool clean = options_.session == BrokerSession::Clean;
    mosq_ = mosquitto_new(options_.connection.clientId.toUtf8().constData(), clean, this);
    if (!mosq_) {
        *error = line(QStringLiteral("cannot create the client"));
        return false;
    }
    v5_.store(options_.connection.protocol != MqttProtocol::V311);
    setCallbacks();
    if (!configure(error)) return false;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        *error = line(QStringLiteral("cannot set up the network thread: %1").arg(errnoText()));
        return false;
    }
    // Even the first connection is the network thread's: a name to look up or a broker slow to
    // answer never holds up the caller.
    stopping_.store(false);
    changeState(State::Connecting);
    network_ = std::thread([this] { networkLoop(); });
    return true;
}

void BrokerClient::setCallbacks() {
    mosquitto_connect_v5_callback_set(mosq_, &BrokerClient::onConnect);
    mosquitto_log_callback_set(mosq_, &BrokerClient::onLog);
    mosquitto_disconnect_v5_callback_set(mosq_, &BrokerClient::onDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, &BrokerClient::onPublish);
    mosquitto_subscribe_v5_callback_set(mosq_, &BrokerClient::onSubscribe);
    mosquitto_message_v5_callback_set(mosq_, &BrokerClient::onMessage);
}

bool BrokerClient::configure(QString* error) {
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         v5_.load() ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    const BrokerWill& will = options_.will;
    if (!will.topic.isEmpty())
        mosquitto_will_set(mosq_, will.topic.constData(), will.payload.size(),
                           will.payload.constData(), will.qos, will.retain);
    const QString tls = setBrokerLogin(mosq_, options_.connection);
    if (!tls.isEmpty()) {
        *error = line(QStringLiteral("TLS: %1").arg(tls));
        return false;
    }
    // The network loop is the client's own thread rather than mosquitto_loop_start's: that one
    // ends for good after a TLS or protocol error (a CONNACK in 3.1.1's form among them), and
    // sleeps through a stop request while it waits to reconnect. Threaded: a publication only
    // queues its message, and that thread sends it.
    mosquitto_threaded_set(mosq_, true);
    return true;
}

void BrokerClient::countInto(BrokerStats* stats) {
    stats_ = stats;
    if (stats_) stats_->enabled.store(true);
}

void BrokerClient::changeState(State next) {
    state_.store(next);
    if (!stats_) return;
    stats_->connected.store(next == State::Connected);
    if (next == State::Connected) stats_->connections.fetch_add(1);
}

void BrokerClient::stop() {
    if (!mosq_) {
        if (libraryUp_) mosquitto_lib_cleanup();
        libraryUp_ = false;
        return;
    }
    {
        // Held as by every call into the library from outside the network thread: that thread
        // may be setting the client up again.
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (connected()) endAsked_.store(true);
    }
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_.store(true);
    }
    stopCv_.notify_all();
    if (wakeFd_ >= 0) wakeNetwork();
    if (network_.joinable()) network_.join();
    changeState(State::Stopped);
    // The broker closes the connection once it has read the DISCONNECT; a socket closed before
    // with the broker's last acknowledgements unread would be reset, and a broker may then drop
    // the DISCONNECT with the rest and publish the will (a second NDEATH, a second "offline").
    awaitBrokerClose(kCloseWaitMs, false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    mosquitto_lib_cleanup();
    libraryUp_ = false;
}

int BrokerClient::publish(const QByteArray& topic, const QByteArray& payload, int qos, bool retain,
                          const PublishProperties* properties) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return publishLocked(topic, payload, qos, retain, properties);
}

int BrokerClient::publishLocked(const QByteArray& topic, const QByteArray& payload, int qos,
                                bool retain, const PublishProperties* properties) {
    if (!mosq_ || wakeFd_ < 0) return 0;
    // Only queued with the client: its network thread does the sending.
    int mid = 0;
    int rc = MOSQ_ERR_SUCCESS;
    if (properties && !properties->correlationData.isNull()) {
        mosquitto_property* props = nullptr;
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA,
                                      properties->correlationData.constData(),
                                      uint16_t(properties->correlationData.size()));
        rc = mosquitto_publish_v5(mosq_, &mid, topic.constData(), payload.size(),
                                  payload.constData(), qos, retain, props);
        mosquitto_property_free_all(&props);
    } else {
        rc = mosquitto_publish(mosq_, &mid, topic.constData(), payload.size(), payload.constData(),
                               qos, retain);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        publishFailed(topic, rc);
        return 0;
    }
    published_.fetch_add(1, std::memory_order_relaxed);
    unsent_.fetch_add(1);
    wakeNetwork();
    return mid;
}

void BrokerClient::publishFailed(const QByteArray& topic, int rc) {
    // Nothing goes missing without a word: once per topic and reason (a lost connection is
    // logged as such, and the caller publishes what matters again on the next one).
    if (rc == MOSQ_ERR_NO_CONN) return;
    const QByteArray key = topic + ' ' + QByteArray::number(rc);
    if (publishFailures_.contains(key)) return;
    if (publishFailures_.size() < 1000) publishFailures_.insert(key);
    log_(line(
        QStringLiteral("cannot publish %1: %2")
            .arg(quotedText(QString::fromUtf8(topic)),
                 rc == MOSQ_ERR_ERRNO ? errnoText() : QString::fromUtf8(mosquitto_strerror(rc)))));
}

int BrokerClient::subscribe(const QByteArray& filter, int qos, bool retainAsPublished) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!mosq_) return 0;
    int mid = 0;
    // The options travel in the QoS byte, whose upper bits 3.1.1 reserves.
    const int options = retainAsPublished && v5_.load() ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0;
    if (mosquitto_subscribe_v5(mosq_, &mid, filter.constData(), qos, options, nullptr) !=
        MOSQ_ERR_SUCCESS)
        return 0;
    subscriptions_.insert(mid, filter);
    return mid;
}

void BrokerClient::setWill(const BrokerWill& will) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    options_.will = will;
    if (!mosq_) return;
    if (will.topic.isEmpty())
        mosquitto_will_clear(mosq_);
    else
        mosquitto_will_set(mosq_, will.topic.constData(), will.payload.size(),
                           will.payload.constData(), will.qos, will.retain);
}

void BrokerClient::reconnect() {
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (!mosq_) return;
        reconnectNow_.store(true);
        // Written after what was queued before it, by the network thread (endAsked_).
        endAsked_.store(true);
    }
    {
        std::lock_guard<std::mutex> lock(stopMutex_);  // a wait for the back-off ends now
    }
    stopCv_.notify_all();
    wakeNetwork();
}

void BrokerClient::endConnectionLocked() {
    // The library closes its socket as soon as the DISCONNECT is written; a second descriptor
    // keeps the connection open until the broker has read it and closed its end.
    const int sock = mosquitto_socket(mosq_);
    if (sock >= 0 && closingFd_ < 0) closingFd_ = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
    mosquitto_disconnect(mosq_);
}

bool BrokerClient::topicMatches(const QByteArray& filter, const QByteArray& topic) {
    bool matches = false;
    return mosquitto_topic_matches_sub(filter.constData(), topic.constData(), &matches) ==
               MOSQ_ERR_SUCCESS &&
           matches;
}

void BrokerClient::onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*) {
    auto* c = static_cast<BrokerClient*>(self);
    // A broker of MQTT 3.1.1 only refuses the version (in either version's words): the network
    // loop sets the client up for 3.1.1 and connects again at once.
    if ((rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION) &&
        c->v5_.load() && c->options_.connection.protocol == MqttProtocol::Auto) {
        c->v5_.store(false);
        c->log_(c->line(QStringLiteral("the broker does not speak MQTT 5; using MQTT 3.1.1")));
        c->fallback_.store(true);
        return;
    }
    if (rc != 0) {
        // MQTT 5 refuses with a reason code of its own, 3.1.1 with a CONNACK return code.
        c->connectionFailed(
            QStringLiteral("the broker refused the connection: %1")
                .arg(QString::fromUtf8(c->v5_.load() ? mosquitto_reason_string(rc)
                                                     : mosquitto_connack_string(rc))));
        c->lostNow_.store(true);  // the close that follows is this failure, said already
        return;
    }
    c->sayFailuresAlike();
    c->lastFailure_.clear();
    c->takeLibraryError();
    {
        // The answers to a lost connection's subscriptions never come.
        std::lock_guard<std::recursive_mutex> lock(c->lock_);
        c->subscriptions_.clear();
    }
    c->changeState(State::Connected);
    c->listener_->brokerConnected(BrokerConnected{(flags & 1) != 0, c->v5_.load()});
}

void BrokerClient::onLog(mosquitto*, void* self, int level, const char* text) {
    // The library's own account of a failure (OpenSSL's reason for a TLS failure, say), kept
    // for the next line about the connection.
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) {
        auto* c = static_cast<BrokerClient*>(self);
        const QString quoted = quotedText(QString::fromUtf8(text), 200);
        std::lock_guard<std::mutex> lock(c->errorMutex_);
        c->libraryError_ = quoted;
    }
}

QString BrokerClient::takeLibraryError() {
    std::lock_guard<std::mutex> lock(errorMutex_);
    QString text;
    text.swap(libraryError_);
    return text;
}

void BrokerClient::onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* c = static_cast<BrokerClient*>(self);
    const bool was = c->connected();
    if (c->state_.load() != State::Stopped) c->changeState(State::Down);
    if (rc != 0 && was) {
        // Lost; a failed attempt is the loop's to say, and our own disconnect is no failure.
        c->lostNow_.store(true);
        c->log_(c->line(QStringLiteral("lost the broker %1:%2; reconnecting with back-off, polling "
                                       "goes on")
                            .arg(c->options_.connection.host)
                            .arg(c->options_.connection.port)));
        c->takeLibraryError();
    }
    c->listener_->brokerDisconnected(was);
}

void BrokerClient::onPublish(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
    // Sent (QoS 0) or acknowledged by the broker (QoS 1): the client library has let it go.
    auto* c = static_cast<BrokerClient*>(self);
    c->unsent_.fetch_sub(1);
    ++c->packetsRead_;
    c->listener_->brokerPublished(mid);
}

void BrokerClient::onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                               const mosquitto_property*) {
    auto* c = static_cast<BrokerClient*>(self);
    ++c->packetsRead_;
    QByteArray filter;
    {
        std::lock_guard<std::recursive_mutex> lock(c->lock_);
        filter = c->subscriptions_.take(mid);
    }
    if (filter.isNull() || count < 1) return;
    const int qos = granted[0];
    // A broker that refuses a subscription (its access rules, say) still accepts the connection:
    // what the subscription was for would never come, without a word.
    if (qos >= 0x80)
        c->log_(c->line(QStringLiteral("the broker refused the subscription \"%1\" (reason 0x%2)")
                            .arg(quotedText(QString::fromUtf8(filter)))
                            .arg(qos, 2, 16, QLatin1Char('0'))));
    c->listener_->brokerSubscribed(filter, qos);
}

void BrokerClient::onMessage(mosquitto*, void* self, const mosquitto_message* msg,
                             const mosquitto_property* props) {
    auto* c = static_cast<BrokerClient*>(self);
    ++c->packetsRead_;
    BrokerMessage m;
    m.topic = QByteArray(msg->topic);
    m.payload = QByteArray(static_cast<const char*>(msg->payload), msg->payloadlen);
    m.qos = msg->qos;
    m.retain = msg->retain;
    m.mid = msg->mid;
    if (props) {
        // MQTT 5: where the sender wants an answer, and whether it gave the message a lifetime.
        char* responseTopic = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &responseTopic,
                                           false)) {
            m.responseTopic = QByteArray(responseTopic);
            free(responseTopic);
        }
        void* data = nullptr;
        uint16_t length = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length,
                                           false)) {
            m.correlationData = QByteArray(static_cast<const char*>(data), length);
            if (m.correlationData.isNull()) m.correlationData = QByteArray("");
            free(data);
        }
        uint32_t expiry = 0;
        m.expires = mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry,
                                                  false) != nullptr;
    }
    c->listener_->brokerMessage(m);
}

}  // namespace host
