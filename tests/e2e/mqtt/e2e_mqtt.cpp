// SPDX-License-Identifier: MIT
// The MQTT bridge end to end: tessal-host polls tessal-plcsim and talks to a mosquitto broker the
// test starts on a loopback port of its own; mosquitto_sub and mosquitto_pub play the consumers.
#include "gateway_e2e.h"
#include "loopback_listener.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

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
    // Multi-station: "Here" on station 1, which the simulator serves, "Gone" on station 5, which
    // never answers; a short time-out.
    QStringList twoStationArgs() {
        project = ws.project(
            "two.json",
            QJsonArray{
                QJsonObject{
                    {"label", "Here"}, {"area", 3}, {"address", "0"}, {"count", 1}, {"station", 1}},
                QJsonObject{
                    {"label", "Gone"}, {"area", 3}, {"address", "0"}, {"count", 1}, {"station", 5}},
            },
            QJsonObject{{"multiStation", 1}, {"retryLimit", 1}});
        return hostArgs({"--timeout-ms", "50"});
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
    EXPECT_EQ(sub.waitFor(topic("status/line ")), topic("status/line up"));
    EXPECT_EQ(sub.waitFor(topic("status/station/1 ")), topic("status/station/1 up"));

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

// A broadcast (station 0) is executed by every station and answered by none: its /set is
// "sent", never "confirmed".
TEST_F(MqttBridgeTest, ABroadcastSetIsSentNotConfirmed) {
    QJsonArray vars = variables();
    vars.append(QJsonObject{{"label", "All"},
                            {"area", 3},
                            {"address", "50"},
                            {"count", 1},
                            {"station", 0},
                            {"writable", true}});
    project = ws.project("project.json", vars, QJsonObject{{"multiStation", 1}});
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    HostProcess host(hostArgs());
    ASSERT_FALSE(sub.waitFor(topic("Flow ")).isEmpty()) << host.errors().toStdString();
    const QJsonObject all = payloadObject(setAndResult(sub, "All", "7"));
    EXPECT_EQ(all["outcome"].toString(), "sent");
    EXPECT_TRUE(all["reason"].toString().contains("none answers"))
        << all["reason"].toString().toStdString();
    const QJsonObject flow = payloadObject(setAndResult(sub, "Flow", "2.5"));
    EXPECT_EQ(flow["outcome"].toString(), "confirmed");
    EXPECT_EQ(host.stop(), 0);
    EXPECT_TRUE(host.errors().contains("mqtt: write All = 7 sent (broadcast"))
        << host.errors().toStdString();
    // Register 40126 (word 25) of every station, and nobody answered.
    EXPECT_EQ(writeLog().value(0), "0 6 40126 7");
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

    HostProcess host(hostArgs({"--mqtt-interval-s", "0", "--mqtt-queued-writes", "execute"}));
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

// A /set published while the host is away waits in its session at the broker; by default it is
// refused when the host comes back, and a /set that comes after the host is back is executed.
class QueuedWritesTest : public MqttBridgeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QueuedWritesTest, ASetThatWaitedAtTheBrokerIsRefusedUnlessAsked) {
    const bool execute = GetParam();
    const QStringList extra =
        execute ? QStringList{"--mqtt-queued-writes", "execute"} : QStringList{};
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    {
        HostProcess first(hostArgs(extra));  // makes the host's session at the broker
        ASSERT_FALSE(sub.waitFor(topic("Flow ")).isEmpty()) << first.errors().toStdString();
        EXPECT_EQ(first.stop(), 0);
    }
    ASSERT_TRUE(publish(broker.port(), topic("Flow") + "/set", "7.5"));
    HostProcess host(hostArgs(extra));
    const QJsonObject queued = payloadObject(sub.waitFor(topic("Flow/result ")));
    if (execute) {
        EXPECT_EQ(queued["outcome"].toString(), "confirmed") << host.errors().toStdString();
    } else {
        EXPECT_EQ(queued["outcome"].toString(), "refused") << host.errors().toStdString();
        EXPECT_TRUE(queued["reason"].toString().contains(
            "the /set waited at the broker while the host was away"))
            << queued["reason"].toString().toStdString();
    }
    // Once the host is back, a /set is executed.
    const QJsonObject live = payloadObject(setAndResult(sub, "Flow", "8.5"));
    EXPECT_EQ(live["outcome"].toString(), "confirmed") << host.errors().toStdString();
    EXPECT_EQ(host.stop(), 0);
    // 7.5 is 0x40F00000, 8.5 is 0x41080000.
    const QStringList expected = execute ? QStringList{"1 16 40121 16624 0", "1 16 40121 16648 0"}
                                         : QStringList{"1 16 40121 16648 0"};
    EXPECT_EQ(writeLog(), expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, QueuedWritesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "Execute" : "Refuse";
                         });

TEST_F(MqttBridgeTest, ValuesGoAtTheQosAskedForAndTheStatusAtQos1) {
    // The subscriber asks for QoS 1: what arrives is what the host published with.
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix), {"-F", "%t %q"});
    ASSERT_TRUE(sub.ready());
    HostProcess host(hostArgs({"--mqtt-qos", "0"}));
    EXPECT_EQ(sub.waitFor(topic("Level ")), topic("Level 0")) << host.errors().toStdString();
    EXPECT_EQ(sub.waitFor(topic("status ")), topic("status 1"));
    EXPECT_EQ(host.stop(), 0);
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

