// SPDX-License-Identifier: MIT
#include "mqtt/mqtt_bridge.h"

#include "mqtt/broker_login.h"
#include "mqtt/ha_discovery.h"

#include "engine/driver_rules.h"
#include "engine/outside_text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QRandomGenerator>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#    include <malloc.h>
#endif

namespace host {

namespace {

constexpr int kQos = 1;
constexpr int kKeepAliveS = 30;
constexpr qint64 kStatsEveryMs = 5000;
// The longest wait of the network loop with nothing to do: the keep-alive is kept from there.
constexpr int kIdleWaitMs = 1000;
// How long the loop waits, once acknowledgements start to come in, for the rest of them.
constexpr int kAckLingerMs = 1;
// The most reads of one round: a broker that never stops sending still lets the queue out.
constexpr int kReadRounds = 256;

// Holds the socket's segments back while a batch of messages is written (true), then sends
// what was held in as few as fit (false).
void cork(int sock, bool on) {
    const int flag = on ? 1 : 0;
    ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &flag, sizeof flag);
}

// A row's value as published: its engineering value, or its raw bits or words (made in *raw).
const TypedValue& publishedValue(const ValueRow& r, TypedValue* raw) {
    if (r.typed) return r.value;
    raw->array = r.values.size() > 1;
    raw->elements.resize(r.values.size());
    for (int i = 0; i < r.values.size(); ++i) {
        raw->elements[i] = EngValue::ofInt(r.values[i]);
        raw->elements[i].unknown = !r.known(i);
    }
    return *raw;
}

QByteArray statusTopic(const QString& prefix) {
    return (prefix + QStringLiteral("/status")).toUtf8();
}

QByteArray syncTopic(const QString& prefix) {
    return (prefix + QStringLiteral("/status/sync")).toUtf8();
}

// What a /result echoes of a payload: its first characters, decoding no more than that.
QString echoedValue(const QByteArray& payload) {
    const QByteArray head = payload.left(kEchoedValueChars * 4 + 4).trimmed();
    QString text = QString::fromUtf8(head);
    if (head.size() < payload.trimmed().size()) text += QStringLiteral("...");
    return shortPrefix(text);
}

// The reasons quote values and labels; in a /result they are cut as the value is.
constexpr int kReasonChars = 240;

// Under a flood of /set messages the client library holds the /result messages until the broker
// acknowledges them, by the thousand, a few hundred bytes each, among allocations that stay.
// Freed, that memory stays with the process (glibc returns only the top of the heap on its own):
// the host would keep the size of its largest backlog for good.
void returnFreedHeap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace

MqttBridge::MqttBridge(const MqttOptions& options, const Project& project, WriteQueue& writes,
                       Log log)
    : options_(options),
      project_(project),
      log_(std::move(log)),
      policy_(project, options.minIntervalMs, qint64(options.intervalS) * 1000),
      health_(options.prefix),
      writes_(writes) {
    const int n = project.variables.size();
    for (const ProjectVariable& v : project.variables)
        topics_.append((options_.prefix + QLatin1Char('/') + v.label).toUtf8());
    payloads_.resize(n);
    seen_.resize(n);
    clock_.start();
    if (options_.haDiscovery) {
        discovery_ = discoveryConfigs(project, options_);
        for (const TopicMessage& m : discovery_) discoveryTopics_.insert(m.topic);
    }
}

MqttBridge::~MqttBridge() { stop(); }

bool MqttBridge::start(QString* error) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(options_.clientId.toUtf8().constData(), false, this);
    if (!mosq_) {
        *error = QStringLiteral("mqtt: cannot create the client");
        return false;
    }
    v5_.store(options_.protocol != MqttProtocol::V311);
    if (!configure(error)) return false;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        *error = QStringLiteral("mqtt: cannot set up the network thread: %1")
                     .arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // Even the first connection is the network thread's: a name to look up or a broker slow to
    // answer never holds up the line.
    stopping_.store(false);
    network_ = std::thread([this] { networkLoop(); });
    return true;
}

