// SPDX-License-Identifier: MIT
// Store and forward in JSON end to end: tessal-host polls tessal-plcsim's live values and
// reaches a real mosquitto through a relay that the test cuts and restores, while the test's
// subscriber stays connected to the broker itself and sees everything. What the host could not
// publish waits in its store (--store) and arrives on PREFIX/LABEL/history once the broker is
// back, in order, with the time it changed, beside the live values; a host killed mid-outage
// delivers what it had stored once started again.
#include "broker_relay.h"
#include "gateway_e2e.h"
#include "store/change_store.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>

using namespace gateway_e2e;

namespace {

const char kPrefix[] = "site/line1";

// The simulator's live counter (one more every second), its triangle (one more every 10 ms, up
// and down), and a word that never changes.
QJsonObject counter() {
    return {
        {"label", "Counter"}, {"area", 3}, {"address", "100"}, {"count", 2}, {"type", "uint32"}};
}
QJsonObject level() {
    return {{"label", "Level"}, {"area", 3},       {"address", "20"},
            {"count", 1},       {"type", "int16"}, {"unit", "%"}};
}
QJsonObject steady() {
    return {{"label", "Steady"}, {"area", 3}, {"address", "0"}, {"count", 1}, {"type", "int16"}};
}

struct Row {
    QString key;
    qint64 ts = 0;
    QByteArray value;
};

// What the store holds now, in order, read beside the host as any SQLite reader may.
QVector<Row> storedRows(const QString& path) {
    QVector<Row> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT k.key, c.ts, c.value FROM changes c JOIN keys k ON "
                               "k.id = c.key ORDER BY c.id",
                               -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW)
                rows.append(Row{
                    QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))),
                    sqlite3_column_int64(stmt, 1),
                    QByteArray(static_cast<const char*>(sqlite3_column_blob(stmt, 2)),
                               sqlite3_column_bytes(stmt, 2))});
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

int rowsOf(const QVector<Row>& rows, const QString& key) {
    return int(std::count_if(rows.begin(), rows.end(), [&](const Row& r) { return r.key == key; }));
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QThread::msleep(50);
    }
    return true;
}

qint64 tsOf(const QJsonObject& payload) {
    return QDateTime::fromString(payload.value("ts").toString(), Qt::ISODateWithMs)
        .toMSecsSinceEpoch();
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.ready());
        ASSERT_TRUE(sim.ready());
    }
    QString topic(const QString& label) const {
        return QStringLiteral("%1/%2").arg(kPrefix, label);
    }
    QStringList hostArgs(const QString& project) const {
        return ws.hostArgs(project, sim.device()) +
               QStringList{"--interval",
                           "100",
                           "--mqtt",
                           QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(relay.port()).arg(kPrefix),
                           "--store",
                           ws.path("line1.store")};
    }
    // The store's stats object of the last PREFIX/status/stats message.
    QJsonObject storeStats(Subscriber& sub) {
        const QStringList stats = sub.linesFor(topic("status/stats "));
        return stats.isEmpty() ? QJsonObject()
                               : payloadObject(stats.last()).value("store").toObject();
    }

    Workspace ws;
    Broker broker{ws.path(".")};
    BrokerRelay relay{broker.port()};
    Sim sim{{"--quiet", "--live"}};
};

}  // namespace

