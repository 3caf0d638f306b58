// SPDX-License-Identifier: MIT
// Store and forward in Sparkplug B end to end: tessal-host --sparkplug --store polls the
// simulator's live values and reaches a real mosquitto through a relay that the test cuts and
// restores; the test's subscriber, on the broker itself, records every message and Eclipse
// Tahu's decoder reads them. The changes made while the node was not born come after the new
// births as DDATA metrics with is_historical, their own timestamps, in order, in the session's
// seq, at QoS 1.
#include "broker_relay.h"
#include "gateway_e2e.h"
#include "tahu_decoder.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>

using namespace gateway_e2e;

namespace {

const char kNode[] = "spBv1.0/Plant/%1/tessal";

QString topicOf(const char* type, const QString& device = QString()) {
    QString t = QString::fromLatin1(kNode).arg(QLatin1String(type));
    if (!device.isEmpty()) t += QLatin1Char('/') + device;
    return t;
}

struct SpMessage {
    QString topic;
    int qos = 0;
    QJsonObject payload;  // as Tahu decoded it
    QJsonArray metrics() const { return payload.value("metrics").toArray(); }
    int seq() const { return payload.value("seq").toString("-1").toInt(); }
};

// Every message under spBv1.0/Plant/#, in the order the broker delivered them, decoded by Tahu as
// a host application reads them (data with the datatypes of the births before it).
QVector<SpMessage> decoded(Subscriber& sub) {
    QVector<SpMessage> out;
    QVector<QPair<QString, QByteArray>> payloads;
    for (const QString& line : sub.lines()) {
        const QStringList f = line.split(QLatin1Char(' '));
        SpMessage m;
        m.topic = f.value(0);
        m.qos = f.value(1).toInt();
        out.append(m);
        payloads.append(qMakePair(m.topic, QByteArray::fromHex(f.value(3).toLatin1())));
    }
    const QVector<QJsonObject> d = tahu::Stream().decode(payloads);
    for (int k = 0; k < d.size() && k < out.size(); ++k) out[k].payload = d[k];
    return out;
}

int storedCount(const QString& path, const QString& key) {
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* stmt = nullptr;
        const char* sql = key.isEmpty()
                              ? "SELECT count(*) FROM changes"
                              : "SELECT count(*) FROM changes c JOIN keys k ON k.id = c.key WHERE "
                                "k.key = ?1";
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
            const QByteArray k = key.toUtf8();
            if (!key.isEmpty()) sqlite3_bind_text(stmt, 1, k.constData(), k.size(), SQLITE_STATIC);
            if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return n;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QThread::msleep(100);
    }
    return true;
}

QJsonObject metricNamed(const QJsonArray& metrics, const QString& name) {
    for (const QJsonValue& v : metrics)
        if (v.toObject().value("name").toString() == name) return v.toObject();
    return QJsonObject();
}

// How the node stops being born: the broker goes away (the relay cut), or, with a primary host,
// that host goes offline while the broker stays.
enum class Outage { BrokerGone, PrimaryHostOffline };

bool publishState(int port, bool online) {
    return publish(port, "spBv1.0/STATE/scada",
                   QStringLiteral("{\"online\": %1, \"timestamp\": %2}")
                       .arg(online ? "true" : "false")
                       .arg(QDateTime::currentMSecsSinceEpoch())
                       .toUtf8(),
                   true);
}

class SparkplugStore : public ::testing::TestWithParam<Outage> {};

}  // namespace