bool MqttBridge::configure(QString* error) {
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         v5_.load() ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_v5_callback_set(mosq_, &MqttBridge::onConnect);
    mosquitto_log_callback_set(mosq_, &MqttBridge::onLog);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttBridge::onDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, &MqttBridge::onPublish);
    mosquitto_message_v5_callback_set(mosq_, &MqttBridge::onMessage);
    mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
    const QByteArray status = statusTopic(options_.prefix);
    mosquitto_will_set(mosq_, status.constData(), 7, "offline", kQos, true);
    const QString tls = setBrokerLogin(mosq_, options_);
    if (!tls.isEmpty()) {
        *error = QStringLiteral("mqtt: TLS: %1").arg(tls);
        return false;
    }
    // The network loop is the bridge's own thread rather than mosquitto_loop_start's: that one
    // ends for good after a TLS or protocol error (a CONNACK in 3.1.1's form among them), and
    // sleeps through a stop request while it waits to reconnect. Threaded: a publication only
    // queues its message, and that thread sends it.
    mosquitto_threaded_set(mosq_, true);
    return true;
}

void MqttBridge::firstConnect() {
    const QByteArray host = options_.host.toUtf8();
    int rc = MOSQ_ERR_SUCCESS;
    if (v5_.load()) {
        // An MQTT 5 session outlives the connection only with a session expiry: the session (and
        // the /set messages that arrive while the host is away) is kept as long as the broker
        // allows, as with MQTT 3.1.1's persistent session. The client library takes the connect
        // properties only with its blocking connect, which keeps them for every reconnection,
        // asynchronous ones included, before it checks the port: given no port, it keeps them
        // and connects nowhere, and the connection is then made as in 3.1.1, so that a broker
        // that never answers holds up no stop.
        mosquitto_property* props = nullptr;
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 0xFFFFFFFFu);
        rc = mosquitto_connect_bind_v5(mosq_, host.constData(), -1, kKeepAliveS, nullptr, props);
        mosquitto_property_free_all(&props);
        if (rc != MOSQ_ERR_INVAL) {
            // Not the refusal looked for: the library keeps them otherwise than expected.
            log_(QStringLiteral("mqtt: cannot set the MQTT 5 session expiry (%1)")
                     .arg(errorText(rc)));
        }
    }
    rc = mosquitto_connect_async(mosq_, host.constData(), options_.port, kKeepAliveS);
    if (rc != MOSQ_ERR_SUCCESS) connectionFailed(errorText(rc));
}

bool MqttBridge::fallBackTo311() {
    // The client is set up afresh (an MQTT 5 session expiry stays with it otherwise) to speak
    // 3.1.1 from the next connection on, which follows at once.
    mosquitto_disconnect(mosq_);
    QString error;
    bool ok = false;
    {
        // Every publication holds mutex_: none may run while the client is set up again.
        QMutexLocker publishing(&mutex_);
        ok = mosquitto_reinitialise(mosq_, options_.clientId.toUtf8().constData(), false, this) ==
                 MOSQ_ERR_SUCCESS &&
             configure(&error);
        unsent_.store(0);  // the client's queue went with it
    }
    lostNow_.store(false);
    if (!ok) {
        log_(QStringLiteral("mqtt: cannot set the client up again; no MQTT %1").arg(error));
        return false;
    }
    firstConnect();
    return true;
}

QString MqttBridge::errorText(int rc) {
    const QString text =
        QString::fromLocal8Bit(rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
    return rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_REFUSED
               ? QStringLiteral("not reachable yet (%1)").arg(text)
               : text;
}

void MqttBridge::wakeNetwork() {
    if (wakeAsked_.exchange(true)) return;
    const quint64 one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // Full (it never is, at 2^64 - 2) or gone: the loop looks again within kIdleWaitMs.
    }
}

