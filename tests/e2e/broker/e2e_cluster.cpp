// SPDX-License-Identifier: MIT
// tessal-host against a clustered broker for real: three nats-server nodes on loopback, joined
// in one cluster, with JetStream and their MQTT listeners (support/nats_cluster.h). The host is
// given the three nodes as its list of brokers (--mqtt URL,URL,URL), as a site names the nodes
// of its cluster; the test's subscriber and its writer use node 3 throughout. Node 1, the host's,
// is killed mid-run: the host must be on the next node within the stated time, lose no change of
// a value (its store covers the gap), and every /set the cluster took must be executed at most
// once and answered once, as the simulator's write log counts. NATS speaks MQTT 3.1.1 only: the
// host's first MQTT 5 attempt falls back.
//
// The writer is a careful client: a write counts as sent once the broker acknowledged it
// (PUBACK), and one whose acknowledgement does not come (a node that takes no QoS 1 message
// while the cluster elects the dead node's successors) is sent again, as a message of its own
// (its value one more), so that every message can be told apart at the host and in the write log.
#include "gateway_e2e.h"
#include "nats_cluster.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace gateway_e2e;

namespace {

const char kPrefix[] = "site/line1";
// The time the host may take from the death of its node to its connection to the next: the
// host's back-off (1 s after a loss), and about ten seconds more when the stream leader of the
// cluster's record of the host's session was the dead node (NATS elects a new one first, and
// refuses the connection meanwhile: the host then tries the node after).
constexpr int kFailOverMs = 30000;
// Writes, one every 100 ms, and the attempts a write may take; write k's attempt a carries the
// value 1000 + 10 k + a.
constexpr int kWrites = 40;
constexpr int kAttempts = 10;

// One QoS 1 message, by mosquitto_pub; true once the broker acknowledged it (its PUBACK came).
bool publishAcknowledged(int port, const QString& topic, const QByteArray& payload) {
    const e2e::RunResult r = e2e::run(QStringLiteral("mosquitto_pub"),
                                      {"-d", "-h", "127.0.0.1", "-p", QString::number(port), "-q",
                                       "1", "-t", topic, "-m", QString::fromUtf8(payload)},
                                      10000);
    return r.exitCode == 0 && r.out.contains(QLatin1String("received PUBACK"));
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QThread::msleep(50);
    }
    return true;
}

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NatsCluster::available()) GTEST_SKIP() << "nats-server is not installed";
        ASSERT_TRUE(sim.ready());
        cluster.reset(new NatsCluster(ws.path(".")));
        ASSERT_TRUE(cluster->start()) << cluster->log(0).toStdString();
    }
    QString topic(const QString& label) const {
        return QStringLiteral("%1/%2").arg(kPrefix, label);
    }
    // The simulator's write log: one line per executed write, its value last.
    QStringList writeLog() const {
        QFile f(ws.path("writes.log"));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    Workspace ws;
    Sim sim{{"--quiet", "--live", "--write-log", ws.path("writes.log")}};
    std::unique_ptr<NatsCluster> cluster;
};

}  // namespace

