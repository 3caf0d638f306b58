// SPDX-License-Identifier: MIT
// The MQTT bridge end to end: tessal-host polls tessal-plcsim and talks to a mosquitto broker the
// test starts on a loopback port of its own; mosquitto_sub and mosquitto_pub play the consumers.
#include "gateway_e2e.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>

using namespace gateway_e2e;

namespace {

const char kPrefix[] = "site/line1";

QJsonArray variables() {
    return QJsonArray{
        // Word 20 (holding register 40121 when written).
        QJsonObject{{"label", "Flow"},
                    {"area", 3},
                    {"address", "40"},
                    {"count", 2},
                    {"type", "float32"},
                    {"unit", "m3/h"},
                    {"writable", true}},
        // Word 5 reads 1005: 100.5 with the scale.
        QJsonObject{{"label", "Level"},
                    {"area", 3},
                    {"address", "10"},
                    {"count", 1},
                    {"type", "int16"},
                    {"scale", 0.1}},
        QJsonObject{
            {"label", "Run"}, {"area", 1}, {"address", "0.0"}, {"count", 1}, {"writable", true}},
        QJsonObject{
            {"label", "Locked"}, {"area", 3}, {"address", "60"}, {"count", 1}, {"type", "int16"}},
        QJsonObject{
            {"label", "Door"}, {"area", 0}, {"address", "0.0"}, {"count", 1}, {"writable", true}},
    };
}

class MqttBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.ready());
        ASSERT_TRUE(sim.ready());
        project = ws.project("project.json", variables());
    }
    QString topic(const QString& label) const {
        return QStringLiteral("%1/%2").arg(kPrefix, label);
    }
    QStringList hostArgs(const QStringList& extra = {}) const {
        return ws.hostArgs(project, sim.device()) +
               QStringList{
                   "--silence-ms", "0", "--mqtt",
                   QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(broker.port()).arg(kPrefix)} +
               extra;
    }
    // The simulator's write log: one line per executed write.
    QStringList writeLog() const {
        QFile f(ws.path("writes.log"));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // Publishes `payload` to LABEL/set and returns the /result line that follows.
    QString setAndResult(Subscriber& sub, const QString& label, const QByteArray& payload,
                         bool retain = false) {
        const int before = sub.linesFor(topic(label) + "/result ").size();
        EXPECT_TRUE(publish(broker.port(), topic(label) + "/set", payload, retain));
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            const QStringList results = sub.linesFor(topic(label) + "/result ");
            if (results.size() > before) return results.last();
            QThread::msleep(20);
        }
        return QString();
    }

    Workspace ws;
    Broker broker{ws.path(".")};
    Sim sim{{"--quiet", "--write-log", ws.path("writes.log")}};
    QString project;
};

}  // namespace

TEST_F(MqttBridgeTest, ValuesArePublishedRetainedWithQualityAndTheStatusFollowsTheHost) {
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    HostProcess host(hostArgs());

    EXPECT_FALSE(sub.waitFor(topic("status "), "online").isEmpty()) << host.errors().toStdString();
    const QJsonObject level = payloadObject(sub.waitFor(topic("Level ")));
    EXPECT_EQ(level["value"].toDouble(), 100.5);
    EXPECT_EQ(level["quality"].toString(), "good");
    const QDateTime ts = QDateTime::fromString(level["ts"].toString(), Qt::ISODateWithMs);
    EXPECT_TRUE(ts.isValid() && ts.timeSpec() == Qt::UTC) << level["ts"].toString().toStdString();
    EXPECT_LT(std::llabs(ts.msecsTo(QDateTime::currentDateTimeUtc())), 10000);
    const QJsonObject flow = payloadObject(sub.waitFor(topic("Flow ")));
    EXPECT_EQ(flow["unit"].toString(), "m3/h");
    // Words 20, 21 read 1020, 1021: the float32 0x03FC03FD.
    const quint32 bits = 0x03FC03FD;
    float expected = 0;
    std::memcpy(&expected, &bits, sizeof expected);
    EXPECT_FLOAT_EQ(float(flow["value"].toDouble()), expected);
    EXPECT_EQ(payloadObject(sub.waitFor(topic("Run "))).value("value"), QJsonValue(0));
    EXPECT_FALSE(sub.waitFor(topic("status/stats "), "framesSent").isEmpty());

    // Values do not change: each is published once (no interval within the test's time).
    QThread::msleep(500);
    EXPECT_EQ(sub.linesFor(topic("Level ")).size(), 1);

    // A consumer that comes later gets the retained values at once.
    Subscriber late(broker.port(), topic("Level"));
    EXPECT_TRUE(late.waitFor(topic("Level "), "100.5").contains("\"quality\":\"good\""));

    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    EXPECT_FALSE(sub.waitFor(topic("status "), "offline").isEmpty());
    Subscriber after(broker.port(), topic("status"));
    EXPECT_FALSE(after.waitFor(topic("status "), "offline").isEmpty());  // retained
}