int MqttBridge::serviceOnce(int timeoutMs) {
    const int sock = mosquitto_socket(mosq_);
    if (sock < 0) return MOSQ_ERR_NO_CONN;
    pollfd fds[2] = {{sock, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (mosquitto_want_write(mosq_)) fds[0].events |= POLLOUT;
    if (::poll(fds, 2, timeoutMs) < 0) return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
    bool write = (fds[0].revents & POLLOUT) != 0;
    if ((fds[0].revents & POLLIN) && !(fds[1].revents & POLLIN) && unsent_.load() > 0) {
        // Messages wait for their acknowledgement: the broker sends them one by one as it takes
        // the messages in, so the loop waits a moment for the rest before it reads (a new
        // batch to send ends the wait).
        pollfd wake{wakeFd_, POLLIN, 0};
        if (::poll(&wake, 1, kAckLingerMs) > 0) fds[1].revents = wake.revents;
    }
    if (fds[1].revents & POLLIN) {
        quint64 count = 0;
        if (::read(wakeFd_, &count, sizeof count) < 0) {
            // Emptied already by an earlier round.
        }
        // Cleared once read: a wake-up asked for from now on is written (and wakes the next
        // round). One asked for since it was read found it still set, but its message was
        // queued under mutex_, which is taken here: that message goes out in this round.
        wakeAsked_.store(false);
        // Every publication holds mutex_: a batch still being queued (the messages of a pass)
        // is finished first, and then goes out whole.
        QMutexLocker batch(&mutex_);
        write = true;
    }
    // A read also takes a TLS handshake a step further, which may wait for the socket to take
    // more as well as for the broker's answer.
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) ||
        (options_.tls && (fds[0].revents & POLLOUT))) {
        // The client library's read goes on to the next packet only while errno does not say
        // EAGAIN, which it may say from earlier (a message that an acknowledgement let go found
        // the library's own wake-up pipe full, say): it is cleared, and the read is repeated
        // while it handed something on (a read that found nothing costs one call; a packet
        // that is called back for nothing, a PINGRESP, leaves the rest to the next round).
        for (int round = 0; round < kReadRounds; ++round) {
            errno = 0;
            const quint64 before = packetsRead_;
            const int rc = mosquitto_loop_read(mosq_, 1);
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) != sock) return rc;
            if (packetsRead_ == before) break;
        }
        write = true;  // what the messages read released (queued QoS 1 messages, say)
    }
    if (write && mosquitto_want_write(mosq_)) {
        cork(sock, true);
        const int rc = mosquitto_loop_write(mosq_, 1);
        if (mosquitto_socket(mosq_) != sock) return rc;
        cork(sock, false);
        if (rc != MOSQ_ERR_SUCCESS) return rc;
    }
    return mosquitto_loop_misc(mosq_);
}

void MqttBridge::networkLoop() {
    if (!stopping_.load()) firstConnect();
    int delayMs = 1000;
    QElapsedTimer stopping;
    long backlog = 0;  // the most messages queued with the client since the heap was returned
    while (true) {
        const int rc = serviceOnce(stopping_.load() ? int(kStopDrainMs) : kIdleWaitMs);
        // Not down to 0: QoS 0 messages that a lost connection takes away are never called
        // back, and so stay counted.
        const long unsent = unsent_.load();
        backlog = std::max(backlog, unsent);
        if (unsent < kTrimAfterBacklog / 10 && backlog >= kTrimAfterBacklog) {
            returnFreedHeap();
            backlog = 0;
        }
        if (stopping_.load()) {
            // The last messages ("offline", the last outcomes) get a moment to go out.
            if (!stopping.isValid()) stopping.start();
            if (rc != MOSQ_ERR_SUCCESS || stopping.elapsed() >= kStopDrainMs ||
                !mosquitto_want_write(mosq_))
                break;
            continue;
        }
        if (fallback_.exchange(false)) {
            if (fallBackTo311()) {
                delayMs = 1000;
                continue;
            }
            // Without a client there is nothing more to do than to wait for the stop.
            std::unique_lock<std::mutex> lock(stopMutex_);
            stopCv_.wait(lock, [this] { return stopping_.load(); });
            break;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            if (connected_.load()) delayMs = 1000;
            continue;
        }
        // Lost (said by onDisconnect), or an attempt failed below MQTT: TLS, the protocol, a
        // peer that closed.
        if (!lostNow_.exchange(false) && rc != MOSQ_ERR_NO_CONN) connectionFailed(errorText(rc));
        {
            std::unique_lock<std::mutex> lock(stopMutex_);
            stopCv_.wait_for(lock, std::chrono::milliseconds(delayMs),
                             [this] { return stopping_.load(); });
        }
        if (stopping_.load()) break;
        delayMs = std::min(delayMs * 2, 30000);
        const int again = mosquitto_reconnect_async(mosq_);
        if (again != MOSQ_ERR_SUCCESS) connectionFailed(errorText(again));
    }
}

