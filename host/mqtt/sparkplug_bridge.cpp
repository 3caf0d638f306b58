// SPDX-License-Identifier: MIT
#include "mqtt/sparkplug_bridge.h"

#include "mqtt/broker_login.h"
#include "engine/driver_rules.h"
#include "engine/outside_text.h"
#include "engine/write_intake.h"

#include <QDateTime>
#include <QMap>
#include <QMutexLocker>
#include <QSet>

#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace host {

using namespace sparkplug;

namespace {

// Shows the project's polled variables as Sparkplug metrics, one device per station, and turns
// commands on them into PLC writes. start() builds the model together with refs_, which leads from
// a metric back to its variable. afterPass() copies each poll into snapshot_, from which session_
// makes the messages to publish, while libmosquitto's callbacks pass connects, losses and commands
// to session_. Both sides share session_ and snapshot_ under mutex_; pending_, which ties a write
// id to its metric, has pendingMutex_. Where both mutexes are held, mutex_ is taken first.
constexpr int kKeepAliveS = 30;
constexpr qint64 kStatsEveryMs = 5000;
constexpr qint64 kReconnectEveryMs = 1000;

quint64 nowMs() { return quint64(QDateTime::currentMSecsSinceEpoch()); }

// Counts from an arbitrary start and does not jump when the system clock is set, so it suits the
// pause between reconnects but not a timestamp.
qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The datatype of a variable's metric: that of its type, Double for a scaled one (its
// engineering value), Boolean for a raw bit, UInt16 for a raw word.
DataType dataTypeOf(const ProjectVariable& v) {
    const ValueFormat& f = v.format;
    // Without a type, the area alone decides: area 3 holds words, and the others are shown as
    // bits.
    if (!f.typed()) return v.area == 3 ? DataType::UInt16 : DataType::Boolean;
    const bool scaled = f.scaled();
    switch (f.type) {
    case ValueType::Raw: return DataType::UInt16;
    case ValueType::Bool: return DataType::Boolean;
    // Scaling can give a fraction: a raw 215 scaled by 0.1 is 21.5, which no integer type can
    // carry.
    case ValueType::Int16: return scaled ? DataType::Double : DataType::Int16;
    case ValueType::UInt16: return scaled ? DataType::Double : DataType::UInt16;
    case ValueType::Int32: return scaled ? DataType::Double : DataType::Int32;
    case ValueType::UInt32: return scaled ? DataType::Double : DataType::UInt32;
    case ValueType::Int64: return scaled ? DataType::Double : DataType::Int64;
    case ValueType::UInt64: return scaled ? DataType::Double : DataType::UInt64;
    case ValueType::Float32: return scaled ? DataType::Double : DataType::Float;
    case ValueType::Float64: return DataType::Double;
    case ValueType::String: return DataType::String;
    }
    return DataType::Unknown;
}

// Fills the one field of MetricValue that belongs to the type and converts when the value's kind
// differs. A real number loses its fraction in an integer metric (2.9 becomes 2, -2.9 becomes -2),
// and a text counts as 0.
MetricValue metricValue(DataType t, const EngValue& e) {
    MetricValue m;
    m.type = t;
    const auto asInt = [&]() -> qint64 {
        switch (e.kind) {
        case EngValue::Kind::Bool: return e.b ? 1 : 0;
        case EngValue::Kind::Int: return e.i;
        case EngValue::Kind::UInt: return qint64(e.u);
        case EngValue::Kind::Real: return qint64(e.d);
        case EngValue::Kind::Text: return 0;
        }
        return 0;
    };
    if (isSigned(t)) {
        m.i = asInt();
    } else if (isUnsigned(t)) {
        // An unsigned value is taken as it is, without the detour through the signed asInt().
        m.u = e.kind == EngValue::Kind::UInt ? e.u : quint64(asInt());
    } else if (t == DataType::Float || t == DataType::Double) {
        // A large unsigned value must not pass through asInt(): 18446744073709551615 would become
        // -1 there and go out as -1.0.
        m.d = e.kind == EngValue::Kind::Real   ? e.d
              : e.kind == EngValue::Kind::UInt ? double(e.u)
                                               : double(asInt());
    } else if (t == DataType::Boolean) {
        m.b = e.kind == EngValue::Kind::Bool ? e.b : asInt() != 0;
    } else if (t == DataType::String) {
        m.s = e.text;
    }
    return m;
}

// Bad means that the station answered with something that is no number, hence BadValue; Unknown
// means that there is no value, hence the general Bad.
QualityCode qualityCode(Quality q) {
    switch (q) {
    case Quality::Good: return QualityCode::Good;
    case Quality::Stale: return QualityCode::Stale;
    case Quality::Unconfirmed: return QualityCode::Uncertain;
    case Quality::Uncertain: return QualityCode::Uncertain;
    case Quality::Unknown: return QualityCode::Bad;
    case Quality::Bad: return QualityCode::BadValue;
    }
    return QualityCode::Bad;
}

// The way back from metricValue(), used for the values of commands. What reaches the last line is
// treated as a real number, with a flag that tells single precision from double.
EngValue engValue(const MetricValue& m) {
    if (m.type == DataType::Boolean) return EngValue::ofBool(m.b);
    if (isSigned(m.type)) return EngValue::ofInt(m.i);
    if (isUnsigned(m.type)) return EngValue::ofUInt(m.u);
    if (m.type == DataType::String) return EngValue::ofText(m.s);
    return EngValue::ofReal(m.d, m.type == DataType::Float);
}

QString shownValue(const MetricValue& m) { return displayValue(engValue(m)); }

// The order is a contract: afterPass() fills the first five by index from its own list, and
// message() counts refusals at kRefusedStat. A new name has to be matched there and in kStatCount.
const char* const kStatNames[] = {"Line/Frames Sent", "Line/Replies Good",
                                  "Line/Retries",     "Line/Failures",
                                  "Line/Passes",      "Sparkplug/Commands Refused"};
constexpr int kStatCount = 6;
constexpr int kRefusedStat = 5;

}  // namespace

