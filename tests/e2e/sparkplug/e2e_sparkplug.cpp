// SPDX-License-Identifier: MIT
// The Sparkplug B bridge end to end: tessal-host polls tessal-plcsim and publishes to a mosquitto
// broker that the test starts on a loopback port of its own; mosquitto_sub records every message
// (topic, QoS, retain flag, payload bytes) and Eclipse Tahu's decoder reads each payload as a host
// application does. After every test, every message it saw is checked against Sparkplug B 3.0's
// rules, one by one (sparkplugViolations).
#include "gateway_e2e.h"
#include "tahu_decoder.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>

using namespace gateway_e2e;

namespace {

const char kGroup[] = "Plant";
const char kNode[] = "tessal";

QString topicOf(const char* type, const QString& device = QString()) {
    QString t = QStringLiteral("spBv1.0/%1/%2/%3").arg(kGroup, type, kNode);
    if (!device.isEmpty()) t += QLatin1Char('/') + device;
    return t;
}

struct SpMessage {
    QString topic;
    int qos = 0;
    bool retained = false;
    QJsonObject payload;  // as Tahu decoded it
    QJsonArray metrics() const { return payload.value("metrics").toArray(); }
    int seq() const { return payload.value("seq").toString("-1").toInt(); }
};

// Every message under spBv1.0/GROUP/#, in the order the broker delivered them.
class SparkplugStream {
public:
    SparkplugStream(int port, const QString& filter) : sub_(port, filter, {"-F", "%t %q %r %x"}) {}
    bool ready() const { return sub_.ready(); }