void MqttBridge::stop() {
    if (!mosq_) return;
    {
        // Held as by every publication: the network loop may be setting the client up again.
        QMutexLocker publishing(&mutex_);
        if (connected_.load()) {
            int mid = 0;
            if (mosquitto_publish(mosq_, &mid, statusTopic(options_.prefix).constData(), 7,
                                  "offline", kQos, true) == MOSQ_ERR_SUCCESS)
                unsent_.fetch_add(1);
            mosquitto_disconnect(mosq_);
        }
    }
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_.store(true);
    }
    stopCv_.notify_all();
    wakeNetwork();
    if (network_.joinable()) network_.join();
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    ::close(wakeFd_);
    wakeFd_ = -1;
    mosquitto_lib_cleanup();
}

void MqttBridge::publishLocked(const QByteArray& topic, const QByteArray& payload, bool retain,
                               int qos) {
    // Only queued with the client: its network thread does the sending.
    const int rc = mosquitto_publish(mosq_, nullptr, topic.constData(), payload.size(),
                                     payload.constData(), qos, retain);
    if (rc == MOSQ_ERR_SUCCESS) {
        published_.fetch_add(1, std::memory_order_relaxed);
        unsent_.fetch_add(1);
        wakeNetwork();
        return;
    }
    // Nothing goes missing without a word: once per topic and reason (a lost connection is
    // logged as such, and its values go out again on the next one).
    if (rc == MOSQ_ERR_NO_CONN) return;
    const QByteArray key = topic + ' ' + QByteArray::number(rc);
    if (publishFailures_.contains(key)) return;
    if (publishFailures_.size() < 1000) publishFailures_.insert(key);
    log_(QStringLiteral("mqtt: cannot publish %1: %2")
             .arg(quotedText(QString::fromUtf8(topic)),
                  QString::fromUtf8(rc == MOSQ_ERR_ERRNO ? strerror(errno)
                                                         : mosquitto_strerror(rc))));
}

void MqttBridge::publishReplyLocked(const Reply& reply, const QByteArray& payload) {
    if (reply.topic.isEmpty()) return;
    mosquitto_property* props = nullptr;
    if (!reply.correlation.isNull())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA,
                                      reply.correlation.constData(),
                                      uint16_t(reply.correlation.size()));
    const int rc = mosquitto_publish_v5(mosq_, nullptr, reply.topic.constData(), payload.size(),
                                        payload.constData(), kQos, false, props);
    mosquitto_property_free_all(&props);
    if (rc == MOSQ_ERR_SUCCESS) {
        published_.fetch_add(1, std::memory_order_relaxed);
        unsent_.fetch_add(1);
        wakeNetwork();
    }
}

void MqttBridge::onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*) {
    auto* b = static_cast<MqttBridge*>(self);
    // A broker of MQTT 3.1.1 only refuses the version (in either version's words): the network
    // loop sets the client up for 3.1.1 and connects again at once.
    if ((rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION) &&
        b->v5_.load() && b->options_.protocol == MqttProtocol::Auto) {
        b->v5_.store(false);
        b->log_(QStringLiteral("mqtt: the broker does not speak MQTT 5; using MQTT 3.1.1"));
        b->fallback_.store(true);
        return;
    }
    if (rc != 0) {
        // MQTT 5 refuses with a reason code of its own, 3.1.1 with a CONNACK return code.
        b->connectionFailed(
            QStringLiteral("the broker refused the connection: %1")
                .arg(QString::fromUtf8(b->v5_.load() ? mosquitto_reason_string(rc)
                                                     : mosquitto_connack_string(rc))));
        b->lostNow_.store(true);  // the close that follows is this failure, said already
        return;
    }
    b->log_(QStringLiteral("mqtt: speaking MQTT %1").arg(b->v5_.load() ? "5" : "3.1.1"));
    b->connectedNow((flags & 1) != 0);
}