namespace {

// A listener on the loopback whose queue of connections is full: the system drops every further
// SYN and tries it again for about two minutes, as with a broker behind a firewall that drops
// packets. Returns the listening socket (-1: none) and stores its port; the connections that
// fill the queue go to `fillers`.
int silentListener(int* port, std::vector<int>* fillers) {
    const int fd = gwtest::listenOnLoopback(port);
    ::listen(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(quint16(*port));
    for (int i = 0; i < 8; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers->push_back(c);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Still connecting after a while: the queue is full, and this SYN was dropped.
        if (gwtest::pollSocket(c, POLLOUT, 300) == 0) return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace

TEST_F(MqttBridgeTest, ABrokerThatNeverAnswersTheConnectionHoldsUpNoStop) {
    int port = 0;
    std::vector<int> fillers;
    const int fd = silentListener(&port, &fillers);
    ASSERT_GE(fd, 0) << "the system did not let the queue of connections fill up";
    // The first attempt (MQTT 5) is still waiting for the SYN's answer when the passes end.
    QElapsedTimer clock;
    clock.start();
    const RunResult r =
        e2e::run(HOST_PATH,
                 ws.hostArgs(project, sim.device()) +
                     QStringList{"--silence-ms", "0", "--passes", "5", "--mqtt",
                                 QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(port).arg(kPrefix)},
                 60000);
    const qint64 ms = clock.elapsed();
    for (int c : fillers) ::close(c);
    ::close(fd);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_LT(ms, 20000) << "the stop waited for the broker";
    EXPECT_EQ(ws.valuesByLabel().size(), 5);
}

TEST_F(MqttBridgeTest, AStationThatNeverAnswersLeavesItsValuesUnknownNotZero) {
    // Station 5 is not served: its reads are given up before it was ever read, so its value is
    // not known (null), not the image's 0; station 1's values stay good.
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    HostProcess host(twoStationArgs());
    const QJsonObject gone = payloadObject(sub.waitFor(topic("Gone ")));
    EXPECT_EQ(gone["quality"].toString(), "unknown") << host.errors().toStdString();
    EXPECT_TRUE(gone["value"].isNull());
    const QJsonObject here = payloadObject(sub.waitFor(topic("Here ")));
    EXPECT_EQ(here["quality"].toString(), "good");
    EXPECT_EQ(here["value"].toInt(), 1000);
    EXPECT_EQ(host.stop(), 0);
}

TEST_F(MqttBridgeTest, TheLineAndEachStationSayWhetherTheyAnswer) {
    // Station 5 is not served: the line is degraded; once the simulator is gone, down.
    Subscriber sub(broker.port(), QStringLiteral("%1/status/#").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    HostProcess host(twoStationArgs());
    EXPECT_EQ(sub.waitFor(topic("status/line ")), topic("status/line degraded"))
        << host.errors().toStdString();
    EXPECT_EQ(sub.waitFor(topic("status/station/1 ")), topic("status/station/1 up"));
    EXPECT_EQ(sub.waitFor(topic("status/station/5 ")), topic("status/station/5 down"));
    // Published once each while nothing changes.
    QThread::msleep(300);
    EXPECT_EQ(sub.linesFor(topic("status/line ")).size(), 1);
    EXPECT_EQ(sub.linesFor(topic("status/station/1 ")).size(), 1);

    sim.stop();
    EXPECT_FALSE(sub.waitFor(topic("status/line "), "down").isEmpty())
        << host.errors().toStdString();
    EXPECT_FALSE(sub.waitFor(topic("status/station/1 "), "down").isEmpty());
    // The host itself is still there, and retained states reach a later consumer.
    Subscriber late(broker.port(), QStringLiteral("%1/status/#").arg(kPrefix));
    EXPECT_EQ(late.waitFor(topic("status ")), topic("status online"));
    EXPECT_EQ(late.waitFor(topic("status/line ")), topic("status/line down"));
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

// The simulator's live triangle (word 10) moves by 1 every 10 ms.
class LiveValuesTest : public MqttBridgeTest {
protected:
    QStringList liveArgs(const QJsonArray& vars, const QStringList& extra) {
        const QString file = ws.project("live.json", vars);
        QStringList args =
            ws.hostArgs(file, live.device()) +
            QStringList{"--silence-ms", "0", "--mqtt",
                        QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(broker.port()).arg(kPrefix)} +
            extra;
        return args;
    }
    static QJsonObject ramp(const QString& label, double deadband) {
        QJsonObject o{{"label", label}, {"area", 3}, {"address", "20"}, {"count", 1}};
        if (deadband > 0) o["deadband"] = deadband;
        return o;
    }
    Sim live{{"--quiet", "--live"}};
};

TEST_F(LiveValuesTest, ADeadbandHoldsBackSmallMovesAndTheOthersGoOutOnEveryChange) {
    ASSERT_TRUE(live.ready());
    Subscriber sub(broker.port(), QStringLiteral("%1/+").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    HostProcess host(liveArgs({ramp("Banded", 100), ramp("Every", 0)}, {}));
    ASSERT_FALSE(sub.waitFor(topic("Banded ")).isEmpty()) << host.errors().toStdString();
    QThread::msleep(2500);
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    QVector<int> banded;
    for (const QString& line : sub.linesFor(topic("Banded ")))
        banded.append(payloadObject(line)["value"].toInt());
    const int every = sub.linesFor(topic("Every ")).size();
    // 2.5 s of a ramp of 100 per second: a message each time it has moved by more than 100
    // (about two), while the variable without a deadband goes out on (almost) every change.
    ASSERT_GE(banded.size(), 2) << sub.lines().join('\n').toStdString();
    EXPECT_LE(banded.size(), 4);
    for (int i = 1; i < banded.size(); ++i)
        EXPECT_GT(std::abs(banded[i] - banded[i - 1]), 100) << banded[i - 1] << " -> " << banded[i];
    EXPECT_GT(every, 20);
}

TEST_F(LiveValuesTest, AMinimumIntervalSpacesChangesButAQualityChangeGoesOutAtOnce) {
    ASSERT_TRUE(live.ready());
    Subscriber sub(broker.port(), QStringLiteral("%1/+").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    HostProcess host(liveArgs({ramp("Ramp", 0)}, {"--mqtt-min-interval-ms", "4000"}));
    const QString first = sub.waitFor(topic("Ramp "));
    ASSERT_FALSE(first.isEmpty()) << host.errors().toStdString();
    QElapsedTimer since;
    since.start();
    QThread::msleep(1000);
    EXPECT_EQ(sub.linesFor(topic("Ramp ")).size(), 1);  // changes held back
    live.stop();                                        // the values go stale
    const QJsonObject stale = payloadObject(sub.waitFor(topic("Ramp "), "\"stale\"", 2500));
    EXPECT_EQ(stale["quality"].toString(), "stale") << sub.lines().join('\n').toStdString();
    EXPECT_LT(since.elapsed(), 4000);
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

// mosquitto_pub speaking MQTT 5, with properties (-D publish NAME VALUE).
bool publish5(int port, const QString& topic, const QByteArray& payload,
              const QStringList& properties) {
    QStringList args{"-h", "127.0.0.1", "-p", QString::number(port),     "-q", "1", "-V", "mqttv5",
                     "-t", topic,       "-m", QString::fromUtf8(payload)};
    for (int i = 0; i + 1 < properties.size(); i += 2)
        args << "-D"
             << "publish" << properties[i] << properties[i + 1];
    return e2e::run(QStringLiteral("mosquitto_pub"), args, 10000).exitCode == 0;
}

TEST_F(MqttBridgeTest, AnMqtt5SetGetsItsOutcomeOnItsResponseTopicWithItsCorrelationData) {
    Subscriber results(broker.port(), topic("+/result"));
    Subscriber replies(broker.port(), "app/#", {"-V", "mqttv5", "-F", "%t %D %p"});
    ASSERT_TRUE(results.ready() && replies.ready());
    HostProcess host(hostArgs());
    Subscriber values(broker.port(), topic("Flow"));
    ASSERT_FALSE(values.waitFor(topic("Flow ")).isEmpty()) << host.errors().toStdString();
    EXPECT_TRUE(host.waitForError("mqtt: speaking MQTT 5", 5000)) << host.errors().toStdString();

    ASSERT_TRUE(publish5(broker.port(), topic("Flow") + "/set", "4.5",
                         {"response-topic", "app/replies/1", "correlation-data", "req-42"}));
    const QString reply = replies.waitFor("app/replies/1 req-42 ");
    EXPECT_EQ(
        payloadObject(reply.mid(QString("app/replies/1 req-42 ").size() - 1))["outcome"].toString(),
        "confirmed")
        << reply.toStdString() << host.errors().toStdString();
    EXPECT_FALSE(results.waitFor(topic("Flow/result "), "confirmed").isEmpty());

    // A refusal goes there too; a response topic among the host's own topics is not answered.
    ASSERT_TRUE(publish5(broker.port(), topic("Locked") + "/set", "1",
                         {"response-topic", "app/replies/2", "correlation-data", "req-43"}));
    EXPECT_TRUE(replies.waitFor("app/replies/2 req-43 ").contains("\"outcome\":\"refused\""));
    Subscriber own(broker.port(), topic("Level"));
    ASSERT_TRUE(publish5(broker.port(), topic("Run") + "/set", "1",
                         {"response-topic", topic("Level"), "correlation-data", "x"}));
    EXPECT_TRUE(host.waitForError("lies under the host's own topics", 10000))
        << host.errors().toStdString();
    EXPECT_FALSE(results.waitFor(topic("Run/result "), "confirmed").isEmpty());
    QThread::msleep(200);
    for (const QString& line : own.lines())
        EXPECT_FALSE(line.contains("outcome")) << line.toStdString();
    EXPECT_EQ(host.stop(), 0);
    EXPECT_EQ(writeLog(), (QStringList{"1 16 40121 16528 0", "1 5 1 1"}));
}

TEST_F(MqttBridgeTest, AnMqtt5SetThatWaitedRunsWithinItsMessageExpiryOnly) {
    Subscriber sub(broker.port(), topic("+/result"));
    ASSERT_TRUE(sub.ready());
    {
        HostProcess first(hostArgs());  // makes the host's session at the broker
        ASSERT_TRUE(first.waitForError("mqtt: connected", 10000)) << first.errors().toStdString();
        QThread::msleep(200);
        EXPECT_EQ(first.stop(), 0);
    }
    // While the host is away: one with a lifetime of a minute, one of a second, one without.
    ASSERT_TRUE(
        publish5(broker.port(), topic("Flow") + "/set", "5.5", {"message-expiry-interval", "60"}));
    ASSERT_TRUE(
        publish5(broker.port(), topic("Run") + "/set", "1", {"message-expiry-interval", "1"}));
    ASSERT_TRUE(publish5(broker.port(), topic("Flow") + "/set", "6.5", {}));
    QThread::msleep(2100);  // the second one expires at the broker
    HostProcess host(hostArgs());
    EXPECT_TRUE(host.waitForError("mqtt: write Flow = 6.5 refused", 10000))
        << host.errors().toStdString();
    EXPECT_TRUE(host.waitForError("mqtt: write Flow = 5.5 confirmed", 10000))
        << host.errors().toStdString();
    QThread::msleep(300);
    EXPECT_EQ(host.stop(), 0);
    EXPECT_TRUE(sub.linesFor(topic("Run/result ")).isEmpty());
    EXPECT_EQ(writeLog(), (QStringList{"1 16 40121 16560 0"}));  // 5.5 only
}

// A broker of MQTT 3.1.1 only, in front of the test's mosquitto: it answers an MQTT 5 CONNECT
// with 3.1.1's "unacceptable protocol version" and passes every other connection through.
class Mqtt311Only {
public:
    explicit Mqtt311Only(int brokerPort) : brokerPort_(brokerPort) {
        listener_ = gwtest::listenOnLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~Mqtt311Only() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    int refused() const { return refused_; }

private:
    bool readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    void run() {
        while (!stop_) {
            if (!readable(listener_, 50)) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            serve(client);
            ::close(client);
        }
    }
    void serve(int client) {
        // CONNECT: 0x10, remaining length, 00 04 "MQTT", protocol level.
        QByteArray head;
        char c = 0;
        while (head.size() < 9 && readable(client, 2000) && ::read(client, &c, 1) == 1)
            head.append(c);
        if (head.size() < 9) return;
        int at = 1;
        while (at < head.size() && (head[at] & 0x80)) ++at;
        const int level = head.size() > at + 7 ? head[at + 7] : 0;
        if (level == 5) {
            ++refused_;
            const char connack[] = {0x20, 0x02, 0x00, 0x01};
            (void)!::write(client, connack, sizeof connack);
            return;
        }
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(brokerPort_);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::write(upstream, head.constData(), head.size()) != head.size()) {
            ::close(upstream);
            return;
        }
        char buf[4096];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                closed = n <= 0 || ::write(p[1 - i].fd, buf, size_t(n)) != n;
            }
            if (closed) break;
        }
        ::close(upstream);
    }

    int brokerPort_;
    int port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0};
    std::thread thread_;
};

TEST_F(MqttBridgeTest, ABrokerThatRefusesMqtt5GetsMqtt311) {
    Mqtt311Only old(broker.port());
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    QStringList args = hostArgs();
    args[args.indexOf("--mqtt") + 1] =
        QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(old.port()).arg(kPrefix);
    HostProcess host(args);
    EXPECT_TRUE(host.waitForError("mqtt: speaking MQTT 3.1.1", 20000))
        << host.errors().toStdString();
    EXPECT_TRUE(host.errors().contains("the broker does not speak MQTT 5; using MQTT 3.1.1"));
    EXPECT_EQ(old.refused(), 1);
    EXPECT_FALSE(sub.waitFor(topic("Flow ")).isEmpty());
    EXPECT_EQ(payloadObject(setAndResult(sub, "Flow", "3.5"))["outcome"].toString(), "confirmed")
        << host.errors().toStdString();
    EXPECT_EQ(host.stop(), 0);
}

TEST(GatewayCommandLine, HelpAndMistakesInTheGatewayOptions) {
    const RunResult help = e2e::run(HOST_PATH, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* text : {"--mqtt", "--mqtt-ca", "--mqtt-user", "--mqtt-password-file",
                             "--mqtt-writes", "--mqtt-interval-s", "--mqtt-min-interval-ms",
                             "\"deadband\"", "\"wordOrder\"", "\"writable\"", "PREFIX/LABEL/set"})
        EXPECT_TRUE(help.out.contains(text)) << text;

    Workspace ws;
    const QString plus = ws.project(
        "plus.json",
        QJsonArray{QJsonObject{{"label", "A+B"}, {"area", 3}, {"address", "0"}, {"count", 1}}});
    const QString ok = ws.project(
        "ok.json",
        QJsonArray{QJsonObject{{"label", "A"}, {"area", 3}, {"address", "0"}, {"count", 1}}});
    // Labels that would make the host's own topics: its value would come back as a write of
    // "Name" (or overwrite its status), so the project is refused before anything is published.
    const QString owned = ws.project(
        "owned.json",
        QJsonArray{
            QJsonObject{
                {"label", "Name"}, {"area", 3}, {"address", "0"}, {"count", 1}, {"writable", true}},
            QJsonObject{{"label", "Name/set"}, {"area", 3}, {"address", "2"}, {"count", 1}},
            QJsonObject{{"label", "status"}, {"area", 3}, {"address", "4"}, {"count", 1}},
            QJsonObject{{"label", "Esc\x1b[2J"}, {"area", 3}, {"address", "6"}, {"count", 1}}});
    struct Case {
        QString project;
        QStringList args;
        const char* message;
    };
    const Case cases[] = {
        {ok, {"--mqtt", "mqtt://127.0.0.1:1883"}, "--mqtt mqtt://127.0.0.1:1883: no topic prefix"},
        {ok, {"--mqtt-writes", "off"}, "the --mqtt-... and --ha-... options need --mqtt URL"},
        {ok, {"--mqtt", "mqtt://h/p", "--mqtt-writes", "maybe"}, "--mqtt-writes must be on or off"},
        {ok, {"--mqtt", "mqtt://h/p", "--mqtt-ca", "ca.pem"}, "--mqtt-ca needs an mqtts:// broker"},
        {ok,
         {"--mqtt", "mqtt://h/p", "--mqtt-password-file", "/nonexistent"},
         "--mqtt-password-file /nonexistent: cannot read"},
        {ok,
         {"--mqtt", "mqtt://h/p", "--mqtt-interval-s", "-1"},
         "--mqtt-interval-s must be an integer"},
        {ok,
         {"--mqtt", "mqtt://h/p", "--ha-discovery-prefix", "ha/#"},
         "--ha-discovery-prefix \"ha/#\" holds the MQTT wildcard"},
        {ok,
         {"--mqtt", "mqtt://h/p", "--ha-discovery-prefix", "ha"},
         "--ha-discovery-prefix needs --ha-discovery"},
        {ok, {"--mqtt", "mqtt://h/p", "--mqtt-qos", "2"}, "--mqtt-qos must be 0 or 1"},
#if defined(NT_HOST_SPARKPLUG)
        {ok,
         {"--mqtt", "mqtt://h:1883", "--sparkplug", "g/n", "--ha-discovery"},
         "--ha-discovery applies to the JSON topics, not to --sparkplug"},
#endif
        {ok,
         {"--mqtt", "mqtt://h/p", "--mqtt-protocol", "4"},
         "--mqtt-protocol must be auto, 5 or 3.1.1"},
        {ok,
         {"--mqtt", "mqtt://h/p", "--mqtt-queued-writes", "yes"},
         "--mqtt-queued-writes must be refuse or execute"},
        {ok,
         {"--mqtt", "mqtt://h/p", "--mqtt-min-interval-ms", "x"},
         "--mqtt-min-interval-ms must be an integer"},
        {plus, {"--mqtt", "mqtt://h/p"}, "the label \"A+B\" holds the MQTT wildcard + or #"},
        {ok,
         {"--mqtt", "mqtts://h/p", "--mqtt-ca", "/nonexistent/ca.pem"},
         "--mqtt-ca /nonexistent/ca.pem: cannot read"},
        {ok, {"--mqtt", "mqtt://line1:hunter2@h/p"}, "--mqtt mqtt://***@h/p: give the user"},
        {owned, {"--mqtt", "mqtt://h/p"}, "the label \"Name/set\" ends in the level \"set\""},
        {owned, {"--mqtt", "mqtt://h/p"}, "the label \"status\" would publish on PREFIX/status"},
        {owned, {"--mqtt", "mqtt://h/p"}, "the label \"Esc\\x1b[2J\" holds the control character"},
    };
    for (const Case& c : cases) {
        const RunResult r =
            e2e::run(HOST_PATH, ws.hostArgs(c.project, "/nonexistent-port") + c.args);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_TRUE(r.err.contains(c.message)) << c.message << " <- " << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("hunter2")) << r.err.toStdString();  // never echoed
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

namespace {

// A coil and a register the tests write in bursts.
QJsonArray burstVariables() {
    return QJsonArray{
        QJsonObject{
            {"label", "Run"}, {"area", 1}, {"address", "0.0"}, {"count", 1}, {"writable", true}},
        QJsonObject{{"label", "Setpoint"},
                    {"area", 3},
                    {"address", "80"},
                    {"count", 1},
                    {"writable", true}},
    };
}

// Waits until `topic` has `n` /result lines (or 60 s); returns their payloads in arrival order.
// The host's log is read meanwhile (a full pipe would hold it up).
QVector<QJsonObject> results(Subscriber& sub, HostProcess& host, const QString& topic, int n) {
    QElapsedTimer t;
    t.start();
    QStringList lines;
    while (t.elapsed() < 60000) {
        lines = sub.linesFor(topic + " ");
        if (lines.size() >= n) break;
        host.errors();
        QThread::msleep(50);
    }
    QThread::msleep(300);  // nothing more may come
    QVector<QJsonObject> out;
    for (const QString& l : sub.linesFor(topic + " ")) out << payloadObject(l);
    return out;
}

}  // namespace

// Quick /set messages to one element: the driver merges those still waiting. Every message gets
// one true outcome: "confirmed" exactly for the values the PLC got (the simulator's write log, in
// its order), "superseded" with the value that took its place for the others.
TEST_F(MqttBridgeTest, EveryQuickSetGetsOneTrueOutcomeCountedAgainstThePlcsWrites) {
    project = ws.project("burst.json", burstVariables());
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    HostProcess host(hostArgs({"--mqtt-interval-s", "0"}));
    ASSERT_FALSE(sub.waitFor(topic("Setpoint ")).isEmpty()) << host.errors().toStdString();

    QList<QByteArray> coil, words;
    for (int i = 0; i < 40; ++i) coil << (i % 2 == 0 ? "true" : "false");
    for (int i = 1; i <= 400; ++i) words << QByteArray::number(i);
    ASSERT_TRUE(publishAll(broker.port(), topic("Run") + "/set", coil));
    const QVector<QJsonObject> coilResults =
        results(sub, host, topic("Run") + "/result", coil.size());
    ASSERT_TRUE(publishAll(broker.port(), topic("Setpoint") + "/set", words));
    const QVector<QJsonObject> wordResults =
        results(sub, host, topic("Setpoint") + "/result", words.size());
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();

    QStringList coilWrites, wordWrites;  // the values the PLC got, in turn
    for (const QString& line : writeLog()) {
        const QStringList f = line.split(' ');
        (f.value(1) == "5" ? coilWrites : wordWrites) << f.last();
    }
    struct Burst {
        const char* label;
        const QList<QByteArray>& sent;
        const QVector<QJsonObject>& results;
        const QStringList& writes;
    };
    for (const Burst& b : {Burst{"Run", coil, coilResults, coilWrites},
                           Burst{"Setpoint", words, wordResults, wordWrites}}) {
        SCOPED_TRACE(b.label);
        EXPECT_EQ(b.results.size(), b.sent.size());
        QStringList confirmed;
        int superseded = 0;
        for (const QJsonObject& r : b.results) {
            const QString outcome = r["outcome"].toString();
            if (outcome == "confirmed") {
                const QString v = r["value"].toString();
                confirmed << (v == "true" ? "1" : v == "false" ? "0" : v);
            } else {
                EXPECT_EQ(outcome, "superseded") << jsonText(r);
                EXPECT_FALSE(r["supersededBy"].toString().isEmpty()) << jsonText(r);
                ++superseded;
            }
        }
        EXPECT_EQ(confirmed, b.writes) << "confirmed: " << confirmed.join(',').toStdString()
                                       << "\nwritten:   " << b.writes.join(',').toStdString();
        EXPECT_EQ(confirmed.size() + superseded, b.sent.size());
        // The last value sent is the PLC's last.
        ASSERT_FALSE(b.writes.isEmpty());
        const QString last = QString::fromUtf8(b.sent.last());
        EXPECT_EQ(b.writes.last(), last == "true" ? "1" : last == "false" ? "0" : last);
    }
}

// A broker restarted without persistence has lost the host's session and numbers its messages
// from 1 again: the same topic and payload with the same packet id is a new write, not a
// redelivery.
TEST_F(MqttBridgeTest, AfterABrokerRestartWithoutItsSessionTheSameSetIsANewWrite) {
    Subscriber before(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    HostProcess host(hostArgs({"--mqtt-interval-s", "0"}));
    ASSERT_FALSE(before.waitFor(topic("Flow ")).isEmpty()) << host.errors().toStdString();
    EXPECT_EQ(payloadObject(setAndResult(before, "Flow", "1.5"))["outcome"].toString(),
              "confirmed");
    broker.stop();
    EXPECT_TRUE(host.waitForError("mqtt: lost the broker", 5000)) << host.errors().toStdString();
    ASSERT_TRUE(broker.start());
    EXPECT_TRUE(host.waitForError(
        "mqtt: connected to 127.0.0.1:" + QString::number(broker.port()) + " again", 40000))
        << host.errors().toStdString();
    Subscriber after(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    const QString result = setAndResult(after, "Flow", "1.5");
    EXPECT_EQ(payloadObject(result)["outcome"].toString(), "confirmed")
        << result.toStdString() << host.errors().toStdString();
    EXPECT_EQ(host.stop(), 0);
    EXPECT_FALSE(host.errors().contains("delivered again")) << host.errors().toStdString();
    EXPECT_EQ(writeLog(), (QStringList{"1 16 40121 16320 0", "1 16 40121 16320 0"}));
}

// A PLC that answers nothing holds every write until its request is given up: the writes from
// the broker waiting meanwhile are bounded, and each one beyond the bound is refused at once,
// saying so; every message still gets its one outcome.
TEST_F(MqttBridgeTest, PendingWritesFromTheBrokerAreBoundedWithAClearRefusal) {
    project = ws.project("burst.json", burstVariables(), QJsonObject{{"retryLimit", 0}});
    Sim silent{{"--quiet", "--drop-every", "1"}};
    ASSERT_TRUE(silent.ready());
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    QStringList args = hostArgs({"--timeout-ms", "2500"});
    args[args.indexOf("--port") + 1] = silent.device();
    HostProcess host(args);
    ASSERT_FALSE(sub.waitFor(topic("status "), "online").isEmpty()) << host.errors().toStdString();
    QList<QByteArray> words;
    for (int i = 1; i <= 1100; ++i) words << QByteArray::number(i);
    ASSERT_TRUE(publishAll(broker.port(), topic("Setpoint") + "/set", words));
    // The held ones fail when the request ahead of them is given up.
    const QVector<QJsonObject> all = results(sub, host, topic("Setpoint") + "/result", 1100);
    EXPECT_NE(host.stop(), -1);
    int refused = 0, failed = 0;
    for (const QJsonObject& r : all) {
        if (r["outcome"].toString() == "failed") ++failed;
        if (r["outcome"].toString() != "refused") continue;
        ++refused;
        EXPECT_TRUE(r["reason"].toString().startsWith("1000 writes from the broker are waiting"))
            << jsonText(r);
    }
    EXPECT_GE(refused, 1);
    EXPECT_EQ(all.size(), 1100);
    EXPECT_EQ(refused + failed, 1100);
    EXPECT_TRUE(writeLog().isEmpty());
}

// A stream of /set for a label the project lacks: each gets its /result, but the log has one line
// of that kind every 10 s, with the count of those it left out; a refusal of another kind still
// goes out at once.
TEST_F(MqttBridgeTest, RepeatedRefusalsGiveOneLogLineAnIntervalWithTheirCount) {
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    HostProcess host(hostArgs());
    ASSERT_FALSE(sub.waitFor(topic("Flow ")).isEmpty()) << host.errors().toStdString();
    constexpr int kSets = 2000;
    QList<QByteArray> payloads;
    for (int i = 0; i < kSets; ++i) payloads << QByteArray::number(i);
    ASSERT_TRUE(publishAll(broker.port(), topic("Nope") + "/set", payloads));
    const QVector<QJsonObject> all = results(sub, host, topic("Nope") + "/result", kSets);
    ASSERT_EQ(all.size(), kSets);
    for (const QJsonObject& r : all) EXPECT_EQ(r["outcome"].toString(), "refused");
    EXPECT_EQ(payloadObject(setAndResult(sub, "Locked", "5"))["outcome"].toString(), "refused");
    EXPECT_TRUE(host.waitForError("mqtt: write Locked = 5 refused", 10000))
        << host.errors().toStdString();

    // The lines of the stream, once the last count is out.
    const auto stream = [&host] {
        return logLinesWith(host.errors(), "refused: no variable \"Nope\"");
    };
    QElapsedTimer t;
    t.start();
    while (linesStoodFor(stream()) < kSets && t.elapsed() < 60000) QThread::msleep(100);
    const QStringList lines = stream();
    EXPECT_EQ(linesStoodFor(lines), kSets) << lines.join('\n').toStdString();
    // One at once and one an interval after: more only if the stream itself outlasted 10 s.
    EXPECT_GE(lines.size(), 2);
    EXPECT_LE(lines.size(), 2 + int(t.elapsed() / 10000)) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.filter(QRegularExpression(" more like it in the last [0-9]+ s$")).size() >= 1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(host.stop(), 0);
}

// Anyone on the broker chooses the text of a /set: it reaches the log escaped and cut short (no
// forged lines, no terminal control), and /result echoes only the beginning of it.
TEST_F(MqttBridgeTest, SetTextReachesTheLogQuotedAndCutAndResultEchoesAShortPrefix) {
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    HostProcess host(hostArgs());
    ASSERT_FALSE(sub.waitFor(topic("Flow ")).isEmpty()) << host.errors().toStdString();
    const QByteArray forged = "1\ntessal-host: mqtt: write Run = 1 confirmed by the PLC\x1b[2J";
    EXPECT_EQ(payloadObject(setAndResult(sub, "Flow", forged))["outcome"].toString(), "refused");
    const QByteArray huge(1 << 20, 'A');
    const QJsonObject big = payloadObject(setAndResult(sub, "Flow", huge));
    EXPECT_EQ(big["outcome"].toString(), "refused");
    EXPECT_LE(big["value"].toString().size(), 70) << big["value"].toString().size();
    EXPECT_TRUE(big["reason"].toString().contains("a /set takes at most 65536"))
        << big["reason"].toString().left(300).toStdString();
    EXPECT_EQ(host.stop(), 0);
    const QString log = host.errors();
    EXPECT_FALSE(log.contains(QChar(0x1b)));
    EXPECT_TRUE(log.contains("write Flow = 1\\x0atessal-host: mqtt: write Run = 1 confirmed by th"))
        << log.toStdString();
    for (const QString& line : log.split('\n')) {
        EXPECT_FALSE(line.startsWith("tessal-host: mqtt: write Run")) << line.toStdString();
        EXPECT_LT(line.size(), 600) << line.size();
    }
}

// A float register pair that holds NaN or an infinity has no value JSON can carry: it is
// published as null with quality "bad" and the reason, never as a good null.
TEST_F(MqttBridgeTest, NonFiniteFloatsArePublishedAsBadWithTheReason) {
    project = ws.project("float.json", QJsonArray{QJsonObject{{"label", "Flow"},
                                                              {"area", 3},
                                                              {"address", "40"},
                                                              {"count", 2},
                                                              {"type", "float32"}},
                                                  QJsonObject{{"label", "FlowWords"},
                                                              {"area", 3},
                                                              {"address", "40"},
                                                              {"count", 2},
                                                              {"writable", true}}});
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    HostProcess host(hostArgs({"--mqtt-interval-s", "0"}));
    ASSERT_FALSE(sub.waitFor(topic("Flow "), "good").isEmpty()) << host.errors().toStdString();
    const struct {
        const char* words;
        const char* reason;
    } cases[] = {{"32704,0", "NaN"}, {"32640,0", "infinity"}, {"17562,20480", nullptr}};
    for (const auto& c : cases) {
        EXPECT_EQ(payloadObject(setAndResult(sub, "FlowWords", c.words))["outcome"].toString(),
                  "confirmed");
        const QJsonObject flow =
            payloadObject(sub.waitFor(topic("Flow "), c.reason ? c.reason : "1234.5"));
        if (c.reason) {
            EXPECT_TRUE(flow["value"].isNull()) << jsonText(flow);
            EXPECT_EQ(flow["quality"].toString(), "bad") << jsonText(flow);
            EXPECT_TRUE(flow["reason"].toString().contains(c.reason)) << jsonText(flow);
        } else {
            EXPECT_EQ(flow["quality"].toString(), "good") << jsonText(flow);
        }
    }
    EXPECT_EQ(host.stop(), 0);
}