TEST_F(MqttBridgeTest, SetWritesWritableVariablesOnceAndRefusesEverythingElseWithItsReason) {
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    // A retained /set, left on the broker, would come again at every subscription: refused.
    ASSERT_TRUE(publish(broker.port(), topic("Run") + "/set", "1", true));
    HostProcess host(hostArgs());
    ASSERT_FALSE(sub.waitFor(topic("Flow ")).isEmpty()) << host.errors().toStdString();
    const QJsonObject retained = payloadObject(sub.waitFor(topic("Run/result "), "refused"));
    EXPECT_TRUE(retained["reason"].toString().contains("a retained /set message is not executed"))
        << retained["reason"].toString().toStdString();
    ASSERT_TRUE(
        publish(broker.port(), topic("Run") + "/set", "", true));  // the retained message goes

    const QString ok = setAndResult(sub, "Flow", "1234.5");
    EXPECT_EQ(payloadObject(ok)["outcome"].toString(), "confirmed") << ok.toStdString();
    EXPECT_EQ(payloadObject(sub.waitFor(topic("Flow "), "1234.5"))["quality"].toString(), "good");
    const QString run = setAndResult(sub, "Run", "true");
    EXPECT_EQ(payloadObject(run)["outcome"].toString(), "confirmed") << run.toStdString();

    struct Refusal {
        const char* label;
        QByteArray payload;
        const char* reason;
    };
    const Refusal refusals[] = {
        {"Locked", "5", "\"Locked\" is not writable in the project"},
        {"Door", "1", "area 0 (discrete inputs), which cannot be written"},
        {"Nothing", "1", "no variable \"Nothing\" in the project"},
        {"Flow", "1e39", "does not fit float32"},
        {"Flow", "{\"value\":1}", "is not a number"},
    };
    for (const Refusal& r : refusals) {
        const QJsonObject result = payloadObject(setAndResult(sub, r.label, r.payload));
        EXPECT_EQ(result["outcome"].toString(), "refused") << r.label;
        EXPECT_TRUE(result["reason"].toString().contains(r.reason))
            << r.label << ": " << result["reason"].toString().toStdString();
    }
    EXPECT_EQ(host.stop(), 0);
    EXPECT_TRUE(host.errors().contains("mqtt: write Locked = 5 refused"))
        << host.errors().toStdString();

    // Exactly the two accepted writes reached the PLC, each once: float32 1234.5 into holding
    // registers 40121-40122, coil 1 on.
    EXPECT_EQ(writeLog(), (QStringList{"1 16 40121 17562 20480", "1 5 1 1"}));
}

TEST_F(MqttBridgeTest, ASetTooBigForOneRecordFrameIsRefusedAndNothingIsSent) {
    // Record frames carry at most 116 words; with maxBlockLength 120 a write of 120 words would
    // need a longer one.
    const QString records = ws.project("records.json",
                                       QJsonArray{
                                           QJsonObject{{"label", "Table"},
                                                       {"area", 3},
                                                       {"address", "0"},
                                                       {"count", 120},
                                                       {"writable", true}},
                                       },
                                       QJsonObject{{"frameVariant", 1}, {"maxBlockLength", 120}});
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    QStringList args = hostArgs();
    args[args.indexOf("--project") + 1] = records;
    HostProcess host(args);
    ASSERT_FALSE(sub.waitFor(topic("Table ")).isEmpty()) << host.errors().toStdString();
    QStringList values;
    for (int i = 0; i < 120; ++i) values << QString::number(i);
    const QJsonObject result = payloadObject(setAndResult(sub, "Table", values.join(',').toUtf8()));
    EXPECT_EQ(result["outcome"].toString(), "refused");
    EXPECT_TRUE(
        result["reason"].toString().startsWith("a record frame carries at most 233 value bytes"))
        << result["reason"].toString().toStdString();
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    EXPECT_TRUE(writeLog().isEmpty()) << writeLog().join('\n').toStdString();
}