void MqttBridge::onLog(mosquitto*, void* self, int level, const char* text) {
    // The library's own account of a failure (OpenSSL's reason for a TLS failure, say), kept
    // for the next line about the connection.
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING))
        static_cast<MqttBridge*>(self)->libraryError_ = quotedText(QString::fromUtf8(text), 200);
}

void MqttBridge::connectionFailed(const QString& why) {
    QString line = why;
    if (!libraryError_.isEmpty()) line += QStringLiteral(" (%1)").arg(libraryError_);
    libraryError_.clear();
    if (line == lastFailure_) {
        ++failuresAlike_;
        return;
    }
    if (failuresAlike_ > 0)
        log_(QStringLiteral("mqtt: %1 more attempt(s) failed alike").arg(failuresAlike_));
    failuresAlike_ = 0;
    lastFailure_ = line;
    log_(QStringLiteral("mqtt: broker %1:%2%3%4; trying again with back-off")
             .arg(options_.host)
             .arg(options_.port)
             .arg(line.startsWith(QLatin1String("not reachable")) ? QStringLiteral(" ")
                                                                  : QStringLiteral(": "))
             .arg(line));
}

void MqttBridge::connectedNow(bool sessionPresent) {
    duplicates_.connected(sessionPresent);
    if (failuresAlike_ > 0)
        log_(QStringLiteral("mqtt: %1 more attempt(s) failed alike").arg(failuresAlike_));
    failuresAlike_ = 0;
    lastFailure_.clear();
    libraryError_.clear();
    QMutexLocker lock(&mutex_);
    connected_.store(true);
    // What the broker delivers before this connection's own sync message comes back waited for
    // the host at the broker (its session holds it): the broker hands it over first.
    caughtUp_.store(false);
    syncToken_ = QByteArray::number(QRandomGenerator::global()->generate64(), 16) + '-' +
                 QByteArray::number(++connections_);
    const QByteArray sync = syncTopic(options_.prefix);
    mosquitto_subscribe(mosq_, nullptr, sync.constData(), kQos);
    log_(
        everConnected_.exchange(true)
            ? QStringLiteral("mqtt: connected to %1:%2 again").arg(options_.host).arg(options_.port)
            : QStringLiteral("mqtt: connected to %1:%2").arg(options_.host).arg(options_.port));
    publishLocked(statusTopic(options_.prefix), QByteArrayLiteral("online"), true);
    const QByteArray sets = (options_.prefix + QStringLiteral("/+/set")).toUtf8();
    mosquitto_subscribe(mosq_, nullptr, sets.constData(), kQos);
    for (const ProjectVariable& v : project_.variables) {
        if (!v.label.contains(QLatin1Char('/'))) continue;  // not matched by the one-level filter
        const QByteArray t =
            (options_.prefix + QLatin1Char('/') + v.label + QStringLiteral("/set")).toUtf8();
        mosquitto_subscribe(mosq_, nullptr, t.constData(), kQos);
    }
    if (options_.haDiscovery) {
        for (const TopicMessage& m : discovery_) publishLocked(m.topic, m.payload, true);
        // The configs this node left at the broker come back retained: those of variables that
        // are no longer in the project are removed.
        const QByteArray filter = discoveryFilter(options_);
        mosquitto_subscribe(mosq_, nullptr, filter.constData(), kQos);
    }
    // The retained values the broker holds may be old (or gone, with a new broker): the last
    // value of every variable goes out again.
    for (int i = 0; i < payloads_.size(); ++i)
        if (!payloads_[i].isEmpty()) publishLocked(topics_[i], payloads_[i], true, options_.qos);
    for (const TopicMessage& m : health_.all()) publishLocked(m.topic, m.payload, true);
    if (mosquitto_publish(mosq_, nullptr, sync.constData(), syncToken_.size(),
                          syncToken_.constData(), kQos, false) == MOSQ_ERR_SUCCESS)
        unsent_.fetch_add(1);
}

