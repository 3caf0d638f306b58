// SPDX-License-Identifier: MIT
#include "sparkplug/sparkplug_bridge.h"

#include "engine/driver_rules.h"
#include "engine/outside_text.h"

#include <QDateTime>
#include <QMap>
#include <QMutexLocker>
#include <QSet>

namespace host {

using namespace sparkplug;

namespace {

constexpr qint64 kStatsEveryMs = 5000;

quint64 nowMs() { return quint64(QDateTime::currentMSecsSinceEpoch()); }

// The client of an edge node: a clean session (commands are not kept for a node that is away),
// MQTT 5 (its subscriptions tell a retained command from another) or 3.1.1 where the broker
// speaks no 5, and a client id of its own; the will is the node's next NDEATH.
BrokerClientOptions clientOptions(const BrokerConnection& connection, const EdgeNode& node) {
    BrokerClientOptions o;
    o.connection = connection;
    o.connection.protocol = MqttProtocol::Auto;
    o.connection.clientId =
        QStringLiteral("tessal-host:spBv1.0/") + node.group + QLatin1Char('/') + node.node;
    o.session = BrokerSession::Clean;
    o.logName = QStringLiteral("sparkplug");
    return o;
}

// The datatype of a variable's metric: that of its type, Double for a scaled one (its
// engineering value), Boolean for a raw bit, UInt16 for a raw word.
DataType dataTypeOf(const ProjectVariable& v) {
    const ValueFormat& f = v.format;
    if (!f.typed()) return v.area == 3 ? DataType::UInt16 : DataType::Boolean;
    const bool scaled = f.scaled();
    switch (f.type) {
    case ValueType::Raw: return DataType::UInt16;
    case ValueType::Bool: return DataType::Boolean;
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
        m.u = e.kind == EngValue::Kind::UInt ? e.u : quint64(asInt());
    } else if (t == DataType::Float || t == DataType::Double) {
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

EngValue engValue(const MetricValue& m) {
    if (m.type == DataType::Boolean) return EngValue::ofBool(m.b);
    if (isSigned(m.type)) return EngValue::ofInt(m.i);
    if (isUnsigned(m.type)) return EngValue::ofUInt(m.u);
    if (m.type == DataType::String) return EngValue::ofText(m.s);
    return EngValue::ofReal(m.d, m.type == DataType::Float);
}

QString shownValue(const MetricValue& m) { return displayValue(engValue(m)); }

const char* const kStatNames[] = {"Line/Frames Sent", "Line/Replies Good",
                                  "Line/Retries",     "Line/Failures",
                                  "Line/Passes",      "Sparkplug/Commands Refused"};
constexpr int kRefusedStat = 5;
// With --store, after those.
const char* const kStoreStatNames[] = {"Store/Changes Waiting", "Store/Changes Dropped"};
constexpr int kStoreWaitingStat = 6;
constexpr int kStoreDroppedStat = 7;

// The historical DDATA of one device holds at most so many changes.
constexpr int kHistoricalPerMessage = 100;

// A device metric's change as the store keeps it: its key "DEVICE/METRIC" (a device id has no
// "/"), and its value as "TYPE:n" (null) or "TYPE:=TEXT", TYPE the datatype's code.
QString storeKey(const QString& device, const QString& metric) {
    return device + QLatin1Char('/') + metric;
}

QByteArray storedValue(const MetricValue& v) {
    QByteArray out = QByteArray::number(quint32(v.type)) + ':';
    if (v.isNull) return out + 'n';
    out += '=';
    if (isSigned(v.type)) return out + QByteArray::number(v.i);
    if (isUnsigned(v.type)) return out + QByteArray::number(v.u);
    switch (v.type) {
    case DataType::Float:
    case DataType::Double: return out + QByteArray::number(v.d, 'g', 17);
    case DataType::Boolean: return out + (v.b ? '1' : '0');
    case DataType::String: return out + v.s.toUtf8();
    default: return out;
    }
}

// False when the stored value is not one of datatype `type` (the project changed since).
bool valueOfStored(const QByteArray& text, DataType type, MetricValue* v) {
    const int colon = text.indexOf(':');
    if (colon < 0 || text.left(colon).toUInt() != quint32(type)) return false;
    const QByteArray rest = text.mid(colon + 1);
    if (rest == "n") {
        *v = MetricValue::null(type);
        return true;
    }
    if (!rest.startsWith('=')) return false;
    const QByteArray t = rest.mid(1);
    bool ok = false;
    if (isSigned(type)) {
        *v = MetricValue::ofInt(type, t.toLongLong(&ok));
    } else if (isUnsigned(type)) {
        *v = MetricValue::ofUInt(type, t.toULongLong(&ok));
    } else if (type == DataType::Float || type == DataType::Double) {
        *v = MetricValue::ofReal(type, t.toDouble(&ok));
    } else if (type == DataType::Boolean) {
        ok = t == "1" || t == "0";
        *v = MetricValue::ofBool(t == "1");
    } else if (type == DataType::String) {
        *v = MetricValue::ofString(QString::fromUtf8(t));
        ok = true;
    }
    return ok;
}

}  // namespace

QualityCode sparkplugQuality(Quality q) {
    switch (q) {
    case Quality::Good: return QualityCode::Good;
    case Quality::Stale: return QualityCode::Stale;
    case Quality::Unconfirmed:
    case Quality::Uncertain:
    case Quality::Unknown:
    case Quality::Bad: return QualityCode::Bad;
    }
    return QualityCode::Bad;
}

SparkplugBridge::SparkplugBridge(const BrokerConnection& connection, bool writesOn,
                                 const SparkplugOptions& options, const Project& project,
                                 WriteQueue& writes, Log log)
    : connection_(connection),
      writesOn_(writesOn),
      options_(options),
      project_(project),
      log_(std::move(log)),
      refusals_(log_),
      client_(clientOptions(connection, options.node), this, log_),
      writes_(project, FrontEnd::Sparkplug, writesOn) {
    writes_.attach(&writes, this);
}

SparkplugBridge::~SparkplugBridge() { stop(); }

#if defined(NT_HOST_STORE)
void SparkplugBridge::setStore(std::unique_ptr<ChangeStore> store, const ForwardOptions& forward,
                               StoreStats* stats) {
    storeFile_ = std::move(store);
    store_.reset(new StoreAndForward(storeFile_.get(), forward, this, log_, stats));
    storeStats_ = &store_->counters();
}
#endif

bool SparkplugBridge::start(QString* error) {
    NodeModel model;
    model.node = options_.node;
    for (const char* name : kStatNames)
        model.nodeMetrics.append(MetricDef{QString::fromLatin1(name), DataType::UInt64, {}, false});
    if (store_)
        for (const char* name : kStoreStatNames)
            model.nodeMetrics.append(
                MetricDef{QString::fromLatin1(name), DataType::UInt64, {}, false});
    QMap<int, int> deviceOfStation;
    QVector<QSet<QString>> names;  // per device
    for (int i = 0; i < project_.variables.size(); ++i) {
        const ProjectVariable& v = project_.variables[i];
        if (!project_.isPolled(v)) continue;  // a broadcast variable is written only
        const int station = project_.effectiveStation(v);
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
        for (int e = 0; e < elements; ++e) {
            MetricDef def;
            def.name = elements > 1 ? QStringLiteral("%1/%2").arg(v.label).arg(e) : v.label;
            def.type = type;
            def.unit = v.format.unit;
            def.writable = writes_.writable(i) && elements == 1;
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
            refs_[d].append(MetricRef{i, e, elements > 1});
        }
    }
    for (int d = 0; d < model.devices.size(); ++d) {
        deviceOfId_.insert(model.devices[d].id, d);
        metricOfName_.append(QHash<QString, int>());
        for (int m = 0; m < model.devices[d].metrics.size(); ++m)
            metricOfName_[d].insert(model.devices[d].metrics[m].name, m);
    }
    session_.reset(new Session(model, options_.primaryHost));
    snapshot_.node.fill(Sample{MetricValue::ofUInt(DataType::UInt64, 0), QualityCode::Good},
                        model.nodeMetrics.size());
    snapshot_.devices.resize(model.devices.size());
    snapshot_.alive.fill(false, model.devices.size());
    for (int d = 0; d < model.devices.size(); ++d)
        for (const MetricDef& def : model.devices[d].metrics)
            snapshot_.devices[d].append(Sample{MetricValue::null(def.type), QualityCode::Bad});
    snapshot_.timestamp = nowMs();
    lastSamples_ = snapshot_.devices;
    storeDeviceBorn_.fill(false, model.devices.size());
    {
        QMutexLocker lock(&mutex_);
        setWillLocked();  // bdSeq 0
    }
    if (store_) store_->start();
    return client_.start(error);
}

void SparkplugBridge::setWillLocked() {
    const Message will = session_->nextWill(nowMs());
    client_.setWill(BrokerWill{will.topic, will.payload, will.qos, will.retain});
}

void SparkplugBridge::stop() {
    // Nothing more of the store goes out; what the broker acknowledges while the client stops is
    // still deleted, and what was queued is written.
    if (store_) store_->disconnected();
    {
        QMutexLocker lock(&mutex_);
        if (connected_.load() && session_ && session_->born()) {
            const Message death = session_->death(nowMs());
            client_.publish(death.topic, death.payload, death.qos, death.retain);
        }
    }
    // Outside mutex_: the network thread's callbacks take it, and the stop waits for that thread.
    client_.stop();
    if (store_) store_->stop();
}

void SparkplugBridge::storeFollowLocked() {
    if (!store_) return;
    const bool born = connected_.load() && session_->born();
    if (born != storeBorn_) {
        storeBorn_ = born;
        if (born)
            store_->connected();
        else
            store_->disconnected();
    }
    bool newlyBorn = false;
    for (int d = 0; d < storeDeviceBorn_.size(); ++d) {
        const bool b = born && session_->deviceBorn(d);
        newlyBorn = newlyBorn || (b && !storeDeviceBorn_[d]);
        storeDeviceBorn_[d] = b;
    }
    if (newlyBorn) store_->rewind();
}

void SparkplugBridge::storeChangesLocked(const QVector<ValueRow>& rows) {
    const NodeModel& model = session_->model();
    for (int d = 0; d < model.devices.size(); ++d) {
        for (int m = 0; m < refs_[d].size(); ++m) {
            const Sample& now = snapshot_.devices[d][m];
            if (m < lastSamples_[d].size() && now == lastSamples_[d][m]) continue;
            const qint64 changed = rows[refs_[d][m].variable].changedMs;
            StoredChange c;
            c.timeMs = changed > 0 ? changed : qint64(snapshot_.timestamp);
            c.key = storeKey(model.devices[d].id, model.devices[d].metrics[m].name);
            c.quality = int(now.quality);
            c.value = storedValue(now.value);
            store_->add(std::move(c));
        }
    }
}

void SparkplugBridge::brokerPublished(int mid, int) {
    if (store_) store_->acknowledged(mid);
}

void SparkplugBridge::forward(const QVector<StoredChange>& changes, QVector<Handed>* out) {
    QMutexLocker lock(&mutex_);
    if (!connected_.load() || !session_->born()) return;  // all refused: they wait
    out->resize(changes.size());
    const NodeModel& model = session_->model();
    const quint64 now = nowMs();
    BrokerClient::Batch batch(client_);
    int device = -1;
    QVector<HistoricalSample> samples;
    QVector<int> indices;
    QSet<QPair<int, quint64>> seen;  // metric and timestamp: one of each per message
    // Publishes what was gathered; false when the client took it not.
    const auto flush = [&]() {
        if (samples.isEmpty()) return true;
        const Message m = session_->historical(device, samples, now);
        const int mid = batch.publish(m.topic, m.payload, m.qos, m.retain);
        for (int i : indices) (*out)[i] = Handed{mid != 0 ? Handed::Sent : Handed::Refused, mid};
        if (mid != 0) publishedMetrics_.fetch_add(quint64(m.metrics), std::memory_order_relaxed);
        samples.clear();
        indices.clear();
        seen.clear();
        return mid != 0;
    };
    for (int i = 0; i < changes.size(); ++i) {
        const StoredChange& c = changes[i];
        const int slash = c.key.indexOf(QLatin1Char('/'));
        const int d = deviceOfId_.value(c.key.left(slash), -1);
        const int m = d < 0 ? -1 : metricOfName_[d].value(c.key.mid(slash + 1), -1);
        HistoricalSample h;
        h.metric = m;
        h.timestamp = quint64(c.timeMs);
        h.sample.quality = QualityCode(c.quality);
        // A metric gone from the project (or of another datatype now) can never go out.
        if (m < 0 || !valueOfStored(c.value, model.devices[d].metrics[m].type, &h.sample.value)) {
            (*out)[i] = Handed{Handed::Unknown, 0};
            continue;
        }
        // Data of a device goes after its birth: what waits for one not born now waits on.
        if (!session_->deviceBorn(d)) {
            (*out)[i] = Handed{Handed::Later, 0};
            continue;
        }
        if (d != device || samples.size() >= kHistoricalPerMessage ||
            seen.contains(qMakePair(m, h.timestamp))) {
            if (!flush()) return;
            device = d;
        }
        samples.append(h);
        indices.append(i);
        seen.insert(qMakePair(m, h.timestamp));
    }
    flush();
}

void SparkplugBridge::publishLocked(const QVector<Message>& messages) {
    if (messages.isEmpty()) return;
    BrokerClient::Batch batch(client_);
    for (const Message& m : messages)
        if (batch.publish(m.topic, m.payload, m.qos, m.retain) != 0)
            publishedMetrics_.fetch_add(quint64(m.metrics), std::memory_order_relaxed);
}

void SparkplugBridge::brokerConnected(const BrokerConnected& connection) {
    QMutexLocker lock(&mutex_);
    connected_.store(true);
    log_(QStringLiteral("sparkplug: connected to %1%2 as %3/%4, bdSeq %5, MQTT %6")
             .arg(connection.address)
             .arg(everConnected_.exchange(true) ? QStringLiteral(" again") : QString())
             .arg(options_.node.group, options_.node.node)
             .arg(session_->bdSeq())
             .arg(connection.v5 ? QStringLiteral("5")
                                : QStringLiteral("3.1.1 (a command published retained while "
                                                 "the node is connected reaches it unmarked)")));
    // Retain as published: a command published retained comes marked so, and is refused.
    for (const QByteArray& t : session_->subscriptions()) client_.subscribe(t, 1, true);
    snapshot_.timestamp = nowMs();
    publishLocked(session_->connected(snapshot_));
    storeFollowLocked();
    if (!options_.primaryHost.isEmpty())
        log_(QStringLiteral("sparkplug: waiting for primary host %1 to be online")
                 .arg(options_.primaryHost));
}

void SparkplugBridge::brokerDisconnected(bool) {
    QMutexLocker lock(&mutex_);
    connected_.store(false);
    session_->disconnected();
    // The next connection has the next bdSeq in its will (and births).
    setWillLocked();
    storeFollowLocked();
}

WriteAnswer SparkplugBridge::commandWrite(const CommandWrite& c, int earlierPieces) const {
    const MetricRef& ref = refs_[c.device][c.metric];
    const ProjectVariable& v = project_.variables[ref.variable];
    // The checks of a /set, then the metric's value (a command writes no element of an array).
    WriteAnswer answer = writes_.admit(
        v.label,
        [&](const ProjectVariable&, QVector<EngValue>* out, QString* why) {
            if (ref.array) {
                *why = QStringLiteral(
                           "\"%1\" is an array: a command does not write one element "
                           "of it")
                           .arg(v.label);
                return false;
            }
            *out = {engValue(c.value)};
            return true;
        },
        earlierPieces);
    answer.showAs(shownValue(c.value));
    return answer;
}

void SparkplugBridge::brokerMessage(const BrokerMessage& msg) {
    const QByteArray& topic = msg.topic;
    QMutexLocker lock(&mutex_);
    snapshot_.timestamp = nowMs();
    Reaction r = session_->incoming(topic, msg.payload, msg.retain, snapshot_);
    QVector<WriteAnswer> writes;
    if (r.refused.isEmpty() && !r.writes.isEmpty()) {
        // Every metric of the command passes the checks of a /set, or none is written; the
        // writes of one command go to the driver's list together.
        int pieces = 0;
        for (const CommandWrite& c : r.writes) {
            const WriteAnswer w = commandWrite(c, pieces);
            if (!w.ok()) {
                r.refused = QStringLiteral("%1: %2").arg(session_->model().devices[c.device].id,
                                                         w.reason());
                writes.clear();
                break;
            }
            pieces += w.request().pieces;
            writes.append(w);
        }
    }
    if (!r.refused.isEmpty()) {
        snapshot_.node[kRefusedStat].value.u += 1;
        refusals_.log(QStringLiteral("command"), refusedCommandLine(topic, r.refused));
        if (connected_.load()) publishLocked(session_->pass(snapshot_));
        storeFollowLocked();
        return;
    }
    if (!r.note.isEmpty()) log_(QStringLiteral("sparkplug: ") + r.note);
    publishLocked(r.publish);
    storeFollowLocked();
    // The primary host went offline: the node's NDEATH (published above) ends this connection,
    // and the next is made at once, with the next bdSeq.
    if (r.disconnect) client_.reconnect();
    if (writes.isEmpty()) return;
    // The ids are known after submit, the outcomes may come at once: held under pendingMutex_.
    QMutexLocker pending(&pendingMutex_);
    QVector<quint64> ids;
    WriteAnswer busy;
    if (!writes_.submit(writes, &ids, &busy)) {
        pending.unlock();
        snapshot_.node[kRefusedStat].value.u += 1;
        refusals_.log(QStringLiteral("command"), refusedCommandLine(topic, busy.reason()));
        if (connected_.load()) publishLocked(session_->pass(snapshot_));
        return;
    }
    for (int k = 0; k < writes.size(); ++k) {
        const WriteRequest& w = writes[k].request();
        log_(QStringLiteral("sparkplug: DCMD %1 = %2 queued")
                 .arg(quotedText(project_.variables[w.variable].label), quotedText(w.text)));
        pending_.insert(ids[k], qMakePair(r.writes[k].device, r.writes[k].metric));
    }
}

void SparkplugBridge::afterPass(const QVector<ValueRow>& rows, const PollStats& stats) {
    if (rows.size() != project_.variables.size()) return;  // a pass without the values
    QMutexLocker lock(&mutex_);
    const qint64 now = qint64(nowMs());
    snapshot_.timestamp = quint64(now);
    const NodeModel& model = session_->model();
    for (int d = 0; d < model.devices.size(); ++d) {
        bool alive = false;
        for (int m = 0; m < refs_[d].size(); ++m) {
            const MetricRef& ref = refs_[d][m];
            if (ref.variable >= rows.size()) continue;
            const ValueRow& r = rows[ref.variable];
            const DataType type = model.devices[d].metrics[m].type;
            Sample s;
            s.quality = sparkplugQuality(r.quality);
            // A value that is no number came in a good reply: the station answers.
            alive = alive || r.quality == Quality::Good || r.quality == Quality::Unconfirmed ||
                    r.quality == Quality::Bad || r.quality == Quality::Uncertain;
            bool known = false;
            EngValue e;
            if (r.typed) {
                if (ref.element < r.value.elements.size()) {
                    e = r.value.elements[ref.element];
                    known = !e.unknown;
                }
            } else if (ref.element < r.values.size()) {
                e = EngValue::ofInt(r.values[ref.element]);
                known = r.known(ref.element);
            }
            // No NaN nor infinity goes out as a number, nor a value that may be another block's
            // (read from a reply that may have been a copy): null, with the quality saying why.
            s.value = known && r.quality != Quality::Unknown && r.quality != Quality::Bad &&
                              r.quality != Quality::Uncertain
                          ? metricValue(type, e)
                          : MetricValue::null(type);
            snapshot_.devices[d][m] = s;
        }
        snapshot_.alive[d] = alive;
    }
    if (statsAtMs_ < 0 || now - statsAtMs_ >= kStatsEveryMs) {
        statsAtMs_ = now;
        const quint64 values[] = {stats.framesSent, stats.repliesGood, stats.retries,
                                  stats.failures, stats.passes};
        for (int k = 0; k < 5; ++k) snapshot_.node[k].value.u = values[k];
        if (storeStats_) {
            snapshot_.node[kStoreWaitingStat].value.u = storeStats_->waiting.load();
            snapshot_.node[kStoreDroppedStat].value.u = storeStats_->dropped();
        }
    }
    const bool born = connected_.load() && session_->born();
    if (connected_.load()) publishLocked(session_->pass(snapshot_));
    if (store_) {
        // What could not go out waits in the store.
        if (!born) storeChangesLocked(rows);
        lastSamples_ = snapshot_.devices;
        storeFollowLocked();
    }
    for (const QString& note : session_->takeNotes()) log_(QStringLiteral("sparkplug: ") + note);
}

void SparkplugBridge::passEnded(const PassModel& pass) { afterPass(pass.rows, pass.stats); }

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
        QMutexLocker pending(&pendingMutex_);
        metric = pending_.value(id, qMakePair(-1, -1));
        pending_.remove(id);
    }
    QMutexLocker lock(&mutex_);
    session_->writeEnded(metric.first, metric.second);
}

}  // namespace host