    // The messages so far (each new one decoded once). A copy (shared until either side
    // changes): a caller that loops over it may read further messages in the loop, which
    // appends to the stream's own list.
    QVector<SpMessage> messages() {
        const QStringList lines = sub_.lines();
        QVector<QPair<QString, QByteArray>> payloads;
        for (int k = seen_; k < lines.size(); ++k) {
            const QStringList f = lines[k].split(QLatin1Char(' '));
            SpMessage m;
            m.topic = f.value(0);
            m.qos = f.value(1).toInt();
            m.retained = f.value(2) == QLatin1String("1");
            messages_.append(m);
            payloads.append(qMakePair(m.topic, QByteArray::fromHex(f.value(3).toLatin1())));
        }
        if (!payloads.isEmpty()) {
            const QVector<QJsonObject> decoded = tahu_.decode(payloads);
            for (int k = 0; k < decoded.size(); ++k) messages_[seen_ + k].payload = decoded[k];
        }
        seen_ = lines.size();
        return messages_;
    }
    QVector<SpMessage> on(const QString& topic) {
        QVector<SpMessage> out;
        for (const SpMessage& m : messages())
            if (m.topic == topic) out.append(m);
        return out;
    }
    // Waits until `done` holds for the messages (polling every 100 ms, for at most `ms`).
    bool waitUntil(const std::function<bool(const QVector<SpMessage>&)>& done, int ms = 15000) {
        QElapsedTimer t;
        t.start();
        do {
            if (done(messages())) return true;
            QThread::msleep(100);
        } while (t.elapsed() < ms);
        return done(messages());
    }
    // Waits until `topic` has had `n` messages; returns the last of them.
    SpMessage waitFor(const QString& topic, int n = 1, int ms = 15000) {
        waitUntil([&](const QVector<SpMessage>&) { return on(topic).size() >= n; }, ms);
        const QVector<SpMessage> got = on(topic);
        return got.size() >= n ? got[n - 1] : SpMessage();
    }

private:
    Subscriber sub_;
    tahu::Stream tahu_;  // data messages read with the datatypes of the births before them
    QVector<SpMessage> messages_;
    int seen_ = 0;
};

// A metric of a decoded payload by name, or by alias (a decimal text).
QJsonObject metricNamed(const QJsonArray& metrics, const QString& name) {
    for (const QJsonValue& v : metrics)
        if (v.toObject().value("name").toString() == name) return v.toObject();
    return QJsonObject();
}
QJsonObject metricWithAlias(const QJsonArray& metrics, const QString& alias) {
    for (const QJsonValue& v : metrics)
        if (v.toObject().value("alias").toString() == alias) return v.toObject();
    return QJsonObject();
}

// What breaks Sparkplug B 3.0's rules in the node's messages of a stream (as the broker delivered
// them from the node's first birth on, decoded as a host reads them), one text per fault:
//   - topics spBv1.0/GROUP/TYPE/EDGE_NODE[/DEVICE]; nothing retained; NDEATH QoS 1, the rest 0;
//   - seq 0 in the NBIRTH, one more in every later message (255 followed by 0), none in NDEATH;
//   - a birth names every metric with its datatype; every metric but bdSeq has an alias, unique
//     across the node, except Node Control/Rebirth, which has none (a Boolean, false);
//   - data gives aliases of the births only: no name, no datatype; a device's data and death come
//     only while it is born; a DDEATH carries no metric;
//   - the Quality property is an Int32 of Sparkplug's set: 0 bad, 192 good, 500 stale;
//   - an NDEATH has one metric, bdSeq (Int64), that of the birth before it, and comes once: not
//     twice with one bdSeq without a birth between them.
QStringList sparkplugViolations(const QVector<SpMessage>& messages) {
    QStringList out;
    const QString rebirth = QStringLiteral("Node Control/Rebirth");
    int expected = -1;             // the next seq; -1 before an NBIRTH
    QString bdSeq;                 // of the current NBIRTH
    QMap<QString, QString> owner;  // alias of the births -> "" (the node) or its device
    QSet<QString> born;            // devices born
    QSet<QString> deaths;          // bdSeq of the NDEATHs since the last NBIRTH
    for (int k = 0; k < messages.size(); ++k) {
        const SpMessage& m = messages[k];
        const auto fail = [&](const QString& why) {
            out << QStringLiteral("message %1 on %2: %3").arg(k).arg(m.topic, why);
        };
        const QStringList parts = m.topic.split(QLatin1Char('/'));
        // What the host applications send (commands, STATE) is not the node's to check.
        if (parts.value(1) == "STATE" || parts.value(2).endsWith("CMD")) continue;
        if (parts.size() < 4 || parts.size() > 5 || parts[0] != "spBv1.0" || parts[1] != kGroup ||
            parts[3] != kNode) {
            fail("not a topic of the node");
            continue;
        }
        const QString type = parts[2];
        const QString device = parts.value(4);
        if (m.payload.contains("error")) {
            fail("Tahu cannot decode it: " + m.payload.value("error").toString());
            continue;
        }
        if (expected < 0 && type != "NBIRTH" && type != "NDEATH") continue;  // before the first
        if (m.retained) fail("retained");
        const QJsonArray metrics = m.metrics();
        if (type == "NDEATH") {
            const QJsonObject bd = metricNamed(metrics, "bdSeq");
            const QString value = bd.value("value").toString();
            if (m.qos != 1) fail(QStringLiteral("QoS %1").arg(m.qos));
            if (m.payload.contains("seq")) fail("a seq in NDEATH");
            if (metrics.size() != 1 || bd.value("type").toString() != "Int64")
                fail("not one metric bdSeq, Int64");
            if (deaths.contains(value)) fail("a second NDEATH with bdSeq " + value);
            if (!bdSeq.isEmpty() && value != bdSeq)
                fail(QStringLiteral("bdSeq %1 after the birth of bdSeq %2").arg(value, bdSeq));
            deaths.insert(value);
            expected = -1;
            bdSeq.clear();
            owner.clear();
            born.clear();
            continue;
        }
        if (m.qos != 0) fail(QStringLiteral("QoS %1").arg(m.qos));
        if (!m.payload.contains("seq")) fail("no seq");
        const bool nodeMessage = type.startsWith(QLatin1Char('N'));
        if (nodeMessage != device.isEmpty()) fail("a device where none belongs, or none");
        if (type == "NBIRTH") {
            if (m.seq() != 0) fail(QStringLiteral("NBIRTH with seq %1").arg(m.seq()));
            owner.clear();
            born.clear();
            deaths.clear();
            bdSeq = metricNamed(metrics, "bdSeq").value("value").toString();
            if (bdSeq.isEmpty()) fail("no bdSeq");
            const QJsonObject r = metricNamed(metrics, rebirth);
            if (r.isEmpty() || r.value("type").toString() != "Boolean" ||
                r.value("value") != QJsonValue(false))
                fail("no Node Control/Rebirth, Boolean, false");
            expected = 1;
        } else {
            if (m.seq() != expected)
                fail(QStringLiteral("seq %1 where %2 was due").arg(m.seq()).arg(expected));
            expected = (m.seq() + 1) % 256;
        }
        if (type == "DBIRTH") {
            for (auto it = owner.begin(); it != owner.end();)
                it = it.value() == device ? owner.erase(it) : std::next(it);
            born.insert(device);
        } else if (!nodeMessage && !born.contains(device)) {
            fail("the device is not born");
        }
        if (type == "DDEATH") {
            born.remove(device);
            if (!metrics.isEmpty()) fail("metrics in a DDEATH");
        }
        const bool birth = type.endsWith("BIRTH");
        for (const QJsonValue& v : metrics) {
            const QJsonObject x = v.toObject();
            const QString name = x.value("name").toString();
            const QString alias = x.value("alias").toString();
            if (birth) {
                if (name.isEmpty()) fail("a metric of a birth without a name");
                if (x.value("typeFromBirth").toBool() || x.value("type").toString().isEmpty())
                    fail(QStringLiteral("%1 without a datatype").arg(name));
                if (name == rebirth) {
                    if (!alias.isEmpty()) fail("Node Control/Rebirth with alias " + alias);
                } else if (name != "bdSeq") {
                    if (alias.isEmpty())
                        fail(QStringLiteral("%1 without an alias").arg(name));
                    else if (owner.contains(alias))
                        fail(QStringLiteral("alias %1 twice").arg(alias));
                    owner.insert(alias, device);
                }
            } else if (!name.isEmpty() || !owner.contains(alias) || owner.value(alias) != device) {
                fail(QStringLiteral("a metric not by an alias of its birth: %1")
                         .arg(QString::fromStdString(jsonText(x))));
            } else if (!x.value("typeFromBirth").toBool()) {
                fail(QStringLiteral("alias %1 with a datatype in data").arg(alias));
            }
            const QJsonObject q = x.value("properties").toObject().value("Quality").toObject();
            if (!x.value("properties").toObject().contains("Quality")) continue;
            const int code = q.value("value").toInt(-1);
            if (q.value("type").toString() != "Int32" || (code != 0 && code != 192 && code != 500))
                fail(QStringLiteral("Quality %1 of %2")
                         .arg(QString::fromStdString(jsonText(q)), alias));
        }
    }
    return out;
}

// Publishes a payload that Tahu encodes from `json`, QoS 0 as Sparkplug commands go.
bool publishTahu(int port, const QString& topic, const QByteArray& json, bool retain = false) {
    const QByteArray payload = tahu::encode(json);
    if (payload.isEmpty()) return false;
    QProcess p;
    QStringList args{"-h", "127.0.0.1", "-p", QString::number(port), "-q", "0", "-t", topic, "-s"};
    if (retain) args << "-r";
    p.start(QStringLiteral("mosquitto_pub"), args);
    if (!p.waitForStarted(5000)) return false;
    p.write(payload);
    p.closeWriteChannel();
    return p.waitForFinished(10000) && p.exitCode() == 0;
}

// mosquitto_pub -s: `payload` as `count` messages, QoS 0, one every `delayS` seconds.
bool publishRepeated(int port, const QString& topic, const QByteArray& payload, int count,
                     double delayS) {
    QProcess p;
    p.start(QStringLiteral("mosquitto_pub"),
            {"-h", "127.0.0.1", "-p", QString::number(port), "-q", "0", "-t", topic, "-s",
             "--repeat", QString::number(count), "--repeat-delay", QString::number(delayS)});
    if (!p.waitForStarted(5000)) return false;
    p.write(payload);
    p.closeWriteChannel();
    return p.waitForFinished(60000) && p.exitCode() == 0;
}

float floatOfWords(quint16 hi, quint16 lo) {
    const quint32 bits = (quint32(hi) << 16) | lo;
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Station s, word w reads s * 1000 + w until written.
QJsonArray variables() {
    const auto var = [](const char* label, int area, const char* address, int count,
                        const char* type) {
        QJsonObject o{{"label", label}, {"area", area}, {"address", address}, {"count", count}};
        if (type) o.insert("type", type);
        return o;
    };
    QJsonObject level = var("Tank/Level", 3, "20", 1, "int16");  // word 10: live 0..1000
    level.insert("scale", 0.1);
    level.insert("unit", "m");
    QJsonObject speed = var("Pump/Speed", 3, "40", 1, "int16");  // word 20: 1020
    speed.insert("writable", true);
    speed.insert("unit", "rpm");
    QJsonObject run = var("Pump/Run", 1, "0.0", 1, nullptr);
    run.insert("writable", true);
    QJsonObject name = var("Name", 3, "170", 2, "string");  // words 85, 86
    name.insert("writable", true);
    QJsonObject temp = var("Temp", 3, "20", 1, "int16");  // station 2, word 10: live
    temp.insert("station", 2);
    return QJsonArray{level,
                      speed,
                      var("Flow", 3, "60", 2, "float32"),    // words 30, 31
                      var("Total", 3, "80", 2, "uint32"),    // words 40, 41
                      var("Energy", 3, "100", 4, "int64"),   // words 50-53: 50, 51 count seconds
                      var("Big", 3, "120", 4, "uint64"),     // words 60-63
                      var("Ratio", 3, "140", 4, "float64"),  // words 70-73
                      var("Code", 3, "160", 1, "uint16"),    // word 80
                      var("Alarm", 3, "162", 2, "int32"),    // words 81, 82
                      var("Raw", 3, "166", 1, nullptr),      // word 83
                      var("Locked", 3, "180", 1, "int16"),   // word 90, read-only
                      run,
                      var("Door", 0, "0.0", 1, nullptr),  // live, toggles every 2 s
                      name,
                      temp};
}

class SparkplugTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TAHU();
        ASSERT_TRUE(broker.ready());
        sim.reset(new Sim({"--quiet", "--live", "--stations", "1,2", "--listen",
                           "tcp://127.0.0.1:0", "--write-log", ws.path("writes.log")}));
        ASSERT_TRUE(sim->ready());
        project = ws.project("project.json", variables(), QJsonObject{{"multiStation", 1}});
        stream.reset(new SparkplugStream(broker.port(), QStringLiteral("spBv1.0/#")));
        ASSERT_TRUE(stream->ready());
    }
    void TearDown() override {
        if (!stream) return;
        const QStringList faults = sparkplugViolations(stream->messages());
        EXPECT_TRUE(faults.isEmpty())
            << faults.size()
            << " faults, the first: " << faults.mid(0, 10).join('\n').toStdString();
    }
    QStringList hostArgs(const QStringList& extra = {}) const {
        return ws.hostArgs(project, sim->listenUrl()) +
               QStringList{"--silence-ms", "0",
                           "--mqtt",       QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
                           "--sparkplug",  QStringLiteral("%1/%2").arg(kGroup, kNode)} +
               extra;
    }
    QStringList writeLog() const {
        QFile f(ws.path("writes.log"));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // The alias of a device metric, from the last DBIRTH of `device`.
    QString aliasOf(const QString& device, const QString& name) {
        const QVector<SpMessage> births = stream->on(topicOf("DBIRTH", device));
        if (births.isEmpty()) return QString();
        return metricNamed(births.last().metrics(), name).value("alias").toString();
    }
    // The latest value of a device metric in DBIRTH/DDATA (by alias), or undefined.
    QJsonValue latest(const QString& device, const QString& name) {
        const QString alias = aliasOf(device, name);
        QJsonValue v = QJsonValue::Undefined;
        for (const SpMessage& m : stream->messages()) {
            if (m.topic != topicOf("DBIRTH", device) && m.topic != topicOf("DDATA", device))
                continue;
            const QJsonObject x = metricWithAlias(m.metrics(), alias);
            if (!x.isEmpty()) v = x.value("value");
        }
        return v;
    }

    Workspace ws;
    Broker broker{ws.path(".")};
    std::unique_ptr<Sim> sim;
    QString project;
    std::unique_ptr<SparkplugStream> stream;
};

TEST_F(SparkplugTest, BirthsDataAndDeathDecodeWithTheirDatatypesValuesAndSeq) {
    HostProcess host(hostArgs());
    const SpMessage nbirth = stream->waitFor(topicOf("NBIRTH"));
    ASSERT_FALSE(nbirth.topic.isEmpty()) << host.errors().toStdString();
    EXPECT_EQ(nbirth.seq(), 0);
    EXPECT_EQ(nbirth.qos, 0);
    const QJsonObject bd = metricNamed(nbirth.metrics(), "bdSeq");
    EXPECT_EQ(bd.value("type").toString(), "Int64");
    EXPECT_EQ(bd.value("value").toString(), "0");
    const QJsonObject rebirth = metricNamed(nbirth.metrics(), "Node Control/Rebirth");
    EXPECT_EQ(rebirth.value("type").toString(), "Boolean");
    EXPECT_EQ(rebirth.value("value").toBool(true), false);
    EXPECT_EQ(metricNamed(nbirth.metrics(), "Line/Frames Sent").value("type").toString(), "UInt64");

    const SpMessage b1 = stream->waitFor(topicOf("DBIRTH", "station-1"));
    const SpMessage b2 = stream->waitFor(topicOf("DBIRTH", "station-2"));
    ASSERT_FALSE(b1.topic.isEmpty() || b2.topic.isEmpty()) << host.errors().toStdString();
    const QJsonArray m1 = b1.metrics();
    EXPECT_EQ(m1.size(), 14);
    // Datatypes and the simulator's values (station 1, word w: 1000 + w).
    const struct {
        const char* name;
        const char* type;
        QJsonValue value;  // Undefined: live, checked apart
    } want[] = {{"Tank/Level", "Double", QJsonValue::Undefined},
                {"Pump/Speed", "Int16", 1020},
                {"Flow", "Float", double(floatOfWords(1030, 1031))},
                {"Total", "UInt32", QJsonValue::Undefined},
                {"Energy", "Int64", QJsonValue::Undefined},
                {"Big", "UInt64",
                 QString::number((quint64(1060) << 48) | (quint64(1061) << 32) |
                                 (quint64(1062) << 16) | 1063)},
                {"Code", "UInt16", 1080},
                {"Alarm", "Int32", (1081 << 16) | 1082},
                {"Raw", "UInt16", 1083},
                {"Locked", "Int16", 1090},
                {"Pump/Run", "Boolean", false},
                {"Door", "Boolean", QJsonValue::Undefined},
                {"Name", "String", QJsonValue::Undefined}};
    QSet<QString> aliases;
    for (const QJsonValue& v : nbirth.metrics())
        if (v.toObject().contains("alias")) aliases.insert(v.toObject().value("alias").toString());
    for (const auto& w : want) {
        const QJsonObject m = metricNamed(m1, w.name);
        SCOPED_TRACE(w.name);
        ASSERT_FALSE(m.isEmpty());
        EXPECT_EQ(m.value("type").toString(), w.type);
        if (!w.value.isUndefined()) {
            EXPECT_EQ(m.value("value"), w.value);
        }
        EXPECT_FALSE(aliases.contains(m.value("alias").toString())) << "alias used twice";
        aliases.insert(m.value("alias").toString());
        const QJsonObject props = m.value("properties").toObject();
        EXPECT_EQ(props.value("Quality").toObject().value("value").toInt(), 192);
    }
    // Tahu 1.0.3 reads a UInt32 from long_value only; the host sends it in int_value.
    const QJsonObject total = metricNamed(m1, "Total");
    EXPECT_EQ(total.value("valueField").toString(), "intValue");
    EXPECT_EQ(total.value("rawValue").toDouble(), double((quint32(1040) << 16) | 1041));
    const double level = metricNamed(m1, "Tank/Level").value("value").toDouble(-1);
    EXPECT_TRUE(level >= 0 && level <= 100) << level;
    EXPECT_EQ(metricNamed(m1, "Tank/Level").value("properties").toObject().value("engUnit"),
              QJsonObject({{"type", "String"}, {"value", "m"}}));
    const QJsonObject speedProps = metricNamed(m1, "Pump/Speed").value("properties").toObject();
    EXPECT_EQ(speedProps.value("writable").toObject().value("value"), QJsonValue(true));
    EXPECT_EQ(metricNamed(m1, "Locked").value("properties").toObject().value("writable"),
              QJsonObject({{"type", "Boolean"}, {"value", false}}));
    EXPECT_EQ(metricNamed(b2.metrics(), "Temp").value("type").toString(), "Int16");

    // Live values go out by exception, by alias, in seq order across a wrap (past 255).
    ASSERT_TRUE(
        stream->waitUntil([](const QVector<SpMessage>& all) { return all.size() > 300; }, 30000))
        << stream->messages().size() << " messages; " << host.errors().toStdString();
    const QString levelAlias = aliasOf("station-1", "Tank/Level");
    int expected = 0, wraps = 0, levelUpdates = 0;
    for (const SpMessage& m : stream->messages()) {
        if (m.topic == topicOf("NDEATH")) continue;
        ASSERT_EQ(m.seq(), expected) << m.topic.toStdString();
        if (m.seq() == 255) ++wraps;
        expected = (expected + 1) % 256;
        if (m.topic.contains("/DDATA/") || m.topic.contains("/NDATA/"))
            for (const QJsonValue& v : m.metrics()) {
                EXPECT_FALSE(v.toObject().contains("name")) << "data by alias only";
                if (v.toObject().value("alias").toString() == levelAlias &&
                    m.topic == topicOf("DDATA", "station-1"))
                    ++levelUpdates;
            }
        EXPECT_FALSE(m.retained);
        EXPECT_EQ(m.qos, 0) << m.topic.toStdString();
    }
    EXPECT_GE(wraps, 1);
    EXPECT_GT(levelUpdates, 10);

    // Nothing is retained: a late subscriber gets no birth.
    SparkplugStream late(broker.port(), QStringLiteral("spBv1.0/#"));
    QThread::msleep(300);
    for (const SpMessage& m : late.messages()) EXPECT_FALSE(m.retained) << m.topic.toStdString();

    // A deliberate stop publishes the death with the birth's bdSeq, QoS 1.
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    const SpMessage death = stream->waitFor(topicOf("NDEATH"));
    ASSERT_FALSE(death.topic.isEmpty());
    EXPECT_EQ(death.qos, 1);
    EXPECT_FALSE(death.payload.contains("seq"));
    EXPECT_EQ(metricNamed(death.metrics(), "bdSeq").value("value").toString(), "0");
}

TEST_F(SparkplugTest, TheBrokerPublishesTheWillOfAHostThatDiesWithItsBirthsBdSeq) {
    QProcess host;
    host.setStandardErrorFile(ws.path("host.err"));
    host.start(HOST_PATH, hostArgs());
    ASSERT_TRUE(host.waitForStarted(5000));
    const SpMessage nbirth = stream->waitFor(topicOf("NBIRTH"));
    ASSERT_FALSE(nbirth.topic.isEmpty());
    ASSERT_FALSE(stream->waitFor(topicOf("DBIRTH", "station-1")).topic.isEmpty());
    // No goodbye: the broker sends the NDEATH registered at CONNECT.
    host.kill();
    host.waitForFinished(5000);
    const SpMessage death = stream->waitFor(topicOf("NDEATH"));
    ASSERT_FALSE(death.topic.isEmpty());
    EXPECT_EQ(death.qos, 1);
    EXPECT_FALSE(death.retained);
    EXPECT_EQ(metricNamed(death.metrics(), "bdSeq").value("value").toString(),
              metricNamed(nbirth.metrics(), "bdSeq").value("value").toString());
}

TEST_F(SparkplugTest, DcmdWritesAWritableMetricOnceAndNeverAReadOnlyOne) {
    HostProcess host(hostArgs());
    ASSERT_FALSE(stream->waitFor(topicOf("DBIRTH", "station-1")).topic.isEmpty())
        << host.errors().toStdString();
    const QString speed = aliasOf("station-1", "Pump/Speed");
    // Read-only: refused, logged, counted, nothing reaches the simulator.
    ASSERT_TRUE(publishTahu(broker.port(), topicOf("DCMD", "station-1"),
                            R"({"metrics": [{"name": "Locked", "type": "Int16", "value": 5}]})"));
    EXPECT_TRUE(host.waitForError("\"Locked\" is not writable in the project", 10000))
        << host.errors().toStdString();
    // By alias, with the birth's datatype: written once, the outcome in the next DDATA.
    ASSERT_TRUE(publishTahu(
        broker.port(), topicOf("DCMD", "station-1"),
        QStringLiteral(R"({"metrics": [{"alias": "long:%1", "type": "Int16", "value": -1234}]})")
            .arg(speed)
            .toUtf8()));
    EXPECT_TRUE(stream->waitUntil([&](const QVector<SpMessage>&) {
        return latest("station-1", "Pump/Speed") == -1234;
    })) << host.errors().toStdString();
    // The counter of refused commands is a node metric.
    const QString refusedAlias =
        metricNamed(stream->on(topicOf("NBIRTH")).value(0).metrics(), "Sparkplug/Commands Refused")
            .value("alias")
            .toString();
    ASSERT_FALSE(refusedAlias.isEmpty());
    EXPECT_TRUE(stream->waitUntil(
        [&](const QVector<SpMessage>& all) {
            for (const SpMessage& m : all)
                if (m.topic == topicOf("NDATA") || m.topic == topicOf("NBIRTH"))
                    for (const QJsonValue& v : m.metrics())
                        if (v.toObject().value("value").toString() == "1" &&
                            v.toObject().value("alias").toString() == refusedAlias)
                            return true;
            return false;
        },
        15000));
    QThread::msleep(300);
    // Word 20 is holding register 40121: written once (function 6, station 1, value 64302).
    const QStringList log = writeLog();
    ASSERT_EQ(log.size(), 1) << log.join(" | ").toStdString();
    EXPECT_EQ(log[0], "1 6 40121 64302");
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

// A stream of refused commands (to a device the node lacks): one log line every 10 s, with the
// count of those it left out.
TEST_F(SparkplugTest, RepeatedRefusedCommandsGiveOneLogLineAnInterval) {
    HostProcess host(hostArgs());
    ASSERT_FALSE(stream->waitFor(topicOf("DBIRTH", "station-1")).topic.isEmpty())
        << host.errors().toStdString();
    constexpr int kCommands = 500;
    QList<QByteArray> commands;
    for (int i = 0; i < kCommands; ++i) commands << QByteArray("x");
    ASSERT_TRUE(publishAll(broker.port(), topicOf("DCMD", "station-9"), commands));
    const auto refusals = [&host] {
        return logLinesWith(host.errors(), "refused: no device \"station-9\"");
    };
    QElapsedTimer t;
    t.start();
    while (linesStoodFor(refusals()) < kCommands && t.elapsed() < 60000) QThread::msleep(100);
    const QStringList lines = refusals();
    EXPECT_EQ(linesStoodFor(lines), kCommands) << lines.join('\n').toStdString();
    EXPECT_GE(lines.size(), 2);
    EXPECT_LE(lines.size(), 2 + int(t.elapsed() / 10000)) << lines.join('\n').toStdString();
    EXPECT_EQ(host.stop(), 0);
}

// Sparkplug 3.0 knows bad (0), good (192) and stale (500) only: a float that is no number is
// null and bad.
TEST_F(SparkplugTest, AFloatThatIsNoNumberIsNullWithTheBadQuality) {
    QJsonObject flowHigh{{"label", "FlowHigh"}, {"area", 3}, {"address", "60"}, {"count", 1}};
    flowHigh.insert("writable", true);
    project = ws.project("float.json",
                         QJsonArray{QJsonObject{{"label", "Flow"},
                                                {"area", 3},
                                                {"address", "60"},
                                                {"count", 2},
                                                {"type", "float32"}},
                                    flowHigh},
                         QJsonObject{{"multiStation", 1}});
    HostProcess host(hostArgs());
    ASSERT_FALSE(stream->waitFor(topicOf("DBIRTH", "station-1")).topic.isEmpty())
        << host.errors().toStdString();
    const QString flow = aliasOf("station-1", "Flow");
    const QString high = aliasOf("station-1", "FlowHigh");
    ASSERT_FALSE(flow.isEmpty() || high.isEmpty());
    // The latest Flow of a DDATA that carried its Quality.
    const auto flowWithQuality = [&](int quality) {
        return stream->waitUntil(
            [&](const QVector<SpMessage>& all) {
                for (int i = all.size() - 1; i >= 0; --i) {
                    if (all[i].topic != topicOf("DDATA", "station-1")) continue;
                    const QJsonObject m = metricWithAlias(all[i].metrics(), flow);
                    const QJsonObject q =
                        m.value("properties").toObject().value("Quality").toObject();
                    if (q.isEmpty()) continue;
                    if (q.value("value").toInt() != quality) return false;
                    // No NaN nor infinity as a number: null while bad.
                    return (quality == 0) == !m.contains("valueField");
                }
                return false;
            },
            15000);
    };
    // 0x7FC0 and 0x7F80 in the high word (the low word holds 1031): NaN, quiet and signalling;
    // 0x449A: a number again.
    for (const int word : {32704, 32640}) {
        ASSERT_TRUE(publishTahu(broker.port(), topicOf("DCMD", "station-1"),
                                QStringLiteral(R"({"metrics": [{"alias": "long:%1", "type": )"
                                               R"("UInt16", "value": %2}]})")
                                    .arg(high)
                                    .arg(word)
                                    .toUtf8()));
        EXPECT_TRUE(flowWithQuality(0)) << word << host.errors().toStdString();
        ASSERT_TRUE(publishTahu(broker.port(), topicOf("DCMD", "station-1"),
                                QStringLiteral(R"({"metrics": [{"alias": "long:%1", "type": )"
                                               R"("UInt16", "value": 17562}]})")
                                    .arg(high)
                                    .toUtf8()));
        EXPECT_TRUE(flowWithQuality(192)) << host.errors().toStdString();
    }
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

TEST_F(SparkplugTest, RebirthStationLossAndBrokerRestart) {
    HostProcess host(hostArgs());
    ASSERT_FALSE(stream->waitFor(topicOf("DBIRTH", "station-2")).topic.isEmpty())
        << host.errors().toStdString();
    // NCMD rebirth: NBIRTH with seq 0 and the same bdSeq, and the DBIRTHs again.
    ASSERT_TRUE(publishTahu(
        broker.port(), topicOf("NCMD"),
        R"({"metrics": [{"name": "Node Control/Rebirth", "type": "Boolean", "value": true}]})"));
    const SpMessage again = stream->waitFor(topicOf("NBIRTH"), 2);
    ASSERT_FALSE(again.topic.isEmpty()) << host.errors().toStdString();
    EXPECT_EQ(again.seq(), 0);
    EXPECT_EQ(metricNamed(again.metrics(), "bdSeq").value("value").toString(), "0");
    EXPECT_FALSE(stream->waitFor(topicOf("DBIRTH", "station-2"), 2).topic.isEmpty());

    // Station 2 stops answering (the simulator comes back serving station 1 alone): DDEATH, and
    // a DBIRTH when it answers again.
    const QString url = sim->listenUrl();
    sim->stop();
    sim.reset(new Sim({"--quiet", "--live", "--stations", "1", "--listen", url}));
    ASSERT_TRUE(sim->ready());
    const SpMessage ddeath = stream->waitFor(topicOf("DDEATH", "station-2"));
    ASSERT_FALSE(ddeath.topic.isEmpty()) << host.errors().toStdString();
    EXPECT_GE(ddeath.seq(), 0);
    sim->stop();
    sim.reset(new Sim({"--quiet", "--live", "--stations", "1,2", "--listen", url}));
    ASSERT_TRUE(sim->ready());
    EXPECT_FALSE(stream->waitFor(topicOf("DBIRTH", "station-2"), 3).topic.isEmpty())
        << host.errors().toStdString();

    // The broker restarts: a new connection, the next bdSeq, births again.
    broker.stop();
    ASSERT_TRUE(broker.start());
    SparkplugStream after(broker.port(), QStringLiteral("spBv1.0/#"));
    const SpMessage reborn = after.waitFor(topicOf("NBIRTH"), 1, 40000);
    ASSERT_FALSE(reborn.topic.isEmpty()) << host.errors().toStdString();
    EXPECT_EQ(reborn.seq(), 0);
    EXPECT_EQ(metricNamed(reborn.metrics(), "bdSeq").value("value").toString(), "1");
    EXPECT_FALSE(after.waitFor(topicOf("DBIRTH", "station-1")).topic.isEmpty());
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    EXPECT_EQ(
        metricNamed(after.waitFor(topicOf("NDEATH")).metrics(), "bdSeq").value("value").toString(),
        "1");
}

// 1000 rebirth requests within a few seconds: births at most once per 5 s (each later request
// waits for the end of its window, and is answered with the others of it), every request
// answered, and the log tells of them per window, not once each.
TEST_F(SparkplugTest, RebirthRequestsAreAnsweredAtMostOnceEveryFiveSeconds) {
    HostProcess host(hostArgs());
    ASSERT_FALSE(stream->waitFor(topicOf("DBIRTH", "station-2")).topic.isEmpty())
        << host.errors().toStdString();
    const QByteArray ask = tahu::encode(
        R"({"metrics": [{"name": "Node Control/Rebirth", "type": "Boolean", "value": true}]})");
    QElapsedTimer flood;
    flood.start();
    ASSERT_TRUE(publishRepeated(broker.port(), topicOf("NCMD"), ask, 1000, 0.004));
    // Every request is answered: at once (a line each) or with those of its window (a line each).
    int answered = 0, rebirths = 0;
    const auto count = [&]() {
        const QStringList lines = host.errors().split('\n');
        rebirths = lines.filter(QRegularExpression("rebirth asked by NCMD$")).size();
        answered = rebirths;
        const QRegularExpression window("births again for (\\d+) rebirth request");
        for (const QString& line : lines) {
            const QRegularExpressionMatch m = window.match(line);
            if (m.hasMatch()) answered += m.captured(1).toInt(), ++rebirths;
        }
        return answered >= 1000;
    };
    QElapsedTimer t;
    t.start();
    while (!count() && t.elapsed() < 60000) QThread::msleep(100);
    ASSERT_EQ(answered, 1000) << host.errors().toStdString();
    // Each rebirth at least 5 s after the births before it (the connection's among them).
    const qint64 spanMs = flood.elapsed();
    EXPECT_GE(rebirths, 1);
    EXPECT_LE(rebirths, spanMs / 5000 + 1) << "in " << spanMs << " ms";
    EXPECT_TRUE(stream->waitUntil([&](const QVector<SpMessage>&) {
        return stream->on(topicOf("NBIRTH")).size() == 1 + rebirths;
    })) << stream->on(topicOf("NBIRTH")).size()
        << " NBIRTHs for " << rebirths << " rebirths";
    EXPECT_LE(host.errors().split('\n').filter("rebirth").size(), 3 * rebirths + 2)
        << host.errors().toStdString();
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

// A DCMD published retained is refused, whether the node is connected (MQTT 5: the subscription
// keeps the retain flag as published) or takes it with its subscription when it starts again.
TEST_F(SparkplugTest, ARetainedCommandIsNeverExecuted) {
    const QByteArray speed =
        R"({"metrics": [{"name": "Pump/Speed", "type": "Int16", "value": %1}]})";
    {
        HostProcess host(hostArgs());
        ASSERT_FALSE(stream->waitFor(topicOf("DBIRTH", "station-1")).topic.isEmpty())
            << host.errors().toStdString();
        ASSERT_TRUE(publishTahu(broker.port(), topicOf("DCMD", "station-1"),
                                QString::fromLatin1(speed).arg(777).toUtf8(), true));
        EXPECT_TRUE(host.waitForError("a retained command is not executed", 10000))
            << host.errors().toStdString();
        // The same command not retained: executed.
        ASSERT_TRUE(publishTahu(broker.port(), topicOf("DCMD", "station-1"),
                                QString::fromLatin1(speed).arg(778).toUtf8()));
        EXPECT_TRUE(stream->waitUntil([&](const QVector<SpMessage>&) {
            return latest("station-1", "Pump/Speed") == 778;
        })) << host.errors().toStdString();
        EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    }
    HostProcess again(hostArgs());
    EXPECT_TRUE(again.waitForError("a retained command is not executed", 15000))
        << again.errors().toStdString();
    EXPECT_EQ(again.stop(), 0) << again.errors().toStdString();
    EXPECT_EQ(writeLog(), QStringList{"1 6 40121 778"});
}

// Refused commands whose names, device ids and values hold line breaks, escape sequences and
// thousands of characters reach the log escaped and cut short: no line is forged, none drives the
// terminal, none is long; nor does a written value's text. (Refusals in a row give one line, the
// last of them with the count of the others: the first and the last are seen here.)
TEST_F(SparkplugTest, WhatCommandsCarryReachesTheLogQuotedAndShort) {
    HostProcess host(hostArgs());
    ASSERT_FALSE(stream->waitFor(topicOf("DBIRTH", "station-1")).topic.isEmpty())
        << host.errors().toStdString();
    const QString forged = QStringLiteral(
                               "Pump/Speed\n2027-01-05T10:00:00 sparkplug: DCMD "
                               "Pump/Speed = 1 confirmed by the PLC\x1b]0;x\x07\x1b[2J") +
                           QString(3000, QLatin1Char('x'));
    const auto command = [](const QString& name, const char* type, const QJsonValue& value) {
        const QJsonObject m{{"name", name}, {"type", type}, {"value", value}};
        return QJsonDocument(QJsonObject{{"metrics", QJsonArray{m}}}).toJson();
    };
    ASSERT_TRUE(
        publishTahu(broker.port(), topicOf("DCMD", "station-1"), command(forged, "Int16", 5)));
    ASSERT_TRUE(publish(broker.port(), topicOf("DCMD", "station-1"), forged.toUtf8()));
    ASSERT_TRUE(publishTahu(
        broker.port(), topicOf("DCMD", QString::fromUtf8("station-\u202e") + QString(3000, 'y')),
        command("Pump/Speed", "Int16", 5)));
    ASSERT_TRUE(publishTahu(broker.port(), topicOf("DCMD", "station-1"),
                            command("Name", "String", QStringLiteral("A\x1b\nB"))));
    EXPECT_TRUE(host.waitForError("confirmed by the PLC", 15000)) << host.errors().toStdString();
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    const QStringList lines = host.errors().split('\n');
    const QStringList refused = lines.filter("refused");
    ASSERT_EQ(refused.size(), 2) << host.errors().toStdString();
    EXPECT_TRUE(refused[0].contains("no metric \"Pump/Speed\\x0a2027-01-05"))
        << refused[0].toStdString();
    EXPECT_TRUE(refused[1].contains("no device \"station-\\u202eyyy") &&
                refused[1].contains("1 more like it"))
        << refused[1].toStdString();
    EXPECT_EQ(lines.filter("A\\x1b\\x0aB").size(), 2) << "queued and confirmed";
    for (const QString& line : lines) {
        EXPECT_LE(line.size(), 400) << line.toStdString();
        EXPECT_FALSE(line.startsWith("2027-01-05")) << "a forged line";
        for (const QChar c : line) {
            const QChar::Category k = c.category();
            EXPECT_FALSE(k == QChar::Other_Control || k == QChar::Other_Format ||
                         k == QChar::Separator_Line || k == QChar::Separator_Paragraph)
                << "U+" << std::hex << c.unicode() << " in " << line.toStdString();
        }
    }
}

TEST_F(SparkplugTest, BirthsWaitForThePrimaryHostAndItsOfflineEndsTheSession) {
    ASSERT_TRUE(publish(broker.port(), "spBv1.0/STATE/scada",
                        R"({"online": false, "timestamp": 1000})", true));
    HostProcess host(hostArgs({"--sparkplug-primary", "scada"}));
    QThread::msleep(1500);
    EXPECT_TRUE(stream->on(topicOf("NBIRTH")).isEmpty()) << "born without the primary host";
    ASSERT_TRUE(publish(broker.port(), "spBv1.0/STATE/scada",
                        R"({"online": true, "timestamp": 2000})", true));
    const SpMessage nbirth = stream->waitFor(topicOf("NBIRTH"));
    ASSERT_FALSE(nbirth.topic.isEmpty()) << host.errors().toStdString();
    EXPECT_EQ(metricNamed(nbirth.metrics(), "bdSeq").value("value").toString(), "0");
    // An older offline is ignored, and so is one from the future (a day ahead of the clock: it
    // would make every genuine STATE after it older); a newer one ends the session with a death.
    ASSERT_TRUE(publish(broker.port(), "spBv1.0/STATE/scada",
                        R"({"online": false, "timestamp": 1500})", true));
    const QByteArray tomorrow = QByteArray::number(QDateTime::currentMSecsSinceEpoch() + 86400000);
    ASSERT_TRUE(publish(broker.port(), "spBv1.0/STATE/scada",
                        R"({"online": false, "timestamp": )" + tomorrow + "}", true));
    EXPECT_TRUE(host.waitForError("s ahead of this machine's clock", 10000))
        << host.errors().toStdString();
    QThread::msleep(500);
    EXPECT_TRUE(stream->on(topicOf("NDEATH")).isEmpty());
    ASSERT_TRUE(publish(broker.port(), "spBv1.0/STATE/scada",
                        R"({"online": false, "timestamp": 3000})", true));
    const SpMessage death = stream->waitFor(topicOf("NDEATH"));
    ASSERT_FALSE(death.topic.isEmpty()) << host.errors().toStdString();
    EXPECT_EQ(metricNamed(death.metrics(), "bdSeq").value("value").toString(), "0");
    // Back online: born again on a new connection.
    ASSERT_TRUE(publish(broker.port(), "spBv1.0/STATE/scada",
                        R"({"online": true, "timestamp": 4000})", true));
    const SpMessage reborn = stream->waitFor(topicOf("NBIRTH"), 2);
    ASSERT_FALSE(reborn.topic.isEmpty()) << host.errors().toStdString();
    EXPECT_EQ(metricNamed(reborn.metrics(), "bdSeq").value("value").toString(), "1");
    int deaths0 = 0;
    for (const SpMessage& m : stream->on(topicOf("NDEATH")))
        if (metricNamed(m.metrics(), "bdSeq").value("value").toString() == "0") ++deaths0;
    EXPECT_EQ(deaths0, 1) << "once per session: not sent again on the next connection";
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

}  // namespace

namespace {

// Options and projects that cannot make a Sparkplug edge node: refused at the start, with the
// reason, before anything is published.
TEST(SparkplugCommandLine, RefusesWhatCannotBeASparkplugNode) {
    Workspace ws;
    Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());
    const QString project = ws.project(
        "p.json",
        QJsonArray{QJsonObject{{"label", "A"}, {"area", 3}, {"address", "0"}, {"count", 1}}});
    const QString clash = ws.project(
        "clash.json",
        QJsonArray{QJsonObject{{"label", "A"}, {"area", 3}, {"address", "0"}, {"count", 2}},
                   QJsonObject{{"label", "A/1"}, {"area", 3}, {"address", "10"}, {"count", 1}}});
    const QString broker = QStringLiteral("mqtt://127.0.0.1:%1").arg(freePort());
    const struct {
        QString project;
        QStringList args;
        const char* message;
    } cases[] = {
        {project, {"--mqtt", broker, "--sparkplug", "Plant"}, "\"Plant\" is not GROUP/EDGE_NODE"},
        {project, {"--mqtt", broker, "--sparkplug", "Plant/a/b"}, "contains '/'"},
        {project, {"--mqtt", broker, "--sparkplug", "Pl#nt/a"}, "contains '#'"},
        {project, {"--sparkplug", "Plant/a"}, "--sparkplug needs --mqtt"},
        {project, {"--mqtt", broker + "/site", "--sparkplug", "Plant/a"}, "give the broker alone"},
        {project, {"--mqtt", broker, "--sparkplug-primary", "scada"}, "needs --sparkplug"},
        {project,
         {"--mqtt", broker, "--sparkplug", "Plant/a", "--sparkplug-primary", "sc+da"},
         "contains '+'"},
        {project,
         {"--mqtt", broker, "--sparkplug", "Plant/a", "--mqtt-interval-s", "5"},
         "no use with --sparkplug"},
        {clash, {"--mqtt", broker, "--sparkplug", "Plant/a"}, "two metrics \"A/1\" on station-1"},
    };
    for (const auto& c : cases) {
        const RunResult r =
            ws.runHost(c.project, sim.device(), c.args + QStringList{"--passes", "1"}, 20000);
        EXPECT_NE(r.exitCode, 0) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message)))
            << c.message << " <- " << r.err.toStdString();
    }
}

}  // namespace