TEST_F(MqttBridgeTest, WritesOffRefusesEverySet) {
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    HostProcess host(hostArgs({"--mqtt-writes", "off"}));
    ASSERT_FALSE(sub.waitFor(topic("Flow ")).isEmpty()) << host.errors().toStdString();
    const QJsonObject result = payloadObject(setAndResult(sub, "Flow", "1"));
    EXPECT_EQ(result["outcome"].toString(), "refused");
    EXPECT_TRUE(result["reason"].toString().contains("--mqtt-writes off"));
    EXPECT_EQ(host.stop(), 0);
    EXPECT_TRUE(writeLog().isEmpty()) << writeLog().join('|').toStdString();
}

TEST_F(MqttBridgeTest, TheBrokerGoingAwayAndComingBackLosesNoWriteAndRunsNoneTwice) {
    // A broker that keeps its sessions over a restart, as a production one does (its database
    // in a directory the broker's own user may write to).
    broker.stop();
    QDir(ws.path(".")).mkdir("db");
    QFile::setPermissions(ws.path("."), QFile::permissions(ws.path(".")) | QFileDevice::ExeGroup |
                                            QFileDevice::ExeOther);
    QFile::setPermissions(ws.path("db"), QFileDevice::Permissions(0x7777));
    e2e::writeFile(ws.path("persist.conf"),
                   QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence true\n"
                                  "persistence_location %2/\n")
                       .arg(broker.port())
                       .arg(ws.path("db"))
                       .toUtf8());
    auto startBroker = [&](QProcess* p) {
        p->start("mosquitto", {"-c", ws.path("persist.conf")});
        return p->waitForStarted(5000) && waitForListener(broker.port(), 10000);
    };
    QProcess persistent;
    ASSERT_TRUE(startBroker(&persistent));

    HostProcess host(hostArgs({"--mqtt-interval-s", "0"}));
    {
        Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
        ASSERT_FALSE(sub.waitFor(topic("Flow ")).isEmpty()) << host.errors().toStdString();
        EXPECT_EQ(payloadObject(setAndResult(sub, "Flow", "1.5"))["outcome"].toString(),
                  "confirmed");
    }
    persistent.terminate();
    ASSERT_TRUE(persistent.waitForFinished(5000));
    EXPECT_TRUE(host.waitForError("mqtt: lost the broker", 5000)) << host.errors().toStdString();
    QThread::msleep(1200);  // the host polls on and tries again, with back-off
    const QDateTime restarted = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(startBroker(&persistent));
    // Published before the host is back: the broker keeps it in the host's session.
    ASSERT_TRUE(publish(broker.port(), topic("Flow") + "/set", "2.5"));
    EXPECT_TRUE(host.waitForError(
        "mqtt: connected to 127.0.0.1:" + QString::number(broker.port()) + " again", 40000))
        << host.errors().toStdString();
    EXPECT_TRUE(host.waitForError("mqtt: write Flow = 2.5 confirmed by the PLC", 10000))
        << host.errors().toStdString();

    // The values went out again after the reconnect (their time stamps are newer than the restart).
    Subscriber sub(broker.port(), topic("Flow"));
    const QJsonObject flow = payloadObject(sub.waitFor(topic("Flow "), "2.5"));
    EXPECT_GE(QDateTime::fromString(flow["ts"].toString(), Qt::ISODateWithMs).msecsTo(restarted),
              -60000);
    EXPECT_GE(QDateTime::fromString(flow["ts"].toString(), Qt::ISODateWithMs),
              restarted.addMSecs(-50))
        << flow["ts"].toString().toStdString();

    EXPECT_EQ(host.stop(), 0);
    persistent.terminate();
    persistent.waitForFinished(5000);
    // Each write once: 1.5 is 0x3FC00000, 2.5 is 0x40200000.
    EXPECT_EQ(writeLog(), (QStringList{"1 16 40121 16320 0", "1 16 40121 16416 0"}));
}

TEST_F(MqttBridgeTest, AnAbsentBrokerHoldsNothingUp) {
    broker.stop();
    // Polling runs its passes without a broker and ends normally; values and writes still work.
    const RunResult r =
        e2e::run(HOST_PATH, hostArgs({"--passes", "20", "--write", "Flow=3.5"}), 60000);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("not reachable yet")) << r.err.toStdString();
    EXPECT_EQ(jsonText(ws.valuesByLabel()["Flow"].toObject()["values"]), "[3.5]");
    EXPECT_EQ(ws.valuesByLabel().size(), 5);
}