SparkplugBridge::SparkplugBridge(const MqttOptions& connection, const SparkplugOptions& options,
                                 const Project& project, WriteQueue& writes, Log log)
    : connection_(connection),
      options_(options),
      project_(project),
      log_(std::move(log)),
      writes_(writes) {}

// stop() returns at once when there is no client, so it does no harm if it was called before or
// start() failed early.
SparkplugBridge::~SparkplugBridge() { stop(); }

// Builds everything the callbacks need and connects last. It returns false with *error set when
// two metrics of a device share a name or the client cannot be set up; a broker out of reach is no
// failure.
bool SparkplugBridge::start(QString* error) {
    NodeModel model;
    model.node = options_.node;
    for (const char* name : kStatNames)
        model.nodeMetrics.append(MetricDef{QString::fromLatin1(name), DataType::UInt64, {}, false});
    QMap<int, int> deviceOfStation;
    QVector<QSet<QString>> names;  // per device
    for (int i = 0; i < project_.variables.size(); ++i) {
        const ProjectVariable& v = project_.variables[i];
        if (!project_.isPolled(v)) continue;  // a broadcast variable is written only
        const int station = project_.effectiveStation(v);
        // Devices are numbered in the order in which their stations first appear. Variables on
        // stations 5, 2 and 5 give device 0 for station 5 and device 1 for station 2, and the
        // third joins device 0.
        if (!deviceOfStation.contains(station)) {
            deviceOfStation.insert(station, model.devices.size());
            model.devices.append(DeviceDef{deviceIdForStation(station), {}});
            names.append(QSet<QString>());
            refs_.append(QVector<MetricRef>());
            stationOfDevice_.append(station);
        }
        const int d = deviceOfStation.value(station);
        const int elements = elementCount(v.format, v.area, v.count);
        const DataType type = dataTypeOf(v);
        // An array becomes one metric per element: the label temps with three elements gives
        // temps/0, temps/1 and temps/2, while a single value keeps its plain label.
        for (int e = 0; e < elements; ++e) {
            MetricDef def;
            def.name = elements > 1 ? QStringLiteral("%1/%2").arg(v.label).arg(e) : v.label;
            def.type = type;
            def.unit = v.format.unit;
            // Hosts see a metric as writable only if a command on it can be carried out;
            // commandWrite() refuses single elements of an array.
            def.writable = v.writable && v.area != 0 && elements == 1;
            // A command names a metric: two of one name on a device could not be told apart.
            if (names[d].contains(def.name)) {
                *error = QStringLiteral(
                             "--sparkplug: two metrics \"%1\" on %2 (a label and an "
                             "element of an array)")
                             .arg(def.name, model.devices[d].id);
                return false;
            }
            names[d].insert(def.name);
            model.devices[d].metrics.append(def);
            // Appended in step with the metric above, so refs_[d][m] and devices[d].metrics[m]
            // belong together. afterPass() and commandWrite() index both with the same numbers.
            refs_[d].append(MetricRef{i, e, elements > 1});
        }
    }
    session_.reset(new Session(model, options_.primaryHost));
    // The counters start as good zeros, since 0 is their true value. The metrics of the devices
    // start as null with quality Bad, and no device is alive, until a pass brings values.
    snapshot_.node.fill(Sample{MetricValue::ofUInt(DataType::UInt64, 0), QualityCode::Good},
                        kStatCount);
    snapshot_.devices.resize(model.devices.size());
    snapshot_.alive.fill(false, model.devices.size());
    for (int d = 0; d < model.devices.size(); ++d)
        for (const MetricDef& def : model.devices[d].metrics)
            snapshot_.devices[d].append(Sample{MetricValue::null(def.type), QualityCode::Bad});
    snapshot_.timestamp = nowMs();
    // Must come last: from here on the network thread may call back, and the callbacks use
    // session_ and snapshot_ at once.
    return connectClient(error);
}

