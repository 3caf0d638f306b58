// SPDX-License-Identifier: MIT
// The Sparkplug B session of tessal-host as an edge node, apart from the MQTT client: which
// messages go out when the connection comes up, after every polling pass and when a message comes
// in. The bridge (sparkplug_bridge.h) feeds it and publishes what it returns.
//
//   - Each connection has its bdSeq (0, then one more per connection, 255 followed by 0): the
//     NDEATH registered as the will carries it, and so does every NBIRTH on that connection.
//   - The NBIRTH (seq 0) names the node's metrics: bdSeq, "Node Control/Rebirth" (without an
//     alias, as Sparkplug 3.0 has it) and the line statistics; a DBIRTH per device (one per
//     station) names its metrics with their datatype, value (or is_null), unit, writability and
//     quality, each with an alias that is unique across the node. Every later message gives
//     aliases only, and no datatype (the birth gave it).
//   - After every pass, the metrics that changed (value or quality) go out as one NDATA and one
//     DDATA per device; a metric whose write has ended goes out in the next DDATA whatever it
//     holds, so that a host sees the outcome.
//   - A device whose station stops answering gets a DDEATH, and a new DBIRTH when it answers again.
//   - seq: every message but NDEATH takes the next one, 0 to 255 and again.
//   - An NCMD with "Node Control/Rebirth" = true makes the node born again (NBIRTH with the same
//     bdSeq and DBIRTHs); a reconnection does too, with the next bdSeq. At most one rebirth per
//     kRebirthWindowMs: a request within that time of the last births is answered once it is
//     over (at the first pass after it), with every request until then (their count logged).
//   - With a primary host the births wait for its STATE online (the 3.0 JSON form, retained);
//     when it goes offline the node publishes its NDEATH and disconnects, then connects again and
//     waits. A STATE older than the last one is ignored, and so is one whose timestamp is more
//     than kStateClockToleranceMs ahead of this node's clock (it would make every later genuine
//     STATE "older").
//   - DCMD (and NCMD) metrics are checked against the births: the metric must exist (by alias or
//     name, both agreeing when both are given), be writable, be named once, and come with the
//     datatype of its birth or none; anything else refuses the whole command. What passes is
//     handed back as writes for the one write admission of tessal-host. A retained command is
//     refused (it would be executed again at every subscription).
//   - Every text from outside (a metric's name, a device id from a topic) in a refusal is quoted
//     as engine/outside_text.h has it: escaped and cut short.
//   - Changes made while the node was not born (kept by the store, store/store_and_forward.h)
//     go out once the node is born again, as DDATA of the device, each metric with is_historical,
//     its own timestamp and its quality, as Sparkplug B has late data sent; only for a device
//     that is born, and at QoS 1, so that each leaves the store only once the broker has it.
// QoS and retain as Sparkplug 3.0 has them: NDEATH QoS 1, everything else QoS 0 (but the
// historical DDATA above), none retained; the subscriptions are QoS 1.
#pragma once

#include "sparkplug/sparkplug_payload.h"
#include "sparkplug/sparkplug_topics.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

namespace host::sparkplug {

struct MetricDef {
    QString name;
    DataType type = DataType::Unknown;
    QString unit;
    bool writable = false;
};

struct DeviceDef {
    QString id;  // "station-7"
    QVector<MetricDef> metrics;
};

struct NodeModel {
    EdgeNode node;
    QVector<MetricDef> nodeMetrics;  // beside bdSeq and Node Control/Rebirth: read-only
    QVector<DeviceDef> devices;
};

struct Sample {
    MetricValue value;  // its type is the metric's; null when not known
    QualityCode quality = QualityCode::Bad;
    bool operator==(const Sample& o) const { return quality == o.quality && value == o.value; }
    bool operator!=(const Sample& o) const { return !(*this == o); }
};

// What the host knows after a pass.
struct Snapshot {
    quint64 timestamp = 0;             // ms since 1970 UTC
    QVector<Sample> node;              // per node metric
    QVector<QVector<Sample>> devices;  // per device, per metric
    QVector<bool> alive;               // per device: its station answers
};

struct Message {
    QByteArray topic;
    QByteArray payload;
    int qos = 0;
    bool retain = false;
    int metrics = 0;  // metrics in the payload
};

// A change of a device metric made while the node was not born.
struct HistoricalSample {
    int metric = -1;
    quint64 timestamp = 0;  // when it changed, ms since 1970 UTC
    Sample sample;
};

// A metric value that a command asks for.
struct CommandWrite {
    int device = -1;
    int metric = -1;
    MetricValue value;
};

// What an incoming message leads to.
struct Reaction {
    QVector<Message> publish;
    bool disconnect = false;  // after publishing: the primary host went offline
    QVector<CommandWrite> writes;
    QString refused;  // a refused command: why (nothing of it is written)
    QString note;     // something to log
};

constexpr const char* kRebirthMetric = "Node Control/Rebirth";
// The least time between two rebirths asked for by NCMD (births of any cause count).
constexpr quint64 kRebirthWindowMs = 5000;
// How far a primary host's STATE timestamp may be ahead of this node's clock.
constexpr quint64 kStateClockToleranceMs = 60000;
// The most characters of a refusal's reason in a log line (its outside texts are cut shorter).
constexpr int kRefusalChars = 240;

// The log line of a command on `topic` that was refused for `why`: both quoted (control and format
// characters escaped, each cut short), so that no command can forge a line or drive a terminal.
QString refusedCommandLine(const QByteArray& topic, const QString& why);

class Session {
public:
    explicit Session(NodeModel model, QString primaryHost = QString());
    const NodeModel& model() const { return model_; }
    const QString& primaryHost() const { return primaryHost_; }