TEST_F(MqttBridgeTest, AStationThatNeverAnswersLeavesItsValuesUnknownNotZero) {
    // Station 5 is not served: its reads are given up before it was ever read, so its value is
    // not known (null), not the image's 0; station 1's values stay good.
    const QString twoStations = ws.project(
        "two.json",
        QJsonArray{
            QJsonObject{
                {"label", "Here"}, {"area", 3}, {"address", "0"}, {"count", 1}, {"station", 1}},
            QJsonObject{
                {"label", "Gone"}, {"area", 3}, {"address", "0"}, {"count", 1}, {"station", 5}},
        },
        QJsonObject{{"multiStation", 1}, {"retryLimit", 1}});
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    QStringList args = hostArgs();
    args[args.indexOf("--project") + 1] = twoStations;
    args << "--timeout-ms"
         << "50";
    HostProcess host(args);
    const QJsonObject gone = payloadObject(sub.waitFor(topic("Gone ")));
    EXPECT_EQ(gone["quality"].toString(), "unknown") << host.errors().toStdString();
    EXPECT_TRUE(gone["value"].isNull());
    const QJsonObject here = payloadObject(sub.waitFor(topic("Here ")));
    EXPECT_EQ(here["quality"].toString(), "good");
    EXPECT_EQ(here["value"].toInt(), 1000);
    EXPECT_EQ(host.stop(), 0);
}

TEST(GatewayCommandLine, HelpAndMistakesInTheGatewayOptions) {
    const RunResult help = e2e::run(HOST_PATH, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* text :
         {"--mqtt", "--mqtt-ca", "--mqtt-user", "--mqtt-password-file", "--mqtt-writes",
          "--mqtt-interval-s", "\"wordOrder\"", "\"writable\"", "PREFIX/LABEL/set"})
        EXPECT_TRUE(help.out.contains(text)) << text;

    Workspace ws;
    const QString plus = ws.project(
        "plus.json",
        QJsonArray{QJsonObject{{"label", "A+B"}, {"area", 3}, {"address", "0"}, {"count", 1}}});
    const QString ok = ws.project(
        "ok.json",
        QJsonArray{QJsonObject{{"label", "A"}, {"area", 3}, {"address", "0"}, {"count", 1}}});
    struct Case {
        QString project;
        QStringList args;
        const char* message;
    };
    const Case cases[] = {
        {ok, {"--mqtt", "mqtt://127.0.0.1:1883"}, "--mqtt mqtt://127.0.0.1:1883: no topic prefix"},
        {ok, {"--mqtt-writes", "off"}, "the --mqtt-... options need --mqtt URL"},
        {ok, {"--mqtt", "mqtt://h/p", "--mqtt-writes", "maybe"}, "--mqtt-writes must be on or off"},
        {ok, {"--mqtt", "mqtt://h/p", "--mqtt-ca", "ca.pem"}, "--mqtt-ca needs an mqtts:// broker"},
        {ok,
         {"--mqtt", "mqtt://h/p", "--mqtt-password-file", "/nonexistent"},
         "--mqtt-password-file /nonexistent: cannot read"},
        {ok,
         {"--mqtt", "mqtt://h/p", "--mqtt-interval-s", "-1"},
         "--mqtt-interval-s must be an integer"},
        {plus, {"--mqtt", "mqtt://h/p"}, "the label \"A+B\" holds the MQTT wildcard + or #"},
    };
    for (const Case& c : cases) {
        const RunResult r =
            e2e::run(HOST_PATH, ws.hostArgs(c.project, "/nonexistent-port") + c.args);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_TRUE(r.err.contains(c.message)) << c.message << " <- " << r.err.toStdString();
    }
}

TEST_F(MqttBridgeTest, ABrokerThatComesAfterTheHostGetsEveryValue) {
    broker.stop();
    HostProcess host(hostArgs());
    EXPECT_TRUE(host.waitForError("not reachable yet", 10000)) << host.errors().toStdString();
    QThread::msleep(500);  // polling meanwhile
    ASSERT_TRUE(broker.start());
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    EXPECT_EQ(payloadObject(sub.waitFor(topic("Level "), QString(), 40000))["value"].toDouble(),
              100.5)
        << host.errors().toStdString();
    EXPECT_FALSE(sub.waitFor(topic("status "), "online").isEmpty());
    EXPECT_EQ(host.stop(), 0);
}