bool SparkplugBridge::connectClient(QString* error) {
    mosquitto_lib_init();
    const QByteArray id = (QStringLiteral("tessal-host:spBv1.0/") + options_.node.group +
                           QLatin1Char('/') + options_.node.node)
                              .toUtf8();
    // Clean session, as Sparkplug has it: commands are not kept for a node that is away.
    mosq_ = mosquitto_new(id.constData(), true, this);
    if (!mosq_) {
        *error = QStringLiteral("sparkplug: cannot create the MQTT client");
        return false;
    }
    // Set before connecting, as the protocol version, the callbacks, the will and the login all
    // have to be in place when the connection opens.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &SparkplugBridge::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &SparkplugBridge::onDisconnect);
    mosquitto_message_callback_set(mosq_, &SparkplugBridge::onMessage);
    // After a loss, libmosquitto waits 1 s before it tries again, then longer each time, up to 30
    // s.
    mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
    {
        QMutexLocker lock(&mutex_);
        setWillLocked();
    }
    const QString tls = setBrokerLogin(mosq_, connection_);
    // The client stays allocated on this way out; stop() frees it.
    if (!tls.isEmpty()) {
        *error = QStringLiteral("sparkplug: TLS: %1").arg(tls);
        return false;
    }
    const QByteArray host = connection_.host.toUtf8();
    const int rc = mosquitto_connect_async(mosq_, host.constData(), connection_.port, kKeepAliveS);
    // Not an error for start(): the broker may come up after the host. errno holds the cause only
    // for MOSQ_ERR_ERRNO; the other codes have their own text.
    if (rc != MOSQ_ERR_SUCCESS)
        log_(QStringLiteral("sparkplug: broker %1:%2 not reachable yet (%3); trying again")
                 .arg(connection_.host)
                 .arg(connection_.port)
                 .arg(QString::fromUtf8(rc == MOSQ_ERR_ERRNO ? strerror(errno)
                                                             : mosquitto_strerror(rc))));
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("sparkplug: cannot start the network thread");
        return false;
    }
    loopRunning_ = true;
    if (rc != MOSQ_ERR_SUCCESS) mosquitto_reconnect_async(mosq_);
    return true;
}

