// SPDX-License-Identifier: MIT
// tessal-host against a clustered broker for real: three nats-server nodes on loopback, joined
// in one cluster, with JetStream and their MQTT listeners (support/nats_cluster.h). The host
// reaches the cluster as a site does, through the address of its load balancer (a relay of the
// test's own that sends new connections to a node that is up); the test's subscriber and its
// writer use node 3 throughout. Node 1, the host's, is killed mid-run: the host must be on node 2
// within the stated time, lose no change of a value (its store covers the gap), and every /set
// sent meanwhile must be executed exactly once or refused with its reason, as the simulator's
// write log counts. NATS speaks MQTT 3.1.1 only: the host's first MQTT 5 attempt falls back.
#include "broker_relay.h"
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
#include <thread>

using namespace gateway_e2e;

namespace {

const char kPrefix[] = "site/line1";
// The time the host may take from the death of its node to its connection through the next:
// the balancer's two seconds and the host's back-off, and about ten seconds more when the stream
// leader of the cluster's record of the host's session was the dead node (NATS elects a new one
// first, and refuses the connection meanwhile).
constexpr int kFailOverMs = 30000;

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
    BrokerRelay balancer(cluster->mqttPort(0));
    const int node3 = cluster->mqttPort(2);
    Subscriber sub(node3, topic("#"));
    ASSERT_TRUE(sub.ready());
    HostProcess host(
        ws.hostArgs(project, sim.device()) +
        QStringList{"--interval", "100", "--mqtt",
                    QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(balancer.port()).arg(kPrefix),
                    "--store", ws.path("line1.store")});
    ASSERT_TRUE(host.waitForError("the broker does not speak MQTT 5; using MQTT 3.1.1", 30000))
        << host.errors().toStdString();
    ASSERT_FALSE(sub.waitFor(topic("Counter "), "good", 30000).isEmpty())
        << host.errors().toStdString();
    ASSERT_FALSE(sub.waitFor(topic("status "), "online", 30000).isEmpty());

    // Writes, one every 100 ms, before, during and after the switch, from a writer of their own.
    const int writes = 40;
    std::atomic<int> written{0};
    std::atomic<bool> writerFailed{false};
    std::thread writer([&] {
        for (int k = 0; k < writes && !writerFailed; ++k) {
            // A node that takes no QoS 1 message while the cluster elects the dead node's
            // successors (a second or so) is asked again, as a writer that got no PUBACK would.
            QElapsedTimer trying;
            trying.start();
            while (!publish(node3, topic("Setpoint/set"), QByteArray::number(1000 + k)))
                if (trying.elapsed() > 30000) writerFailed = true;
            written = k + 1;
            QThread::msleep(100);
        }
    });
    ASSERT_TRUE(waitFor([&] { return written >= 10 || writerFailed; }));
    cluster->kill(0);
    QElapsedTimer sinceKill;
    sinceKill.start();
    // The balancer's health check takes the dead node out after two seconds (the counter moves
    // at least once meanwhile, with no node for the host).
    QThread::msleep(2000);
    balancer.setUpstream(cluster->mqttPort(1));
    const bool movedOn = host.waitForError(
        "connected to 127.0.0.1:" + QString::number(balancer.port()) + " again", kFailOverMs);
    const qint64 failOverMs = sinceKill.elapsed();
    writer.join();
    ASSERT_FALSE(writerFailed) << "node 3 took no /set for 30 s";
    ASSERT_TRUE(movedOn) << host.errors().toStdString() << "\nnode 2:\n"
                         << cluster->log(1).toStdString();

    // Every /set has its outcome, and the store is empty again.
    const auto results = [&] {
        // A /result whose acknowledgement died with node 1 comes again, the same message: the
        // outcome of a write is what counts, once per write.
        QHash<QString, QString> byValue;
        for (const QString& l : sub.linesFor(topic("Setpoint/result "))) {
            const QString value = payloadObject(l).value("value").toString();
            EXPECT_TRUE(!byValue.contains(value) || byValue.value(value) == l)
                << "two outcomes of " << value.toStdString();
            byValue.insert(value, l);
        }
        return byValue;
    };
    ASSERT_TRUE(waitFor([&] { return results().size() >= writes; })) << results().size() << "\n"
                                                                     << host.errors().toStdString();
    ASSERT_TRUE(waitFor([&] {
        const QStringList stats = sub.linesFor(topic("status/stats "));
        return !stats.isEmpty() &&
               payloadObject(stats.last()).value("store").toObject().value("waiting").toInt() == 0;
    })) << host.errors().toStdString();
    // The host writes through node 2: a write sent once the cluster settled is executed.
    ASSERT_TRUE(waitFor([&] {
        const QByteArray last = QByteArray::number(2000 + results().size());
        if (!publish(node3, topic("Setpoint/set"), last)) return false;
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
    int confirmed = 0, refused = 0;
    for (int k = 0; k < writes; ++k) {
        const QString value = QString::number(1000 + k);
        ASSERT_TRUE(outcome.contains(value)) << value.toStdString();
        const QString how = outcome[value].value("outcome").toString();
        if (how == "confirmed") {
            ++confirmed;
            EXPECT_EQ(executed.value(value), 1) << value.toStdString();
        } else {
            ++refused;
            EXPECT_TRUE(how == "refused" || how == "superseded") << how.toStdString();
            EXPECT_FALSE(outcome[value].value("reason").toString().isEmpty() &&
                         outcome[value].value("supersededBy").toString().isEmpty())
                << value.toStdString();
            EXPECT_EQ(executed.value(value), 0) << value.toStdString();
        }
    }
    EXPECT_GE(confirmed, 5);  // those before the kill at least
    std::printf(
        "the host was on the next node %lld ms after the kill; %d writes confirmed, %d "
        "refused with their reason\n",
        static_cast<long long>(failOverMs), confirmed, refused);

    // No change of the counter missing: live on node 1, then from the store and live on node 2.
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