TEST_P(SparkplugStore, ChangesMadeWhileTheNodeWasNotBornComeAsHistoricalMetricsAfterTheBirths) {
    REQUIRE_TAHU();
    const bool primary = GetParam() == Outage::PrimaryHostOffline;
    Workspace ws;
    Broker broker{ws.path(".")};
    ASSERT_TRUE(broker.ready());
    BrokerRelay relay(broker.port());
    Sim sim{{"--quiet", "--live"}};
    ASSERT_TRUE(sim.ready());
    // The simulator's counter (one more a second) and its triangle (one more every 10 ms).
    const QString project = ws.project("project.json",
                                       QJsonArray{QJsonObject{{"label", "Counter"},
                                                              {"area", 3},
                                                              {"address", "100"},
                                                              {"count", 2},
                                                              {"type", "int32"}},
                                                  QJsonObject{{"label", "Level"},
                                                              {"area", 3},
                                                              {"address", "20"},
                                                              {"count", 1},
                                                              {"type", "int16"}}},
                                       QJsonObject{{"defaultStation", 1}});
    const QString store = ws.path("node.store");
    Subscriber sub(broker.port(), "spBv1.0/Plant/#", {"-F", "%t %q %r %x"});
    ASSERT_TRUE(sub.ready());
    QStringList args =
        ws.hostArgs(project, sim.device()) +
        QStringList{"--interval",  "100",
                    "--mqtt",      QStringLiteral("mqtt://127.0.0.1:%1").arg(relay.port()),
                    "--sparkplug", "Plant/tessal",
                    "--store",     store};
    if (primary) {
        args << "--sparkplug-primary"
             << "scada";
        ASSERT_TRUE(publishState(broker.port(), true));
    }
    HostProcess host(args);
    const auto count = [&](const QString& topic) {
        const QStringList lines = sub.lines();
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const QString& l) { return l.startsWith(topic + ' '); }));
    };
    ASSERT_TRUE(waitFor([&] { return count(topicOf("DBIRTH", "station-1")) == 1; }))
        << host.errors().toStdString();

    if (primary) {
        ASSERT_TRUE(publishState(broker.port(), false));
        ASSERT_TRUE(host.waitForError("went offline", 20000)) << host.errors().toStdString();
    } else {
        relay.cut();
        ASSERT_TRUE(host.waitForError("lost the broker", 20000)) << host.errors().toStdString();
    }
    ASSERT_TRUE(waitFor([&] { return storedCount(store, "station-1/Counter") >= 3; }))
        << host.errors().toStdString();
    if (primary)
        ASSERT_TRUE(publishState(broker.port(), true));
    else
        relay.restore();
    // Born again, and the store emptied: every change acknowledged by the broker.
    ASSERT_TRUE(waitFor([&] { return count(topicOf("DBIRTH", "station-1")) == 2; }))
        << host.errors().toStdString();
    ASSERT_TRUE(waitFor([&] { return storedCount(store, QString()) == 0; }))
        << host.errors().toStdString();
    QThread::msleep(300);  // the last messages on their way to the subscriber
    const QVector<SpMessage> all = decoded(sub);

    // The aliases of the new session's birth.
    int secondBirth = -1;
    for (int i = 0, births = 0; i < all.size(); ++i)
        if (all[i].topic == topicOf("DBIRTH", "station-1") && ++births == 2) secondBirth = i;
    ASSERT_GE(secondBirth, 0);
    const QString counterAlias =
        metricNamed(all[secondBirth].metrics(), "Counter").value("alias").toString();
    ASSERT_FALSE(counterAlias.isEmpty());

    QSet<int> seen;   // every Counter value that reached the subscriber, live or late
    QList<int> late;  // the historical ones, in the order they came
    QList<qint64> lateTs;
    int lastNodeBirth = -1, seq = -1;
    bool deviceBorn = false;  // station-1's birth came in this session
    for (int i = 0; i < all.size(); ++i) {
        const SpMessage& m = all[i];
        ASSERT_FALSE(m.payload.contains("error")) << m.topic.toStdString();
        if (m.topic == topicOf("NBIRTH")) {
            lastNodeBirth = i;
            seq = 0;
            deviceBorn = false;
        } else if (lastNodeBirth >= 0 && m.topic != topicOf("NDEATH")) {
            // seq counts on over live and late messages alike within a session.
            EXPECT_EQ(m.seq(), (seq + 1) % 256) << m.topic.toStdString() << " at " << i;
            seq = m.seq();
        }
        if (m.topic == topicOf("DBIRTH", "station-1")) deviceBorn = true;
        if (m.topic == topicOf("DDEATH", "station-1")) deviceBorn = false;
        for (const QJsonValue& v : m.metrics()) {
            const QJsonObject metric = v.toObject();
            const bool isCounter =
                metric.value("name").toString() == "Counter" ||
                (m.topic.contains("/DDATA/") && metric.value("alias").toString() == counterAlias);
            if (metric.value("isHistorical").toBool()) {
                // Late data of a device after its birth in the same session.
                EXPECT_TRUE(deviceBorn) << "at " << i;
                EXPECT_TRUE(m.topic == topicOf("DDATA", "station-1")) << m.topic.toStdString();
                EXPECT_EQ(m.qos, 1);
                EXPECT_TRUE(metric.contains("timestamp"));
                EXPECT_EQ(metric.value("properties")
                              .toObject()
                              .value("Quality")
                              .toObject()
                              .value("value"),
                          QJsonValue(192));
                if (isCounter) {
                    late << metric.value("value").toInt();
                    lateTs << metric.value("timestamp").toString().toLongLong();
                }
            } else if (m.topic.contains("/DDATA/")) {
                EXPECT_EQ(m.qos, 0);
            }
            if (isCounter && !metric.value("value").isNull())
                seen.insert(metric.value("value").toInt());
        }
    }
    ASSERT_GE(late.size(), 3);
    for (int i = 1; i < late.size(); ++i) {
        EXPECT_EQ(late[i], late[i - 1] + 1) << i;
        EXPECT_GT(lateTs[i], lateTs[i - 1]) << i;
    }
    const int low = *std::min_element(seen.begin(), seen.end());
    const int high = *std::max_element(seen.begin(), seen.end());
    for (int n = low; n <= high; ++n) EXPECT_TRUE(seen.contains(n)) << "the change to " << n;
    // The node says how many wait: none now.
    const QJsonObject waiting = metricNamed(all[lastNodeBirth].metrics(), "Store/Changes Waiting");
    EXPECT_FALSE(waiting.isEmpty());
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Outages, SparkplugStore,
                         ::testing::Values(Outage::BrokerGone, Outage::PrimaryHostOffline),
                         [](const ::testing::TestParamInfo<Outage>& info) {
                             return info.param == Outage::BrokerGone ? "BrokerGone"
                                                                     : "PrimaryHostOffline";
                         });