TEST_F(StoreTest, WhatWaitedArrivesInOrderOnTheHistoryTopicsAfterTheLiveValues) {
    const QString project = ws.project("project.json", QJsonArray{counter(), level()});
    Subscriber sub(broker.port(), topic("#"));
    ASSERT_TRUE(sub.ready());
    HostProcess host(hostArgs(project));
    ASSERT_FALSE(sub.waitFor(topic("Counter "), "good", 20000).isEmpty())
        << host.errors().toStdString();

    // The broker goes away for the host; the counter moves on meanwhile.
    relay.cut();
    ASSERT_TRUE(host.waitForError("lost the broker", 20000)) << host.errors().toStdString();
    ASSERT_TRUE(waitFor([&] { return rowsOf(storedRows(ws.path("line1.store")), "Counter") >= 3; }))
        << host.errors().toStdString();
    const int cutAt = sub.lines().size();
    relay.restore();

    // Everything waiting arrives, and the store says so.
    ASSERT_TRUE(waitFor([&] {
        const QJsonObject s = storeStats(sub);
        return s.value("forwarded").toInt() >= 3 && s.value("waiting").toInt() == 0;
    })) << host.errors().toStdString();
    ASSERT_FALSE(sub.waitFor(topic("Counter "), "good", 5000).isEmpty());
    const QStringList lines = sub.lines();
    const QJsonObject store = storeStats(sub);
    EXPECT_EQ(store.value("dropped").toInt(), 0);

    // No change of the counter is missing: what went live and what came from the store make
    // every number from the first seen to the last; the stored ones come in order, each with
    // the time it changed, and after the live values of the new connection.
    QSet<int> seen;
    QList<int> history;
    QList<qint64> historyTs;
    int firstHistory = -1, firstLiveAfter = -1;
    for (int i = 0; i < lines.size(); ++i) {
        const QString& l = lines[i];
        const QJsonObject o = payloadObject(l);
        if (l.startsWith(topic("Counter/history "))) {
            if (firstHistory < 0) firstHistory = i;
            history << o.value("value").toInt();
            historyTs << tsOf(o);
            EXPECT_EQ(o.value("quality").toString(), "good") << l.toStdString();
            seen.insert(o.value("value").toInt());
        } else if (l.startsWith(topic("Counter "))) {
            if (i >= cutAt && firstLiveAfter < 0) firstLiveAfter = i;
            seen.insert(o.value("value").toInt());
        }
    }
    ASSERT_GE(history.size(), 3) << lines.join('\n').toStdString();
    for (int i = 1; i < history.size(); ++i) {
        EXPECT_EQ(history[i], history[i - 1] + 1) << i;
        EXPECT_GT(historyTs[i], historyTs[i - 1]) << i;
    }
    const int low = *std::min_element(seen.begin(), seen.end());
    const int high = *std::max_element(seen.begin(), seen.end());
    for (int n = low; n <= high; ++n) EXPECT_TRUE(seen.contains(n)) << "the change to " << n;
    EXPECT_GT(firstHistory, firstLiveAfter);
    EXPECT_GE(firstLiveAfter, cutAt);

    // The triangle's stored changes come in the order of their times, with the unit.
    qint64 lastTs = 0;
    int levels = 0;
    for (const QString& l : sub.linesFor(topic("Level/history "))) {
        const QJsonObject o = payloadObject(l);
        EXPECT_GE(tsOf(o), lastTs) << l.toStdString();
        EXPECT_EQ(o.value("unit").toString(), "%");
        lastTs = tsOf(o);
        ++levels;
    }
    EXPECT_GT(levels, 3);

    // History is not retained: a consumer that comes later gets the live values only.
    Subscriber late(broker.port(), topic("+/history"));
    QThread::msleep(500);
    EXPECT_TRUE(late.lines().isEmpty()) << late.lines().join('\n').toStdString();
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

TEST_F(StoreTest, AHostKilledMidOutageDeliversWhatItHadStoredOnceStartedAgain) {
    relay.cut();  // the broker is away from the start
    {
        HostProcess host(
            hostArgs(ws.project("project.json", QJsonArray{counter(), level(), steady()})));
        ASSERT_TRUE(waitFor([&] {
            const QVector<Row> rows = storedRows(ws.path("line1.store"));
            return rowsOf(rows, "Counter") >= 3 && rowsOf(rows, "Steady") >= 1;
        })) << host.errors().toStdString();
        host.kill();
    }
    // Everything it committed before the kill.
    const QVector<Row> stored = storedRows(ws.path("line1.store"));
    ASSERT_GE(rowsOf(stored, "Counter"), 3);

    // Started again with a project that no longer has "Steady": its changes cannot go out.
    relay.restore();
    Subscriber sub(broker.port(), topic("#"));
    ASSERT_TRUE(sub.ready());
    HostProcess host(hostArgs(ws.project("again.json", QJsonArray{counter(), level()})));
    ASSERT_TRUE(host.waitForError("change(s) waiting", 20000)) << host.errors().toStdString();
    ASSERT_TRUE(waitFor([&] {
        const QJsonObject s = storeStats(sub);
        return s.value("waiting").toInt() == 0 && s.contains("forwarded");
    })) << host.errors().toStdString();

    // Each stored change, in its order per variable, with its own time.
    QHash<QString, QVector<QJsonObject>> history;
    for (const QString& l : sub.lines()) {
        for (const QString& label : {QStringLiteral("Counter"), QStringLiteral("Level")})
            if (l.startsWith(topic(label + "/history "))) history[label].append(payloadObject(l));
    }
    QHash<QString, int> next;
    int delivered = 0;
    for (const Row& r : stored) {
        if (r.key == "Steady") continue;
        const QVector<QJsonObject>& got = history.value(r.key);
        int& at = next[r.key];
        while (at < got.size() && !(tsOf(got[at]) == r.ts &&
                                    QJsonValue(got[at].value("value")).toVariant().toString() ==
                                        QString::fromUtf8(r.value)))
            ++at;
        EXPECT_LT(at, got.size()) << r.key.toStdString() << " " << r.value.toStdString() << " at "
                                  << r.ts;
        ++at;
        ++delivered;
    }
    EXPECT_GE(delivered, 4);
    const QJsonObject store = storeStats(sub);
    EXPECT_EQ(store.value("droppedUnknown").toInt(), rowsOf(stored, "Steady"));
    EXPECT_EQ(store.value("dropped").toInt(), rowsOf(stored, "Steady"));
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

TEST(StoreCommandLine, MistakesAreRefusedBeforeAnythingIsPolled) {
    Workspace ws;
    const QString ok = ws.project("ok.json", QJsonArray{counter()});
    // A label whose value topic would be another's history topic, with a store only.
    const QString history = ws.project(
        "history.json",
        QJsonArray{counter(),
                   QJsonObject{
                       {"label", "Counter/history"}, {"area", 3}, {"address", "0"}, {"count", 1}}});
    const QString store = ws.path("line1.store");
    struct Case {
        QString project;
        QStringList args;
        const char* message;  // empty: no mistake
    };
    const Case cases[] = {
        {ok, {"--store", store}, "--store keeps what the broker could not take: it needs --mqtt"},
        {ok,
         {"--mqtt", "mqtt://h/p", "--store-rate", "10"},
         "the --store-... options need --store"},
        {ok,
         {"--mqtt", "mqtt://h/p", "--store", store, "--store-rate", "0"},
         "--store-rate must be an integer 1..1000000, not \"0\""},
        {ok,
         {"--mqtt", "mqtt://h/p", "--store", store, "--store-max-mb", "lots"},
         "--store-max-mb must be an integer 1..1048576"},
        {ok,
         {"--mqtt", "mqtt://h/p", "--store", store, "--store-max-age-h", "0"},
         "--store-max-age-h must be an integer"},
        {history,
         {"--mqtt", "mqtt://h/p", "--store", store},
         "the label \"Counter/history\" ends in the level \"history\""},
        {ok,
         {"--mqtt", "mqtt://h/p", "--store", ws.path("no/such/dir/s.store")},
         "--store: the store"},
    };
    for (const Case& c : cases) {
        const RunResult r =
            e2e::run(HOST_PATH, ws.hostArgs(c.project, "/nonexistent-port") + c.args);
        EXPECT_EQ(r.exitCode, 2) << c.message << " <- " << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.message)) << c.message << " <- " << r.err.toStdString();
    }
    // Without a store that label is no one's history.
    Sim sim{{"--quiet"}};
    ASSERT_TRUE(sim.ready());
    const RunResult plain =
        e2e::run(HOST_PATH,
                 ws.hostArgs(history, sim.device()) +
                     QStringList{"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1/p").arg(freePort()),
                                 "--passes", "1"});
    EXPECT_EQ(plain.exitCode, 0) << plain.err.toStdString();
    // A store holds one line's changes: another line's host does not take it.
    {
        host::ChangeStore other;
        QString error;
        ASSERT_TRUE(other.open(store, "json site/line2", host::StoreBounds(), &error));
    }
    const RunResult taken =
        e2e::run(HOST_PATH, ws.hostArgs(ok, "/nonexistent-port") +
                                QStringList{"--mqtt", "mqtt://h/p", "--store", store});
    EXPECT_EQ(taken.exitCode, 2);
    EXPECT_TRUE(taken.err.contains("it holds the changes of json site/line2, not of json p"))
        << taken.err.toStdString();
}