// The caller holds mutex_, because session_ makes the message. A will travels in the CONNECT
// packet, so what is set here counts for the next connection and not for the one that is open.
void SparkplugBridge::setWillLocked() {
    const Message will = session_->nextWill(nowMs());
    mosquitto_will_set(mosq_, will.topic.constData(), will.payload.size(), will.payload.constData(),
                       will.qos, will.retain);
}

// Order matters: the death message first, then the disconnect, then the end of the thread, and the
// client is destroyed only when nothing uses it any more.
void SparkplugBridge::stop() {
    if (!mosq_) return;
    {
        QMutexLocker lock(&mutex_);
        // A broker drops the will of a client that disconnects properly, so hosts would not learn
        // that the node is gone. The death therefore goes out as a message of its own, if a birth
        // went before it.
        if (connected_.load() && session_->born()) {
            const Message death = session_->death(nowMs());
            mosquitto_publish(mosq_, nullptr, death.topic.constData(), death.payload.size(),
                              death.payload.constData(), death.qos, death.retain);
        }
    }
    mosquitto_disconnect(mosq_);
    // Waits for the network thread, whose onDisconnect() takes mutex_. The block above has
    // released the mutex; holding it here would block both threads for good.
    if (loopRunning_) mosquitto_loop_stop(mosq_, false);
    loopRunning_ = false;
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    mosquitto_lib_cleanup();
}

// The caller holds mutex_, which keeps messages in the order session_ made them, with no other
// thread's in between.
void SparkplugBridge::publishLocked(const QVector<Message>& messages) {
    for (const Message& m : messages) {
        const int rc = mosquitto_publish(mosq_, nullptr, m.topic.constData(), m.payload.size(),
                                         m.payload.constData(), m.qos, m.retain);
        // Counts only the metrics of messages that libmosquitto accepted. The counter orders
        // nothing else, so relaxed access is enough.
        if (rc == MOSQ_ERR_SUCCESS)
            publishedMetrics_.fetch_add(quint64(m.metrics), std::memory_order_relaxed);
    }
}

void SparkplugBridge::onConnect(mosquitto*, void* self, int rc) {
    auto* b = static_cast<SparkplugBridge*>(self);
    if (rc != 0) {
        b->log_(QStringLiteral("sparkplug: broker refused the connection: %1")
                    .arg(QString::fromUtf8(mosquitto_connack_string(rc))));
        return;
    }
    // Held until the first messages of the connection are handed over. Otherwise afterPass() could
    // see connected_ set and publish data ahead of the births.
    QMutexLocker lock(&b->mutex_);
    b->connected_.store(true);
    b->log_(QStringLiteral("sparkplug: connected to %1:%2%3 as %4/%5, bdSeq %6")
                .arg(b->connection_.host)
                .arg(b->connection_.port)
                .arg(b->everConnected_.exchange(true) ? QStringLiteral(" again") : QString())
                .arg(b->options_.node.group, b->options_.node.node)
                .arg(b->session_->bdSeq()));
    // Subscribed before anything is published, so that a host's reaction to the births is not
    // missed.
    for (const QByteArray& t : b->session_->subscriptions())
        mosquitto_subscribe(b->mosq_, nullptr, t.constData(), 1);
    // The values may date from a pass before the connect, so the snapshot gets the time at which
    // it goes out.
    b->snapshot_.timestamp = nowMs();
    b->publishLocked(b->session_->connected(b->snapshot_));
    if (!b->options_.primaryHost.isEmpty())
        b->log_(QStringLiteral("sparkplug: waiting for primary host %1 to be online")
                    .arg(b->options_.primaryHost));
}

