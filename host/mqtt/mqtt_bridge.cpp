// SPDX-License-Identifier: MIT
#include "mqtt/mqtt_bridge.h"

#include "engine/driver_rules.h"
#include "engine/outside_text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace host {

namespace {

constexpr int kQos = 1;
constexpr int kKeepAliveS = 30;
constexpr qint64 kStatsEveryMs = 5000;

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

// What a /result echoes of a payload: its first characters, decoding no more than that.
QString echoedValue(const QByteArray& payload) {
    const QByteArray head = payload.left(kEchoedValueChars * 4 + 4).trimmed();
    QString text = QString::fromUtf8(head);
    if (head.size() < payload.trimmed().size()) text += QStringLiteral("...");
    return shortPrefix(text);
}

// The reasons quote values and labels; in a /result they are cut as the value is.
constexpr int kReasonChars = 240;

}  // namespace

MqttBridge::MqttBridge(const MqttOptions& options, const Project& project, WriteQueue& writes,
                       Log log)
    : options_(options), project_(project), log_(std::move(log)), writes_(writes) {
    const int n = project.variables.size();
    for (const ProjectVariable& v : project.variables)
        topics_.append((options_.prefix + QLatin1Char('/') + v.label).toUtf8());
    payloads_.resize(n);
    sentValue_.resize(n);
    sentAtMs_.fill(-1, n);
    clock_.start();
}

MqttBridge::~MqttBridge() { stop(); }