TEST_F(ClusterTest, TheHostMovesToTheNextNodeAndLosesNoChangeNorWrite) {
    // Labels without "." or " ": NATS 2.9's MQTT listener refuses such topics (docs/GATEWAY.md).
    const QString project = ws.project("project.json",
                                       QJsonArray{QJsonObject{{"label", "Counter"},
                                                              {"area", 3},
                                                              {"address", "100"},
                                                              {"count", 2},
                                                              {"type", "uint32"}},
                                                  QJsonObject{{"label", "Setpoint"},
                                                              {"area", 3},
                                                              {"address", "60"},
                                                              {"count", 1},
                                                              {"type", "int16"},
                                                              {"writable", true}}},
                                       QJsonObject{{"defaultStation", 1}, {"writeMode", 2}});
    const int node3 = cluster->mqttPort(2);
    Subscriber sub(node3, topic("#"));
    ASSERT_TRUE(sub.ready());
    // The cluster's three nodes, the host's first.
    const QString brokers = QStringLiteral(
                                "mqtt://127.0.0.1:%1/%2,mqtt://127.0.0.1:%3,"
                                "mqtt://127.0.0.1:%4")
                                .arg(cluster->mqttPort(0))
                                .arg(kPrefix)
                                .arg(cluster->mqttPort(1))
                                .arg(node3);
    HostProcess host(ws.hostArgs(project, sim.device()) + QStringList{"--interval", "100", "--mqtt",
                                                                      brokers, "--store",
                                                                      ws.path("line1.store")});
    ASSERT_TRUE(host.waitForError("the broker does not speak MQTT 5; using MQTT 3.1.1", 30000))
        << host.errors().toStdString();
    ASSERT_TRUE(host.waitForError(
        QStringLiteral("connected to 127.0.0.1:%1").arg(cluster->mqttPort(0)), 30000))
        << host.errors().toStdString();
    ASSERT_FALSE(sub.waitFor(topic("Counter "), "good", 30000).isEmpty())
        << host.errors().toStdString();
    ASSERT_FALSE(sub.waitFor(topic("status "), "online", 30000).isEmpty());

    // Writes, one every 100 ms, before, during and after the switch, from a writer of their own.
    // acked[k]: the value of write k's attempt that the broker acknowledged; sent: every value
    // sent, acknowledged or not.
    std::vector<int> acked(kWrites, -1);
    std::vector<int> sent;
    std::mutex writerMutex;
    std::atomic<int> written{0};
    std::atomic<bool> writerFailed{false};
    std::thread writer([&] {
        for (int k = 0; k < kWrites && !writerFailed; ++k) {
            int a = 0;
            for (; a < kAttempts; ++a) {
                const int value = 1000 + 10 * k + a;
                {
                    std::lock_guard<std::mutex> lock(writerMutex);
                    sent.push_back(value);
                }
                if (publishAcknowledged(node3, topic("Setpoint/set"), QByteArray::number(value))) {
                    std::lock_guard<std::mutex> lock(writerMutex);
                    acked[size_t(k)] = value;
                    break;
                }
                QThread::msleep(200);
            }
            if (a == kAttempts) writerFailed = true;
            written = k + 1;
            QThread::msleep(100);
        }
    });
    ASSERT_TRUE(waitFor([&] { return written >= 10 || writerFailed; }));
    cluster->kill(0);
    QElapsedTimer sinceKill;
    sinceKill.start();
    // The host tries the next node of its list, and the one after while that one refuses.
    QString movedTo;
    {
        QElapsedTimer t;
        t.start();
        while (movedTo.isEmpty() && t.elapsed() < kFailOverMs) {
            const QString log = host.errors();
            for (int n : {1, 2})
                if (log.contains(QStringLiteral("mqtt: connected to 127.0.0.1:%1 again")
                                     .arg(cluster->mqttPort(n))))
                    movedTo = QStringLiteral("node %1").arg(n + 1);
            QThread::msleep(50);
        }
    }
    const qint64 failOverMs = sinceKill.elapsed();
    writer.join();
    ASSERT_FALSE(writerFailed) << "node 3 acknowledged no /set in " << kAttempts << " attempts";
    ASSERT_FALSE(movedTo.isEmpty()) << host.errors().toStdString() << "\nnode 2:\n"
                                    << cluster->log(1).toStdString();

    // Each message's outcome; a /result whose acknowledgement died with node 1 comes again, the
    // same message: once per value is what counts.
    const auto results = [&] {
        QHash<QString, QString> byValue;
        for (const QString& l : sub.linesFor(topic("Setpoint/result "))) {
            const QString value = payloadObject(l).value("value").toString();
            EXPECT_TRUE(!byValue.contains(value) || byValue.value(value) == l)
                << "two outcomes of " << value.toStdString();
            byValue.insert(value, l);
        }
        return byValue;
    };
    const auto ackedWithoutResult = [&] {
        const QHash<QString, QString> r = results();
        QStringList missing;
        for (int v : acked)
            if (!r.contains(QString::number(v))) missing << QString::number(v);
        return missing;
    };
    ASSERT_TRUE(waitFor([&] { return ackedWithoutResult().isEmpty(); }))
        << "acknowledged, and no outcome: " << ackedWithoutResult().join(' ').toStdString()
        << "\nexecuted: " << writeLog().join('|').toStdString() << "\n"
        << host.errors().toStdString();
    ASSERT_TRUE(waitFor([&] {
        const QStringList stats = sub.linesFor(topic("status/stats "));
        return !stats.isEmpty() &&
               payloadObject(stats.last()).value("store").toObject().value("waiting").toInt() == 0;
    })) << host.errors().toStdString();
    // The host writes through its new node: a write sent once the cluster settled is executed.
    ASSERT_TRUE(waitFor([&] {
        const QByteArray last = QByteArray::number(2000 + results().size());
        if (!publishAcknowledged(node3, topic("Setpoint/set"), last)) return false;
        return !sub.waitFor(topic("Setpoint/result "), "\"value\":\"" + last + "\"", 5000)
                    .isEmpty() &&
               sub.waitFor(topic("Setpoint/result "), "\"value\":\"" + last + "\"")
                   .contains("confirmed");
    })) << host.errors().toStdString();

    QHash<QString, QJsonObject> outcome;
    for (const QString& l : results())
        outcome.insert(payloadObject(l).value("value").toString(), payloadObject(l));
    QHash<QString, int> executed;
    for (const QString& line : writeLog()) executed[line.split(' ').last()] += 1;
    int confirmed = 0, refused = 0, resent = 0;
    for (int value : sent) {
        const QString v = QString::number(value);
        const bool wasAcked = std::find(acked.begin(), acked.end(), value) != acked.end();
        resent += wasAcked ? 0 : 1;
        // A message without an acknowledgement may not have reached the cluster; one that did
        // is answered and executed as any other.
        if (!outcome.contains(v)) {
            EXPECT_FALSE(wasAcked) << v.toStdString();
            EXPECT_EQ(executed.value(v), 0) << v.toStdString() << " ran without an outcome";
            continue;
        }
        const QString how = outcome[v].value("outcome").toString();
        if (how == "confirmed") {
            ++confirmed;
            EXPECT_EQ(executed.value(v), 1) << v.toStdString();
        } else {
            ++refused;
            EXPECT_TRUE(how == "refused" || how == "superseded") << how.toStdString();
            EXPECT_FALSE(outcome[v].value("reason").toString().isEmpty() &&
                         outcome[v].value("supersededBy").toString().isEmpty())
                << v.toStdString();
            EXPECT_EQ(executed.value(v), 0) << v.toStdString();
        }
    }
    EXPECT_GE(confirmed, 5);  // those before the kill at least
    std::printf(
        "the host was on %s %lld ms after the kill; of %d writes (%d messages sent again "
        "without an acknowledgement) %d confirmed, %d refused with their reason\n",
        qPrintable(movedTo), static_cast<long long>(failOverMs), kWrites, resent, confirmed,
        refused);

    // No change of the counter missing: live on node 1, then from the store and live on the
    // next node.
    QSet<int> seen;
    int late = 0;
    for (const QString& l : sub.lines()) {
        if (l.startsWith(topic("Counter ")) || l.startsWith(topic("Counter/history ")))
            seen.insert(payloadObject(l).value("value").toInt());
        late += l.startsWith(topic("Counter/history ")) ? 1 : 0;
    }
    EXPECT_GE(late, 1);  // the gap had a change, and the store kept it
    ASSERT_FALSE(seen.isEmpty());
    const int low = *std::min_element(seen.begin(), seen.end());
    const int high = *std::max_element(seen.begin(), seen.end());
    EXPECT_GT(high - low, 4);
    for (int n = low; n <= high; ++n) EXPECT_TRUE(seen.contains(n)) << "the change to " << n;
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}