void SparkplugBridge::onDisconnect(mosquitto*, void* self, int rc) {
    auto* b = static_cast<SparkplugBridge*>(self);
    QMutexLocker lock(&b->mutex_);
    // Tells the loss of a working connection from an attempt that never came up; only the former
    // is logged, and only if the host did not end it itself (rc 0).
    const bool was = b->connected_.exchange(false);
    b->session_->disconnected();
    // The next connection has the next bdSeq in its will (and births).
    b->setWillLocked();
    if (was && rc != 0)
        b->log_(QStringLiteral("sparkplug: lost the broker %1:%2; reconnecting with back-off, "
                               "polling goes on")
                    .arg(b->connection_.host)
                    .arg(b->connection_.port));
}

void SparkplugBridge::onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
    static_cast<SparkplugBridge*>(self)->message(msg);
}

// Returns why the write is refused, or an empty string with *out filled in. *out is not touched on
// a refusal. message() calls it with mutex_ held and has not queued anything yet.
QString SparkplugBridge::commandWrite(const CommandWrite& c, int earlierPieces, WriteRequest* out) {
    const MetricRef& ref = refs_[c.device][c.metric];
    const ProjectVariable& v = project_.variables[ref.variable];
    // The checks of a /set, in its order, then the one write intake.
    if (!connection_.writes)
        return QStringLiteral("writes from the broker are off (--mqtt-writes off)");
    if (!v.writable) return QStringLiteral("\"%1\" is not writable in the project").arg(v.label);
    if (!writesReachPlc(project_.settings.writeMode))
        return QStringLiteral("the project's writeMode is %1: writes change the local image only")
            .arg(project_.settings.writeMode);
    if (ref.array)
        return QStringLiteral("\"%1\" is an array: a command does not write one element of it")
            .arg(v.label);
    const WriteAnswer answer = intakeWrite(project_, v.label, QVector<EngValue>{engValue(c.value)});
    if (!answer.ok()) return answer.refusal;
    // The writes of one command go to the driver's list together.
    const QString fit = fitRefusal(answer.request, project_, earlierPieces);
    if (!fit.isEmpty()) return fit;
    *out = answer.request;
    // Set after the copy, which would overwrite it. The log lines show this text, so they name the
    // value as the command gave it.
    out->text = shownValue(c.value);
    return QString();
}

void SparkplugBridge::message(const mosquitto_message* msg) {
    const QByteArray topic(msg->topic);
    // Copies the bytes, with their length given because a Sparkplug payload is binary and may
    // contain zeros. libmosquitto frees its message after the callback.
    const QByteArray payload(static_cast<const char*>(msg->payload), msg->payloadlen);
    QMutexLocker lock(&mutex_);
    // session_ may answer with messages made from the snapshot, which then carry the present time
    // and not that of the last pass.
    snapshot_.timestamp = nowMs();
    Reaction r = session_->incoming(topic, payload, msg->retain, snapshot_);
    QVector<WriteRequest> writes;
    // session_ has judged the command as Sparkplug by now; what follows judges it as writes to the
    // PLC.
    if (r.refused.isEmpty() && !r.writes.isEmpty()) {
        // Every metric of the command passes the checks of a /set, or none is written.
        int pieces = 0;
        for (const CommandWrite& c : r.writes) {
            WriteRequest w;
            const QString why = commandWrite(c, pieces, &w);
            if (!why.isEmpty()) {
                r.refused =
                    QStringLiteral("%1: %2").arg(session_->model().devices[c.device].id, why);
                // Drops those that had passed. If the third of three metrics is refused, the first
                // two are not written either.
                writes.clear();
                break;
            }
            // If writePieces() gives 2 for the first write and 1 for the second, the third is
            // checked as if 3 places in the driver's list were already taken.
            pieces += writePieces(w, project_);
            writes.append(w);
        }
    }
    // Refusals by session_ and by the checks above meet here. Nothing of the command has been
    // submitted at this point, so returning is enough to drop it.
    if (!r.refused.isEmpty()) {
        snapshot_.node[kRefusedStat].value.u += 1;
        log_(QStringLiteral("sparkplug: command on %1 refused: %2")
                 .arg(QString::fromUtf8(topic), r.refused));
        // Sends the raised counter at once, so the host sees the refusal without waiting for the
        // next poll. Without a connection the count stays in the snapshot.
        if (connected_.load()) publishLocked(session_->pass(snapshot_));
        return;
    }
    if (!r.note.isEmpty()) log_(QStringLiteral("sparkplug: ") + r.note);
    publishLocked(r.publish);
    if (r.disconnect) {
        // The loop thread ends with a deliberate disconnect; the polling thread starts the next
        // connection (see afterPass).
        mosquitto_disconnect(mosq_);
        reconnectAfterOffline_.store(true);
    }
    // If writes is not empty, it has one entry per entry of r.writes, in the same order, so index
    // k names the same metric in both.
    for (int k = 0; k < writes.size(); ++k) {
        log_(QStringLiteral("sparkplug: DCMD %1 = %2 queued")
                 .arg(project_.variables[writes[k].variable].label, writes[k].text));
        // The id is known after submit, the outcome may come at once: held under pendingMutex_.
        QMutexLocker pending(&pendingMutex_);
        const quint64 id = writes_.submit(writes[k], this);
        pending_.insert(id, qMakePair(r.writes[k].device, r.writes[k].metric));
    }
}