bool MqttBridge::start(QString* error) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(options_.clientId.toUtf8().constData(), false, this);
    if (!mosq_) {
        *error = QStringLiteral("mqtt: cannot create the client");
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_with_flags_callback_set(mosq_, &MqttBridge::onConnect);
    mosquitto_log_callback_set(mosq_, &MqttBridge::onLog);
    mosquitto_disconnect_callback_set(mosq_, &MqttBridge::onDisconnect);
    mosquitto_message_callback_set(mosq_, &MqttBridge::onMessage);
    mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
    const QByteArray status = statusTopic(options_.prefix);
    mosquitto_will_set(mosq_, status.constData(), 7, "offline", kQos, true);
    if (!options_.user.isEmpty()) {
        const QByteArray user = options_.user.toUtf8();
        const QByteArray password = options_.password.toUtf8();
        mosquitto_username_pw_set(mosq_, user.constData(),
                                  options_.password.isNull() ? nullptr : password.constData());
    }
    if (options_.tls) {
        const QByteArray ca = options_.caFile.toLocal8Bit();
        const int rc =
            mosquitto_tls_set(mosq_, ca.isEmpty() ? nullptr : ca.constData(),
                              ca.isEmpty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("mqtt: TLS: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
            return false;
        }
    }
    // The network loop is the bridge's own thread rather than mosquitto_loop_start's: that one
    // ends for good after a TLS or protocol error, and sleeps through a stop request while it
    // waits to reconnect.
    mosquitto_threaded_set(mosq_, true);
    const QByteArray host = options_.host.toUtf8();
    const int rc = mosquitto_connect_async(mosq_, host.constData(), options_.port, kKeepAliveS);
    if (rc != MOSQ_ERR_SUCCESS) connectionFailed(errorText(rc));
    stopping_.store(false);
    network_ = std::thread([this] { networkLoop(); });
    return true;
}

QString MqttBridge::errorText(int rc) {
    const QString text =
        QString::fromLocal8Bit(rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
    return rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_REFUSED
               ? QStringLiteral("not reachable yet (%1)").arg(text)
               : text;
}

void MqttBridge::networkLoop() {
    int delayMs = 1000;
    QElapsedTimer stopping;
    while (true) {
        const int rc = mosquitto_loop(mosq_, 50, 1);
        if (stopping_.load()) {
            // The last messages ("offline", the last outcomes) get a moment to go out.
            if (!stopping.isValid()) stopping.start();
            if (rc != MOSQ_ERR_SUCCESS || stopping.elapsed() >= kStopDrainMs ||
                !mosquitto_want_write(mosq_))
                break;
            continue;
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
    if (connected_.load()) {
        int mid = 0;
        mosquitto_publish(mosq_, &mid, statusTopic(options_.prefix).constData(), 7, "offline", kQos,
                          true);
        mosquitto_disconnect(mosq_);
    }
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_.store(true);
    }
    stopCv_.notify_all();
    if (network_.joinable()) network_.join();
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    mosquitto_lib_cleanup();
}

void MqttBridge::publishLocked(const QByteArray& topic, const QByteArray& payload, bool retain) {
    // Only queued with the client: its network thread does the sending.
    const int rc = mosquitto_publish(mosq_, nullptr, topic.constData(), payload.size(),
                                     payload.constData(), kQos, retain);
    if (rc == MOSQ_ERR_SUCCESS) {
        published_.fetch_add(1, std::memory_order_relaxed);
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

void MqttBridge::onConnect(mosquitto*, void* self, int rc, int flags) {
    auto* b = static_cast<MqttBridge*>(self);
    if (rc != 0) {
        b->connectionFailed(QStringLiteral("the broker refused the connection: %1")
                                .arg(QString::fromUtf8(mosquitto_connack_string(rc))));
        b->lostNow_.store(true);  // the close that follows is this failure, said already
        return;
    }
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
    // The retained values the broker holds may be old (or gone, with a new broker): the last
    // value of every variable goes out again.
    for (int i = 0; i < payloads_.size(); ++i)
        if (!payloads_[i].isEmpty()) publishLocked(topics_[i], payloads_[i], true);
}

void MqttBridge::onDisconnect(mosquitto*, void* self, int rc) {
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

void MqttBridge::passEnded(const PassModel& pass) { afterPass(pass.rows, pass.stats); }

void MqttBridge::afterPass(const QVector<ValueRow>& rows, const PollStats& stats) {
    QByteArray ts;  // made once per pass, when a value is due
    const qint64 now = clock_.elapsed();
    const qint64 intervalMs = qint64(options_.intervalS) * 1000;
    QMutexLocker lock(&mutex_);
    const bool online = connected_.load();
    QByteArray value;
    TypedValue raw;
    for (int i = 0; i < rows.size() && i < payloads_.size(); ++i) {
        const ValueRow& r = rows[i];
        if (!r.polled) continue;
        // The value and its quality decide whether it changed; the time stamp does not.
        const TypedValue& v = publishedValue(r, &raw);
        value.clear();
        value.append(qualityName(r.quality))
            .append(' ')
            .append(r.qualityReason.toUtf8())
            .append(' ');
        appendJson(&value, v);
        const bool changed = value != sentValue_[i];
        const bool due = intervalMs > 0 && sentAtMs_[i] >= 0 && now - sentAtMs_[i] >= intervalMs;
        if (!changed && !due) continue;
        if (ts.isEmpty()) ts = utcTimestamp();
        payloads_[i] = valuePayload(v, r.quality, ts, r.format.unit, r.qualityReason);
        sentValue_[i] = value;
        sentAtMs_[i] = now;
        // While the broker is away only the cache is kept; connecting publishes it.
        if (online) publishLocked(topics_[i], payloads_[i], true);
    }
    if (online && (statsAtMs_ < 0 || now - statsAtMs_ >= kStatsEveryMs)) {
        statsAtMs_ = now;
        if (ts.isEmpty()) ts = utcTimestamp();
        QJsonObject o{
            {"framesSent", double(stats.framesSent)}, {"repliesGood", double(stats.repliesGood)},
            {"retries", double(stats.retries)},       {"failures", double(stats.failures)},
            {"passes", double(stats.passes)},         {"ts", QString::fromLatin1(ts)}};
        publishLocked(statusTopic(options_.prefix) + "/stats",
                      QJsonDocument(o).toJson(QJsonDocument::Compact), true);
    }
}

void MqttBridge::onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
    static_cast<MqttBridge*>(self)->message(msg);
}

void MqttBridge::refuse(const QString& label, const QByteArray& payload, const QString& reason) {
    log_(QStringLiteral("mqtt: write %1 = %2 refused: %3")
             .arg(quotedText(label), quotedText(payload.trimmed()),
                  quotedText(reason, kReasonChars)));
    QMutexLocker lock(&mutex_);
    const QByteArray topic =
        (options_.prefix + QLatin1Char('/') + label + QStringLiteral("/result")).toUtf8();
    publishLocked(topic,
                  resultPayload(WriteOutcome::Refused, shortPrefix(reason, kReasonChars),
                                echoedValue(payload), utcTimestamp()),
                  false);
}

void MqttBridge::message(const mosquitto_message* msg) {
    const QString topic = QString::fromUtf8(msg->topic);
    const QString label = labelOfSetTopic(options_.prefix, topic);
    if (label.isEmpty()) return;
    const QByteArray payload(static_cast<const char*>(msg->payload), msg->payloadlen);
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
    writes_.submit(answer.request, this);
}

void MqttBridge::writeEnded(quint64, const WriteRequest& w, const WriteResult& result) {
    pending_.fetch_sub(1);
    const ProjectVariable& v = project_.variables[w.variable];
    const QString label = quotedText(v.label);
    const QString value = quotedText(w.text);
    switch (result.outcome) {
    case WriteOutcome::Confirmed:
        log_(QStringLiteral("mqtt: write %1 = %2 confirmed by the PLC").arg(label, value));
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
    publishLocked(topic, resultPayload(shown, w.text, utcTimestamp()), false);
}

}  // namespace host