void MqttBridge::onPublish(mosquitto*, void* self, int, int, const mosquitto_property*) {
    // Sent (QoS 0) or acknowledged by the broker (QoS 1): the client library has let it go.
    auto* b = static_cast<MqttBridge*>(self);
    b->unsent_.fetch_sub(1);
    ++b->packetsRead_;
}

void MqttBridge::onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* b = static_cast<MqttBridge*>(self);
    const bool was = b->connected_.exchange(false);
    if (rc == 0 || !was) return;  // our own disconnect; a failed attempt is the loop's to say
    b->lostNow_.store(true);
    b->log_(
        QStringLiteral("mqtt: lost the broker %1:%2; reconnecting with back-off, polling goes on")
            .arg(b->options_.host)
            .arg(b->options_.port));
    b->libraryError_.clear();
}

void MqttBridge::passEnded(const PassModel& pass) {
    afterPass(pass.rows, pass.stats);
    QMutexLocker lock(&mutex_);
    // While the broker is away the states are only noted; connecting publishes them all.
    const QVector<TopicMessage> changed = health_.changes(pass.stations, pass.line);
    if (connected_.load())
        for (const TopicMessage& m : changed) publishLocked(m.topic, m.payload, true);
}

void MqttBridge::afterPass(const QVector<ValueRow>& rows, const PollStats& stats) {
    QByteArray ts;  // made once per pass, when a value is due
    const qint64 now = clock_.elapsed();
    QMutexLocker lock(&mutex_);
    const bool online = connected_.load();
    QByteArray value;
    TypedValue raw;
    for (int i = 0; i < rows.size() && i < payloads_.size(); ++i) {
        const ValueRow& r = rows[i];
        if (!r.polled) continue;
        // The registers, their sources and the quality as last looked at: when none of them
        // moved and nothing was held back, only the periodic republish can be due (no payload
        // is made to find that out).
        Seen& seen = seen_[i];
        if (seen.settled && seen.quality == r.quality && seen.values == r.values &&
            seen.sources == r.sources && !policy_.republishDue(i, now))
            continue;
        seen.values = r.values;
        seen.sources = r.sources;
        seen.quality = r.quality;
        // The value and its quality decide whether it changed; the time stamp does not.
        const TypedValue& v = publishedValue(r, &raw);
        value.clear();
        value.append(qualityName(r.quality))
            .append(' ')
            .append(r.qualityReason.toUtf8())
            .append(' ');
        appendJson(&value, v);
        const PublishPolicy::Decision d = policy_.decide(i, v, r.quality, value, now);
        seen.settled = d != PublishPolicy::Decision::Hold;
        if (d != PublishPolicy::Decision::Publish) continue;
        if (ts.isEmpty()) ts = utcTimestamp();
        payloads_[i] = valuePayload(v, r.quality, ts, r.format.unit, r.qualityReason);
        policy_.published(i, v, r.quality, value, now);
        due_.append(i);
    }
    // While the broker is away only the cache is kept; connecting publishes it. The messages of
    // a pass are handed over together, once all are made: the network thread then finds them
    // queued and sends them in one go rather than waking for each.
    if (online)
        for (int i : due_) publishLocked(topics_[i], payloads_[i], true, options_.qos);
    due_.clear();
    if (online && (statsAtMs_ < 0 || now - statsAtMs_ >= kStatsEveryMs)) {
        statsAtMs_ = now;
        if (ts.isEmpty()) ts = utcTimestamp();
        QJsonObject o{{"framesSent", double(stats.framesSent)},
                      {"repliesGood", double(stats.repliesGood)},
                      {"retries", double(stats.retries)},
                      {"failures", double(stats.failures)},
                      {"passes", double(stats.passes)},
                      {"repeats", double(stats.repeats)},
                      {"guardMs", double(stats.guardUs) / 1000.0},
                      {"ts", QString::fromLatin1(ts)}};
        publishLocked(statusTopic(options_.prefix) + "/stats",
                      QJsonDocument(o).toJson(QJsonDocument::Compact), true);
    }
}

void MqttBridge::onMessage(mosquitto*, void* self, const mosquitto_message* msg,
                           const mosquitto_property* props) {
    auto* b = static_cast<MqttBridge*>(self);
    ++b->packetsRead_;
    b->message(msg, props);
}