// Runs on the polling thread after a deliberate disconnect. The caller must not hold mutex_, as
// stopping the loop waits for a thread whose callbacks take it.
void SparkplugBridge::restartAfterHostOffline() {
    if (!reconnectAfterOffline_.load() || !mosq_) return;
    const qint64 now = steadyMs();
    // 0 means that no attempt has failed yet, so the first one is made at once.
    if (now < reconnectAtMs_) return;
    // The loop thread has ended (or ends now) with the deliberate disconnect.
    if (loopRunning_) mosquitto_loop_stop(mosq_, false);
    loopRunning_ = false;
    // The connection is opened before a loop thread starts: libmosquitto's loop ends at once on
    // a client that is still disconnected, and a connection opened after that would never be
    // served. With no thread, the CONNECT goes out from here.
    const int rc = mosquitto_reconnect_async(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
        // Logs the first failure of a row and keeps quiet about the rest, because reconnectAtMs_
        // is no longer 0 by then.
        if (reconnectAtMs_ == 0)
            log_(QStringLiteral("sparkplug: broker %1:%2 not reachable (%3); trying again every "
                                "second")
                     .arg(connection_.host)
                     .arg(connection_.port)
                     .arg(QString::fromUtf8(rc == MOSQ_ERR_ERRNO ? strerror(errno)
                                                                 : mosquitto_strerror(rc))));
        // After a failure at 10000 ms, the first pass at 11000 ms or later tries again.
        reconnectAtMs_ = now + kReconnectEveryMs;
        return;
    }
    // Back to 0, so the next time the host goes offline starts with an immediate attempt and may
    // log again.
    reconnectAtMs_ = 0;
    // Cleared before the thread starts: message() on that thread may set it again, and clearing it
    // afterwards would lose that request.
    reconnectAfterOffline_.store(false);
    loopRunning_ = mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
    if (!loopRunning_) log_(QStringLiteral("sparkplug: cannot start the network thread"));
}

