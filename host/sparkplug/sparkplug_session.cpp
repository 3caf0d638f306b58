// SPDX-License-Identifier: MIT
#include "sparkplug/sparkplug_session.h"

#include "engine/outside_text.h"

#include <QSet>

namespace host::sparkplug {

namespace {

// Alias 1 was Node Control/Rebirth's, which has none now: a host that still sends it by its old
// alias is refused rather than taken for another metric.
constexpr quint64 kFirstNodeAlias = 2;

// A birth's metric carries all the later data leaves out: name, alias, datatype and every
// property. The timestamp is the snapshot's, the same for all metrics of one birth.
MetricDesc described(const MetricDef& def, quint64 alias, const Sample& s, quint64 timestamp) {
    MetricDesc d;
    d.name = def.name;
    d.hasAlias = true;
    d.alias = alias;
    d.timestamp = timestamp;
    d.value = s.value;
    // The model's datatype wins over the sample's own, so a sample that is missing from the
    // snapshot is still declared with the datatype of its definition.
    d.value.type = def.type;
    d.properties = MetricDesc::Properties::All;
    d.unit = def.unit;
    d.writable = def.writable;
    d.quality = s.quality;
    return d;
}

// A metric of a data message: by alias, without its datatype (the birth gave both), the quality
// with it only when that changed.
MetricDesc changed(const MetricDef& def, quint64 alias, const Sample& now, const Sample& before,
                   quint64 timestamp) {
    MetricDesc d;
    d.hasAlias = true;
    d.alias = alias;
    d.timestamp = timestamp;
    d.value = now.value;
    // Set although the type itself is not sent: it decides which field of the payload holds the
    // value.
    d.value.type = def.type;
    d.withType = false;
    // When the quality goes from Good to Stale with the same value, the metric is sent with
    // Quality 500; when only the value changes, no property goes with it.
    if (now.quality != before.quality) {
        d.properties = MetricDesc::Properties::QualityOnly;
        d.quality = now.quality;
    }
    return d;
}

// A snapshot may be shorter than the model: an index past its end gives a default Sample instead
// of an access out of range.
Sample sampleAt(const QVector<Sample>& v, int i) { return i < v.size() ? v[i] : Sample(); }

// A metric of a command as the message names it, quoted.
QString namedAs(const CommandMetric& c) {
    return c.name.isEmpty() ? QStringLiteral("alias %1").arg(c.alias)
                            : QStringLiteral("\"%1\"").arg(quotedText(c.name));
}

// The value of a command's metric whose birth has the datatype `type`: the command gives that
// datatype, or none (Sparkplug 3.0) and a field that holds a value of it.
bool valueAs(const CommandMetric& c, DataType type, MetricValue* out, QString* why) {
    // No datatype in the command: the raw field is read with the birth's. On failure the reader's
    // reason in *why is wrapped in a longer one that names that datatype.
    if (c.type == DataType::Unknown) {
        if (readCommandField(c.field, type, out, why)) return true;
        *why = QStringLiteral("as %1, the datatype of its birth: %2")
                   .arg(QLatin1String(dataTypeName(type)), *why);
        return false;
    }
    // A datatype that is given must match exactly. There is no conversion, so an Int32 sent for an
    // Int16 metric is refused even when its value would fit.
    if (c.type != type) {
        *why = QStringLiteral("is %1, the command gives %2")
                   .arg(QLatin1String(dataTypeName(type)), QLatin1String(dataTypeName(c.type)));
        return false;
    }
    *out = c.value;
    return true;
}

}  // namespace

// Both texts come in part from outside. They go into one arg() call, which fills the places in a
// single pass, so a "%2" within the topic is not taken for a place to fill.
QString refusedCommandLine(const QByteArray& topic, const QString& why) {
    return QStringLiteral("sparkplug: command on %1 refused: %2")
        .arg(quotedText(topic), quotedText(why, kRefusalChars));
}

Session::Session(NodeModel model, QString primaryHost)
    : model_(std::move(model)), primaryHost_(std::move(primaryHost)) {
    // Aliases are handed out in model order without gaps, node metrics first. With 3 node metrics
    // (2, 3, 4) and a first device of 4 metrics (5 to 8), the second device starts at 9. They
    // depend on the model alone, so every birth of this session gives the same ones.
    quint64 next = kFirstNodeAlias + quint64(model_.nodeMetrics.size());
    for (const DeviceDef& d : model_.devices) {
        aliasBase_.append(next);
        next += quint64(d.metrics.size());
        forced_.append(QVector<bool>(d.metrics.size(), false));
    }
    deviceBorn_.fill(false, model_.devices.size());
    // Only the outer vector gets its size here; deviceBirth fills the inner ones. The sent samples
    // of a device may therefore be read only once it is born.
    sentDevices_.resize(model_.devices.size());
}

// To be called once before each connection, ahead of connected(): the will registered with the
// broker and the births that follow must carry the same bdSeq. The first will uses the starting
// number, each later one the next.
Message Session::nextWill(quint64 now) {
    if (!firstWill_) bdSeq_.next();
    firstWill_ = false;
    return death(now);
}

// Serves both as the will and as the death published when the primary host goes offline. It only
// reads bdSeq, so it matches the last will and the last node birth, and it takes no sequence
// number.
Message Session::death(quint64 now) const {
    PayloadDesc p;
    p.timestamp = now;
    p.hasSeq = false;
    MetricDesc bd;
    bd.name = QStringLiteral("bdSeq");
    bd.value = MetricValue::ofInt(DataType::Int64, qint64(bdSeq_.current()));
    p.metrics.append(bd);
    return Message{nodeTopic(model_.node, MessageType::NDeath), encodePayload(p), 1, false,
                   int(p.metrics.size())};
}

QVector<QByteArray> Session::subscriptions() const {
    QVector<QByteArray> s{nodeCommandTopic(model_.node), deviceCommandFilter(model_.node)};
    if (!primaryHost_.isEmpty()) s.append(stateTopic(primaryHost_));
    return s;
}

// Starts a connection from nothing born. Without a primary host the births are returned at once;
// with one the result is empty, and hostState gives them when an online STATE arrives.
QVector<Message> Session::connected(const Snapshot& s) {
    connected_ = true;
    born_ = false;
    deviceBorn_.fill(false);
    // A primary host's STATE comes (retained) with the subscription: the births wait for it.
    hostOnline_ = primaryHost_.isEmpty();
    // Forgets the timestamp of the last STATE, so the first one on this connection is not refused
    // as older than one from the connection before.
    haveState_ = false;
    rebirthWaits_ = false;
    if (!hostOnline_) return {};
    return births(s);
}

// The samples last sent stay as they are: pass compares nothing until born_ is set again, and the
// births overwrite them first.
void Session::disconnected() {
    connected_ = false;
    born_ = false;
    rebirthWaits_ = false;
    deviceBorn_.fill(false);
}

// Restarts the sequence, and the node birth must take its first number before any device birth.
// Births also set the baseline that pass compares with and start a new rebirth window at bornAt_.
QVector<Message> Session::births(const Snapshot& s) {
    QVector<Message> out;
    seq_.restart();
    out.append(nodeBirth(s));
    born_ = true;
    bornAt_ = s.timestamp;
    rebirthWaits_ = false;  // these births answer a request that waited
    for (int d = 0; d < model_.devices.size(); ++d) {
        deviceBorn_[d] = false;
        forced_[d].fill(false);
        // A device that is not alive, or has no entry in the snapshot, stays unborn here; pass
        // gives its birth once it is alive.
        if (s.alive.value(d, false)) out.append(deviceBirth(d, s));
    }
    return out;
}

Message Session::nodeBirth(const Snapshot& s) {
    PayloadDesc p;
    p.timestamp = s.timestamp;
    p.seq = seq_.take();
    MetricDesc bd;
    bd.name = QStringLiteral("bdSeq");
    bd.timestamp = s.timestamp;
    // The same number as in the will of this connection, by which a host matches a death with its
    // birth.
    bd.value = MetricValue::ofInt(DataType::Int64, qint64(bdSeq_.current()));
    p.metrics.append(bd);
    MetricDef rebirth{QString::fromLatin1(kRebirthMetric), DataType::Boolean, QString(), true};
    // Sparkplug 3.0: the one metric of a birth without an alias.
    MetricDesc control =
        described(rebirth, 0, Sample{MetricValue::ofBool(false), QualityCode::Good}, s.timestamp);
    control.hasAlias = false;
    p.metrics.append(control);
    sentNode_.resize(model_.nodeMetrics.size());
    for (int m = 0; m < model_.nodeMetrics.size(); ++m) {
        // What is sent is also kept, so the next pass sends only what differs from this birth.
        sentNode_[m] = sampleAt(s.node, m);
        p.metrics.append(described(model_.nodeMetrics[m], kFirstNodeAlias + quint64(m),
                                   sentNode_[m], s.timestamp));
    }
    return Message{nodeTopic(model_.node, MessageType::NBirth), encodePayload(p), 0, false,
                   int(p.metrics.size())};
}

Message Session::deviceBirth(int d, const Snapshot& s) {
    const DeviceDef& dev = model_.devices[d];
    PayloadDesc p;
    p.timestamp = s.timestamp;
    p.seq = seq_.take();
    QVector<Sample>& sent = sentDevices_[d];
    sent.resize(dev.metrics.size());
    // A named empty vector lets the reference below bind to either side without copying the
    // device's samples.
    const QVector<Sample> none;
    const QVector<Sample>& now = d < s.devices.size() ? s.devices[d] : none;
    for (int m = 0; m < dev.metrics.size(); ++m) {
        sent[m] = sampleAt(now, m);
        p.metrics.append(described(dev.metrics[m], alias(d, m), sent[m], s.timestamp));
    }
    // The birth has just sent every value, so no finished write still needs its value sent.
    forced_[d].fill(false);
    deviceBorn_[d] = true;
    return Message{deviceTopic(model_.node, MessageType::DBirth, dev.id), encodePayload(p), 0,
                   false, int(p.metrics.size())};
}

// Device messages draw from the same sequence as the node's, so this must be published in the
// order it was made. With deviceBorn_ cleared, the device needs a new birth before any data.
Message Session::deviceDeath(int d, quint64 timestamp) {
    PayloadDesc p;
    p.timestamp = timestamp;
    p.seq = seq_.take();
    deviceBorn_[d] = false;
    return Message{deviceTopic(model_.node, MessageType::DDeath, model_.devices[d].id),
                   encodePayload(p), 0, false};
}

// Turns a snapshot into what changed since the last messages: node data first, then for each
// device a death, a birth or data. Sent samples are updated as messages are built, so the caller
// must publish all that is returned, in order; a dropped message would not be made again.
QVector<Message> Session::pass(const Snapshot& s) {
    QVector<Message> out;
    if (!born_) return out;
    // A rebirth request held back by rebirth() is answered here, at the first snapshot once the
    // window is over. It is one set of births, however many requests came.
    if (rebirthWaits_ && (s.timestamp < bornAt_ || s.timestamp - bornAt_ >= kRebirthWindowMs)) {
        notes_.append(QStringLiteral("births again for %1 rebirth request(s) by NCMD (at most one "
                                     "rebirth every %2 s)")
                          .arg(rebirthRequests_)
                          .arg(kRebirthWindowMs / 1000));
        return births(s);  // the current values: nothing left for data
    }
    PayloadDesc node;
    for (int m = 0; m < model_.nodeMetrics.size(); ++m) {
        const Sample now = sampleAt(s.node, m);
        if (now == sentNode_[m]) continue;
        node.metrics.append(changed(model_.nodeMetrics[m], kFirstNodeAlias + quint64(m), now,
                                    sentNode_[m], s.timestamp));
        // Only after changed() has compared the old quality with the new one.
        sentNode_[m] = now;
    }
    // A sequence number is taken only for a message that is really sent: a number taken for
    // nothing would look to the host like a lost message.
    if (!node.metrics.isEmpty()) {
        node.timestamp = s.timestamp;
        node.seq = seq_.take();
        out.append(Message{nodeTopic(model_.node, MessageType::NData), encodePayload(node), 0,
                           false, int(node.metrics.size())});
    }
    for (int d = 0; d < model_.devices.size(); ++d) {
        const bool alive = s.alive.value(d, false);
        if (!alive) {
            // Sent once, at the change from born to not alive; later passes find deviceBorn_
            // cleared and skip the device.
            if (deviceBorn_[d]) out.append(deviceDeath(d, s.timestamp));
            continue;
        }
        // A device that has come alive gets its birth, which holds all its current values, so it
        // has no data in the same pass.
        if (!deviceBorn_[d]) {
            out.append(deviceBirth(d, s));
            continue;
        }
        const DeviceDef& dev = model_.devices[d];
        PayloadDesc data;
        QVector<Sample>& sent = sentDevices_[d];
        const QVector<Sample> none;
        const QVector<Sample>& now = d < s.devices.size() ? s.devices[d] : none;
        for (int m = 0; m < dev.metrics.size(); ++m) {
            const Sample x = sampleAt(now, m);
            // A metric whose write has ended is sent even when unchanged. If a host writes 30 and
            // the value stays at 20, it gets 20 again and sees that the write had no effect.
            if (x == sent[m] && !forced_[d][m]) continue;
            data.metrics.append(changed(dev.metrics[m], alias(d, m), x, sent[m], s.timestamp));
            sent[m] = x;
            forced_[d][m] = false;
        }
        if (data.metrics.isEmpty()) continue;
        data.timestamp = s.timestamp;
        data.seq = seq_.take();
        out.append(Message{deviceTopic(model_.node, MessageType::DData, dev.id),
                           encodePayload(data), 0, false, int(data.metrics.size())});
    }
    return out;
}

// Hands the notes over and leaves the list empty, so each is reported once.
QStringList Session::takeNotes() {
    QStringList n;
    n.swap(notes_);
    return n;
}

// Sends stored samples of one device in one message, each with its own time. The device and metric
// indexes must be valid in the model. The samples last sent are left alone, so old values never
// affect what pass takes for a change.
Message Session::historical(int device, const QVector<HistoricalSample>& samples, quint64 now) {
    const DeviceDef& dev = model_.devices[device];
    PayloadDesc data;
    data.timestamp = now;
    data.seq = seq_.take();
    for (const HistoricalSample& h : samples) {
        MetricDesc d;
        d.hasAlias = true;
        d.alias = alias(device, h.metric);
        d.timestamp = h.timestamp;
        d.historical = true;
        d.value = h.sample.value;
        d.value.type = dev.metrics[h.metric].type;
        d.withType = false;  // data: the birth gave it
        // The quality of each sample, since the host knows nothing of what came before it.
        d.properties = MetricDesc::Properties::QualityOnly;
        d.quality = h.sample.quality;
        data.metrics.append(d);
    }
    return Message{deviceTopic(model_.node, MessageType::DData, dev.id), encodePayload(data), 1,
                   false, int(data.metrics.size())};
}

// Only marks the metric: the next pass sends it, or a birth before that clears the mark. Indexes
// outside the model are ignored.
void Session::writeEnded(int device, int metric) {
    if (device >= 0 && device < forced_.size() && metric >= 0 && metric < forced_[device].size())
        forced_[device][metric] = true;
}

// Every refusal goes through here and is counted. The new Reaction holds no writes and no
// messages, so a refused command has no partial effect.
Reaction Session::refuse(const QString& why) {
    ++refused_;
    Reaction r;
    r.refused = why;
    return r;
}

Reaction Session::incoming(const QByteArray& topic, const QByteArray& payload, bool retained,
                           const Snapshot& s) {
    // STATE comes first because it is expected to be retained, which is refused for commands
    // below.
    if (!primaryHost_.isEmpty() && topic == stateTopic(primaryHost_)) return hostState(payload, s);
    QString device;
    const CommandTarget target = commandTarget(model_.node, topic, &device);
    if (target == CommandTarget::None) return Reaction();
    // A retained command would be executed again at every subscription.
    if (retained)
        return refuse(
            QStringLiteral("a retained command is not executed (it would be executed again at "
                           "every subscription)"));
    if (!born_)
        return refuse(
            QStringLiteral("the node has not published its birth (no primary host "
                           "online yet)"));
    if (target == CommandTarget::Node) return nodeCommand(payload, s);
    for (int d = 0; d < model_.devices.size(); ++d)
        if (model_.devices[d].id == device) return deviceCommand(d, payload);
    return refuse(QStringLiteral("no device \"%1\" on this node").arg(quotedText(device)));
}

// All or nothing: one metric other than Rebirth refuses the command, even when a valid Rebirth
// stands beside it.
Reaction Session::nodeCommand(const QByteArray& payload, const Snapshot& s) {
    QVector<CommandMetric> metrics;
    QString why;
    if (!decodeCommand(payload, &metrics, &why)) return refuse(why);
    // One past the last node alias: with 3 node metrics the aliases are 2 to 4 and this is 5. It
    // only chooses between two reasons for refusal, unknown alias or not writable.
    const quint64 lastNodeAlias = kFirstNodeAlias + quint64(model_.nodeMetrics.size());
    bool rebirth = false;
    for (const CommandMetric& c : metrics) {
        // Node Control/Rebirth has no alias: it is named.
        if (c.name != QLatin1String(kRebirthMetric)) {
            if (c.name.isEmpty() && (c.alias < kFirstNodeAlias || c.alias >= lastNodeAlias))
                return refuse(QStringLiteral("no node metric with alias %1").arg(c.alias));
            return refuse(QStringLiteral("node metric %1 is not writable").arg(namedAs(c)));
        }
        if (c.hasAlias)
            return refuse(QStringLiteral("%1 has no alias; the command gives alias %2")
                              .arg(QLatin1String(kRebirthMetric))
                              .arg(c.alias));
        MetricValue v;
        if (!valueAs(c, DataType::Boolean, &v, &why))
            return refuse(QStringLiteral("%1 %2").arg(QLatin1String(kRebirthMetric), why));
        // Rebirth with the value false is accepted and does nothing.
        rebirth = rebirth || v.b;
    }
    Reaction r;
    if (rebirth) r.publish = this->rebirth(s.timestamp, s, &r.note);
    return r;
}

// Gives births at once when the window since the last ones is over, else holds the request for
// pass. If the window were 5000 ms, with births at 100000 and a request at 102000, the request
// would wait for the first snapshot at 105000 or later.
QVector<Message> Session::rebirth(quint64 now, const Snapshot& s, QString* note) {
    // A clock set back counts as the window over.
    const quint64 since = now >= bornAt_ ? now - bornAt_ : kRebirthWindowMs;
    // While a request waits, a further one joins it even if the window has just ended, and pass
    // answers both.
    if (!rebirthWaits_ && since >= kRebirthWindowMs) {
        *note = QStringLiteral("rebirth asked by NCMD");
        rebirthRequests_ = 0;
        return births(s);
    }
    // Births within the window answer it: once it is over, for every request until then.
    if (rebirthWaits_) {
        // Counts only the requests that join a waiting one, and these give no note. Three requests
        // in one window make 2 merged here and 3 in the note that pass writes.
        ++rebirthsMerged_;
    } else {
        rebirthWaits_ = true;
        rebirthRequests_ = 0;
        *note = QStringLiteral(
                    "rebirth asked by NCMD %1 ms after the last births: the births go "
                    "out once %2 s have passed since them, for every request until then")
                    .arg(since)
                    .arg(kRebirthWindowMs / 1000);
    }
    ++rebirthRequests_;
    return {};
}

// Checks every metric before any write is handed on: a refusal at the third drops the writes
// gathered from the first two. The writes are returned for the caller to carry out, in the order
// of the command.
Reaction Session::deviceCommand(int d, const QByteArray& payload) {
    const DeviceDef& dev = model_.devices[d];
    QVector<CommandMetric> metrics;
    QString why;
    if (!decodeCommand(payload, &metrics, &why)) return refuse(dev.id + QStringLiteral(": ") + why);
    Reaction r;
    QSet<int> seen;
    for (const CommandMetric& c : metrics) {
        int m = -1;
        if (c.hasAlias) {
            const quint64 base = aliasBase_[d];
            // The range is checked before subtracting, as the aliases are unsigned. With base 5
            // and 4 metrics, alias 7 is metric 2, while 9 belongs to the next device and is
            // refused.
            if (c.alias >= base && c.alias < base + quint64(dev.metrics.size()))
                m = int(c.alias - base);
            if (m < 0)
                return refuse(QStringLiteral("%1: no metric with alias %2 on this device")
                                  .arg(dev.id)
                                  .arg(c.alias));
            // When both are given they must name the same metric, so a host working from an
            // outdated alias table cannot write to another one.
            if (!c.name.isEmpty() && c.name != dev.metrics[m].name)
                return refuse(QStringLiteral("%1: alias %2 is \"%3\", not \"%4\"")
                                  .arg(dev.id)
                                  .arg(c.alias)
                                  .arg(quotedText(dev.metrics[m].name), quotedText(c.name)));
        } else {
            // decodeCommand has made sure that a metric without an alias has a name.
            for (int k = 0; k < dev.metrics.size() && m < 0; ++k)
                if (dev.metrics[k].name == c.name) m = k;
            if (m < 0)
                return refuse(QStringLiteral("%1: no metric \"%2\" on this device")
                                  .arg(dev.id, quotedText(c.name)));
        }
        const MetricDef& def = dev.metrics[m];
        const QString name = quotedText(def.name);
        if (!def.writable)
            return refuse(
                QStringLiteral("%1: \"%2\" is not writable in the project").arg(dev.id, name));
        MetricValue value;
        QString why;
        if (!valueAs(c, def.type, &value, &why))
            return refuse(QStringLiteral("%1: \"%2\" %3").arg(dev.id, name, why));
        // Compared by index, so a metric given once by alias and once by name is caught too.
        if (seen.contains(m))
            return refuse(QStringLiteral("%1: \"%2\" is named more than once in one command")
                              .arg(dev.id, name));
        seen.insert(m);
        r.writes.append(CommandWrite{d, m, value});
    }
    return r;
}

// Follows the primary host: online gives the births this connection still lacks, offline ends the
// session. A STATE that is malformed, too far ahead or out of order changes nothing and leaves
// only a note.
Reaction Session::hostState(const QByteArray& payload, const Snapshot& s) {
    Reaction r;
    HostState st;
    QString why;
    if (!parseHostState(payload, &st, &why)) {
        r.note = QStringLiteral("STATE of %1 ignored: %2").arg(primaryHost_, why);
        return r;
    }
    // A timestamp far ahead would make every later genuine STATE "older": no births until a
    // restart.
    if (st.timestamp > s.timestamp + kStateClockToleranceMs) {
        r.note = QStringLiteral(
                     "STATE of %1 ignored: its timestamp %2 is %3 s ahead of this "
                     "machine's clock, more than the %4 s allowed (are both clocks "
                     "set?)")
                     .arg(primaryHost_)
                     .arg(st.timestamp)
                     .arg((st.timestamp - s.timestamp) / 1000)
                     .arg(kStateClockToleranceMs / 1000);
        return r;
    }
    // An equal timestamp is accepted, so the same retained STATE can be delivered again.
    if (haveState_ && st.timestamp < stateTimestamp_) {
        r.note = QStringLiteral("STATE of %1 ignored: older than the last one").arg(primaryHost_);
        return r;
    }
    haveState_ = true;
    stateTimestamp_ = st.timestamp;
    if (st.online) {
        hostOnline_ = true;
        // An online STATE repeated while the node is born publishes nothing.
        if (connected_ && !born_) {
            r.note = QStringLiteral("primary host %1 is online: births").arg(primaryHost_);
            r.publish = births(s);
        }
        return r;
    }
    const bool wasBorn = born_;
    hostOnline_ = false;
    if (wasBorn) {
        r.note = QStringLiteral("primary host %1 went offline: death, reconnecting to wait for it")
                     .arg(primaryHost_);
        // Published explicitly, because an MQTT broker discards the will on a normal disconnect.
        r.publish.append(death(s.timestamp));
        r.disconnect = true;
        // Cleared now, without waiting for disconnected(), so a pass in between gives no data
        // after the death.
        born_ = false;
        rebirthWaits_ = false;
        deviceBorn_.fill(false);
    }
    return r;
}

}  // namespace host::sparkplug