void MqttBridge::discoveryConfigSeen(const QByteArray& topic, const QByteArray& payload) {
    // An empty payload is a removal (ours, coming back); the filter matches only this node.
    if (payload.isEmpty() || discoveryTopics_.contains(topic)) return;
    bool ours = false;
    if (mosquitto_topic_matches_sub(discoveryFilter(options_).constData(), topic.constData(),
                                    &ours) != MOSQ_ERR_SUCCESS ||
        !ours)
        return;
    log_(QStringLiteral("mqtt: removing the Home Assistant config %1 (not in the project)")
             .arg(quotedText(QString::fromUtf8(topic))));
    QMutexLocker lock(&mutex_);
    publishLocked(topic, QByteArray(), true);
}

void MqttBridge::refuse(const QString& label, const QByteArray& payload, const QString& reason) {
    log_(QStringLiteral("mqtt: write %1 = %2 refused: %3")
             .arg(quotedText(label), quotedText(payload.trimmed()),
                  quotedText(reason, kReasonChars)));
    QMutexLocker lock(&mutex_);
    const QByteArray topic =
        (options_.prefix + QLatin1Char('/') + label + QStringLiteral("/result")).toUtf8();
    const QByteArray result =
        resultPayload(WriteOutcome::Refused, shortPrefix(reason, kReasonChars),
                      echoedValue(payload), utcTimestamp());
    publishLocked(topic, result, false);
    publishReplyLocked(incoming_, result);
}

void MqttBridge::message(const mosquitto_message* msg, const mosquitto_property* props) {
    const QByteArray payload(static_cast<const char*>(msg->payload), msg->payloadlen);
    // MQTT 5: where the sender wants the outcome, and whether it gave the message a lifetime.
    incoming_ = Reply();
    bool expires = false;
    if (props) {
        char* responseTopic = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &responseTopic,
                                           false)) {
            incoming_.topic = QByteArray(responseTopic);
            free(responseTopic);
        }
        void* data = nullptr;
        uint16_t length = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length,
                                           false)) {
            incoming_.correlation = QByteArray(static_cast<const char*>(data), length);
            if (incoming_.correlation.isNull()) incoming_.correlation = QByteArray("");
            free(data);
        }
        uint32_t expiry = 0;
        expires = mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry,
                                                false) != nullptr;
        // The host's own topics are its own: a response topic among them is not answered.
        const QByteArray own = options_.prefix.toUtf8() + '/';
        if (!incoming_.topic.isEmpty() &&
            (incoming_.topic.startsWith(own) ||
             (options_.haDiscovery &&
              incoming_.topic.startsWith(options_.haDiscoveryPrefix.toUtf8() + '/')))) {
            log_(QStringLiteral("mqtt: response topic %1 lies under the host's own topics; the "
                                "outcome goes to /result only")
                     .arg(quotedText(QString::fromUtf8(incoming_.topic))));
            incoming_ = Reply();
        }
    }
    if (!caughtUp_.load() && syncTopic(options_.prefix) == msg->topic) {
        QMutexLocker lock(&mutex_);
        if (payload == syncToken_) caughtUp_.store(true);
        return;
    }
    const QString topic = QString::fromUtf8(msg->topic);
    const QString label = labelOfSetTopic(options_.prefix, topic);
    if (label.isEmpty()) {
        if (options_.haDiscovery) discoveryConfigSeen(QByteArray(msg->topic), payload);
        return;
    }
    if (msg->retain) {
        refuse(label, payload,
               QStringLiteral("a retained /set message is not executed (it would be "
                              "executed again at every subscription)"));
        return;
    }
    if (msg->qos > 0 && duplicates_.seen(msg->mid, topic, payload)) {
        log_(QStringLiteral("mqtt: write %1 = %2 delivered again by the broker; executed once only")
                 .arg(quotedText(label), quotedText(payload.trimmed())));
        return;
    }
    if (payload.size() > kMaxSetPayloadBytes)
        return refuse(label, payload,
                      QStringLiteral("the message has %1 bytes; a /set takes at most %2")
                          .arg(payload.size())
                          .arg(kMaxSetPayloadBytes));
    // A message that waited at the broker is executed when its sender gave it a lifetime (MQTT 5
    // message expiry: the broker drops it once that is over) or when asked to.
    if (!caughtUp_.load() && !options_.executeQueuedWrites && !expires)
        return refuse(label, payload,
                      QStringLiteral("the /set waited at the broker while the host was away (it "
                                     "came before the host's first message of this connection); "
                                     "not executed (--mqtt-queued-writes execute runs such "
                                     "writes)"));
    const int index = project_.indexOf(label);
    if (index < 0)
        return refuse(label, payload,
                      QStringLiteral("no variable \"%1\" in the project").arg(quotedText(label)));
    const ProjectVariable& v = project_.variables[index];
    if (!options_.writes)
        return refuse(label, payload,
                      QStringLiteral("writes from the broker are off (--mqtt-writes off)"));
    if (!v.writable)
        return refuse(
            label, payload,
            QStringLiteral("\"%1\" is not writable in the project").arg(quotedText(label)));
    if (!writesReachPlc(project_.settings.writeMode))
        return refuse(label, payload,
                      QStringLiteral("the project's writeMode is %1: writes change the "
                                     "local image only")
                          .arg(project_.settings.writeMode));
    QVector<EngValue> values;
    QString why;
    if (!parseSetPayload(v, payload, &values, &why)) return refuse(label, payload, why);
    WriteAnswer answer = intakeWrite(project_, label, values);
    if (!answer.ok()) return refuse(label, payload, answer.refusal);
    // Counted before it is handed on: its outcome may come before submit returns.
    if (pending_.fetch_add(1) >= kMaxPendingWrites) {
        pending_.fetch_sub(1);
        return refuse(label, payload,
                      QStringLiteral("%1 writes from the broker are waiting for the PLC already, "
                                     "the most the host holds; send it again once they are done")
                          .arg(kMaxPendingWrites));
    }
    answer.request.text = echoedValue(payload);
    // Held while submitting, so that the outcome (on the poller's thread) finds where it goes.
    QMutexLocker lock(&mutex_);
    const quint64 id = writes_.submit(answer.request, this);
    if (!incoming_.topic.isEmpty()) replies_.insert(id, incoming_);
}