void SparkplugBridge::afterPass(const QVector<ValueRow>& rows, const PollStats& stats) {
    // Comes before the lock, because it may wait for the network thread, and before the test
    // below, so that reconnecting goes on in passes without values too.
    restartAfterHostOffline();
    // Rows are looked up by the variable's index in the project, so a list of another length
    // cannot be matched.
    if (rows.size() != project_.variables.size()) return;  // a pass without the values
    QMutexLocker lock(&mutex_);
    const qint64 now = qint64(nowMs());
    snapshot_.timestamp = quint64(now);
    const NodeModel& model = session_->model();
    for (int d = 0; d < model.devices.size(); ++d) {
        // One metric from a good reply is enough for the whole device; with Stale and Unknown
        // alone it counts as not alive.
        bool alive = false;
        for (int m = 0; m < refs_[d].size(); ++m) {
            const MetricRef& ref = refs_[d][m];
            if (ref.variable >= rows.size()) continue;
            const ValueRow& r = rows[ref.variable];
            const DataType type = model.devices[d].metrics[m].type;
            Sample s;
            s.quality = qualityCode(r.quality);
            // A value that is no number came in a good reply: the station answers.
            alive = alive || r.quality == Quality::Good || r.quality == Quality::Unconfirmed ||
                    r.quality == Quality::Bad || r.quality == Quality::Uncertain;
            bool known = false;
            EngValue e;
            // Typed rows carry converted elements, the others plain register or bit values. An
            // element missing from either leaves known false and goes out as null.
            if (r.typed) {
                if (ref.element < r.value.elements.size()) {
                    e = r.value.elements[ref.element];
                    known = !e.unknown;
                }
            } else if (ref.element < r.values.size()) {
                e = EngValue::ofInt(r.values[ref.element]);
                known = r.known(ref.element);
            }
            // No NaN nor infinity goes out as a number: null, with the quality saying why.
            s.value = known && r.quality != Quality::Unknown && r.quality != Quality::Bad
                          ? metricValue(type, e)
                          : MetricValue::null(type);
            // Stored whether or not a broker is connected, so the first messages after a reconnect
            // show the latest pass.
            snapshot_.devices[d][m] = s;
        }
        snapshot_.alive[d] = alive;
    }
    // -1 or any negative value means not yet taken, so the first pass fills the counters. After
    // that they change at most every 5 s, which keeps them from going out with each pass.
    if (statsAtMs_ < 0 || now - statsAtMs_ >= kStatsEveryMs) {
        statsAtMs_ = now;
        const quint64 values[] = {stats.framesSent, stats.repliesGood, stats.retries,
                                  stats.failures, stats.passes};
        // Stops short of kRefusedStat, which message() counts itself; filling it here would wipe
        // that count.
        for (int k = 0; k < 5; ++k) snapshot_.node[k].value.u = values[k];
    }
    if (connected_.load()) publishLocked(session_->pass(snapshot_));
}

void SparkplugBridge::passEnded(const PassModel& pass) { afterPass(pass.rows, pass.stats); }

// Called with the outcome of a write that message() submitted. It logs the result, then hands the
// metric back to session_.
void SparkplugBridge::writeEnded(quint64 id, const WriteRequest& w, const WriteResult& result) {
    const ProjectVariable& v = project_.variables[w.variable];
    switch (result.outcome) {
    case WriteOutcome::Confirmed:
        log_(QStringLiteral("sparkplug: DCMD %1 = %2 confirmed by the PLC")
                 .arg(quotedText(v.label), quotedText(w.text)));
        break;
    case WriteOutcome::Sent:
        log_(QStringLiteral("sparkplug: DCMD %1 = %2 sent (broadcast: no station answers)")
                 .arg(quotedText(v.label), quotedText(w.text)));
        break;
    case WriteOutcome::Superseded:
        log_(QStringLiteral("sparkplug: DCMD %1 = %2 superseded by the later write of %3")
                 .arg(quotedText(v.label), quotedText(w.text), quotedText(result.replacedBy)));
        break;
    case WriteOutcome::Failed:
    case WriteOutcome::Refused:
        log_(QStringLiteral("sparkplug: DCMD %1 = %2 %3: %4")
                 .arg(quotedText(v.label), quotedText(w.text),
                      QLatin1String(outcomeName(result.outcome)), quotedText(result.reason)));
        break;
    }
    // Whatever the outcome, the metric goes out again with the next pass: the host sees the
    // value the PLC holds now.
    QPair<int, int> metric(-1, -1);
    {
        // The block releases pendingMutex_ before mutex_ is taken. message() takes them in the
        // opposite order, mutex_ first, so holding both here could leave the two threads waiting
        // for each other.
        QMutexLocker pending(&pendingMutex_);
        // An id that is not in the map yields -1 for both device and metric, which is no valid
        // index.
        metric = pending_.value(id, qMakePair(-1, -1));
        pending_.remove(id);
    }
    QMutexLocker lock(&mutex_);
    session_->writeEnded(metric.first, metric.second);
}

}  // namespace host