    // The NDEATH to register as the will of the connection about to be made (`now`: ms since
    // 1970 UTC): it takes the next bdSeq (0 for the first connection).
    Message nextWill(quint64 now);
    // The NDEATH of the current connection, published before a deliberate disconnect.
    Message death(quint64 now) const;
    quint64 bdSeq() const { return bdSeq_.current(); }
    // Topic filters to subscribe to, QoS 1.
    QVector<QByteArray> subscriptions() const;

    // The connection is up: the births, unless a primary host is awaited.
    QVector<Message> connected(const Snapshot& s);
    void disconnected();
    bool born() const { return born_; }

    // After a polling pass: the data that changed, or the births of a rebirth that waited.
    QVector<Message> pass(const Snapshot& s);
    // What the session has to say since the last call (to be logged): a rebirth that waited.
    QStringList takeNotes();
    // A message on one of the subscriptions.
    Reaction incoming(const QByteArray& topic, const QByteArray& payload, bool retained,
                      const Snapshot& s);
    // The write of a metric has ended: it goes out in the next data message.
    void writeEnded(int device, int metric);
    // Whether the device is born (its DBIRTH went out on this session and no DDEATH since).
    bool deviceBorn(int device) const {
        return device >= 0 && device < deviceBorn_.size() && deviceBorn_[device];
    }
    // The DDATA of changes of `device` made while the node was not born, in their order (no
    // metric twice with one timestamp), at QoS 1; takes a seq. The device must be born.
    Message historical(int device, const QVector<HistoricalSample>& samples, quint64 now);

    quint64 refusedCommands() const { return refused_; }
    // Rebirth requests answered by births asked for before them (at most one rebirth per window).
    quint64 rebirthsMerged() const { return rebirthsMerged_; }
    // The alias of a device metric (node metrics come first).
    quint64 alias(int device, int metric) const { return aliasBase_[device] + quint64(metric); }

private:
    QVector<Message> births(const Snapshot& s);
    // A rebirth asked for at `now`: the births, or none while it waits for the window's end.
    QVector<Message> rebirth(quint64 now, const Snapshot& s, QString* note);
    Message nodeBirth(const Snapshot& s);
    Message deviceBirth(int d, const Snapshot& s);
    Message deviceDeath(int d, quint64 timestamp);
    Reaction nodeCommand(const QByteArray& payload, const Snapshot& s);
    Reaction deviceCommand(int device, const QByteArray& payload);
    Reaction hostState(const QByteArray& payload, const Snapshot& s);
    Reaction refuse(const QString& why);

    NodeModel model_;
    QString primaryHost_;
    SeqCounter seq_;
    BdSeq bdSeq_;
    bool firstWill_ = true;
    bool connected_ = false;
    bool hostOnline_ = false;
    bool haveState_ = false;
    quint64 stateTimestamp_ = 0;
    bool born_ = false;
    quint64 bornAt_ = 0;           // when the last NBIRTH went out (the snapshot's time)
    bool rebirthWaits_ = false;    // a rebirth asked within the window waits for its end
    quint64 rebirthRequests_ = 0;  // requests it answers
    quint64 rebirthsMerged_ = 0;
    QStringList notes_;
    QVector<bool> deviceBorn_;
    QVector<Sample> sentNode_;
    QVector<QVector<Sample>> sentDevices_;
    QVector<QVector<bool>> forced_;  // per device metric: goes out in the next DDATA
    QVector<quint64> aliasBase_;     // per device: alias of its first metric
    quint64 refused_ = 0;
};

}  // namespace host::sparkplug