void MqttBridge::writeEnded(quint64 id, const WriteRequest& w, const WriteResult& result) {
    pending_.fetch_sub(1);
    const ProjectVariable& v = project_.variables[w.variable];
    const QString label = quotedText(v.label);
    const QString value = quotedText(w.text);
    switch (result.outcome) {
    case WriteOutcome::Confirmed:
        log_(QStringLiteral("mqtt: write %1 = %2 confirmed by the PLC").arg(label, value));
        break;
    case WriteOutcome::Sent:
        log_(QStringLiteral("mqtt: write %1 = %2 sent (broadcast: no station answers)")
                 .arg(label, value));
        break;
    case WriteOutcome::Superseded:
        log_(QStringLiteral("mqtt: write %1 = %2 superseded by the later write of %3")
                 .arg(label, value, quotedText(result.replacedBy)));
        break;
    case WriteOutcome::Failed:
    case WriteOutcome::Refused:
        log_(QStringLiteral("mqtt: write %1 = %2 %3: %4")
                 .arg(label, value, QLatin1String(outcomeName(result.outcome)),
                      quotedText(result.reason, kReasonChars)));
        break;
    }
    QMutexLocker lock(&mutex_);
    const QByteArray topic =
        (options_.prefix + QLatin1Char('/') + v.label + QStringLiteral("/result")).toUtf8();
    WriteResult shown = result;
    shown.reason = shortPrefix(result.reason, kReasonChars);
    shown.replacedBy = shortPrefix(result.replacedBy);
    // The MQTT 5 response topic gets the very payload of /result.
    const QByteArray payload = resultPayload(shown, w.text, utcTimestamp());
    publishLocked(topic, payload, false);
    const auto reply = replies_.find(id);
    if (reply != replies_.end()) {
        publishReplyLocked(reply.value(), payload);
        replies_.erase(reply);
    }
}

}  // namespace host
