// SPDX-License-Identifier: MIT
// The MQTT bridge at the edges of what it delivers and takes, end to end with the simulator and a
// mosquitto broker of the test's own: no station state that is not known goes out retained; a
// change held back by the minimum interval still goes out when the registers then stay still;
// the pending /set messages are bounded at exactly the stated number; a /set the broker delivers
// again after a lost acknowledgement runs once; and the broker is tried again with a back-off that
// doubles.
#include "gateway_e2e.h"
#include "loopback_listener.h"
#include "mqtt_relay.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace gateway_e2e;

namespace {

const char kPrefix[] = "site/edge";

class MqttDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.ready());
        ASSERT_TRUE(sim.ready());
    }
    QString topic(const QString& rest) const { return QStringLiteral("%1/%2").arg(kPrefix, rest); }
    QString brokerUrl(int port) const {
        return QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(port).arg(kPrefix);
    }
    // The host on `port` (the simulator's by default) with the project of `variables`, talking
    // to the broker at `brokerPort` (the test's broker by default).
    QStringList hostArgs(const QJsonArray& variables, const QStringList& extra,
                         const QJsonObject& settings = QJsonObject(), QString port = QString(),
                         int brokerPort = 0) {
        const QString project = ws.project("p.json", variables, settings);
        return ws.hostArgs(project, port.isEmpty() ? sim.device() : port) +
               QStringList{"--silence-ms", "0", "--mqtt",
                           brokerUrl(brokerPort ? brokerPort : broker.port())} +
               extra;
    }
    QStringList writeLog() const { return e2e::readLines(ws.path("writes.log")); }

    Workspace ws;
    Broker broker{ws.path(".")};
    Sim sim{{"--quiet", "--write-log", ws.path("writes.log")}};
};

QJsonObject word(const char* label, int byteAddress, bool writable = false) {
    QJsonObject o{
        {"label", label}, {"area", 3}, {"address", QString::number(byteAddress)}, {"count", 1}};
    if (writable) o["writable"] = true;
    return o;
}

// Waits until `sub` has a line that starts with `start` and contains `part`, or `timeoutMs`;
// the host's log is read meanwhile (a full pipe would hold it up). Returns the lines for `start`.
QStringList waitForLines(Subscriber& sub, HostProcess& host, const QString& start,
                         const QString& part, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        const QStringList lines = sub.linesFor(start);
        for (const QString& l : lines)
            if (l.contains(part)) return lines;
        host.errors();
        QThread::msleep(20);
    }
    return sub.linesFor(start);
}

}  // namespace

// The host stops before its first pass is over (the station answers nothing and the time-out is
// long): no station and no line state is known yet, and none is published, neither while
// running nor with the last values at the stop. Only what is known goes out retained.
TEST_F(MqttDeliveryTest, NoStateThatIsNotKnownIsPublished) {
    Sim silent{{"--quiet", "--drop-every", "1"}};
    ASSERT_TRUE(silent.ready());
    Subscriber sub(broker.port(), topic("status/#"));
    ASSERT_TRUE(sub.ready());
    HostProcess host(hostArgs(QJsonArray{word("W", 0)}, {"--timeout-ms", "5000"},
                              QJsonObject{{"retryLimit", 1}}, silent.device()));
    ASSERT_FALSE(sub.waitFor(topic("status "), "online").isEmpty()) << host.errors().toStdString();
    EXPECT_NE(host.stop(), -1);
    ASSERT_FALSE(sub.waitFor(topic("status "), "offline").isEmpty()) << host.errors().toStdString();
    for (const QString& line : sub.lines())
        EXPECT_FALSE(line.startsWith(topic("status/line")) ||
                     line.startsWith(topic("status/station/")))
            << line.toStdString();
}

// Writing coil 321 (area 1 bit 320) sets discrete input 10321, which is area 2 bit 0 (the
// simulator's mirror): "Mirror" changes from 0 to 1 with its quality unchanged, within the
// minimum interval of its first publication, and then stays still. The change is held back, not
// lost: it goes out once the interval is over.
TEST_F(MqttDeliveryTest, AChangeHeldBackByTheMinimumIntervalGoesOutWhenTheRegistersStayStill) {
    Subscriber sub(broker.port(), topic("Mirror"));
    ASSERT_TRUE(sub.ready());
    const QJsonArray vars{
        QJsonObject{{"label", "Mirror"}, {"area", 2}, {"address", "0.0"}, {"count", 1}},
        QJsonObject{{"label", "Coil"}, {"area", 1}, {"address", "40.0"}, {"count", 1}}};
    HostProcess host(hostArgs(
        vars, {"--mqtt-min-interval-ms", "3000", "--mqtt-interval-s", "0", "--write", "Coil=1"}));
    const QStringList lines = waitForLines(sub, host, topic("Mirror "), "\"value\":1", 20000);
    ASSERT_FALSE(lines.isEmpty()) << host.errors().toStdString();
    EXPECT_EQ(payloadObject(lines.first())["value"].toInt(), 0) << lines.first().toStdString();
    EXPECT_EQ(payloadObject(lines.last())["value"].toInt(), 1)
        << "the held change never went out: " << lines.join('|').toStdString()
        << host.errors().toStdString();
    EXPECT_EQ(payloadObject(lines.last())["quality"].toString(), "good");
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    EXPECT_EQ(writeLog().join('|').toStdString(), "1 5 321 1");
}

// The line is down (nobody listens on its port), so no write ends: exactly kMaxPendingWrites
// (1000) /set messages are taken and wait, the next one is refused at once, saying so.
TEST_F(MqttDeliveryTest, ExactlyTheStatedNumberOfSetsWaitAndTheNextIsRefused) {
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    HostProcess host(hostArgs(QJsonArray{word("SP", 80, true)}, {}, QJsonObject(),
                              QStringLiteral("tcp://127.0.0.1:%1").arg(freePort())));
    // Once its own sync message is back, every /set is one sent while the host was there.
    ASSERT_FALSE(sub.waitFor(topic("status/sync ")).isEmpty()) << host.errors().toStdString();
    QList<QByteArray> sets;
    for (int i = 1; i <= 1001; ++i) sets << QByteArray::number(i);
    ASSERT_TRUE(publishAll(broker.port(), topic("SP/set"), sets));
    QStringList results = waitForLines(sub, host, topic("SP/result "), "refused", 30000);
    QThread::msleep(300);  // a second refusal would come in the same burst
    results = sub.linesFor(topic("SP/result "));
    ASSERT_EQ(results.size(), 1) << results.join('\n').toStdString();
    const QJsonObject refused = payloadObject(results.first());
    EXPECT_EQ(refused["outcome"].toString(), "refused");
    EXPECT_EQ(refused["value"].toString(), "1001");
    EXPECT_TRUE(refused["reason"].toString().startsWith("1000 writes from the broker are waiting"))
        << jsonText(refused);
    EXPECT_EQ(host.stop(), 1) << "no good reply: " << host.errors().toStdString();
}

namespace {

// Between the host and the broker: relays the MQTT packets both ways, except that it swallows
// the host's acknowledgement of the first /set it is handed and then drops both connections, as
// a network that fails at that moment does. Later connections are relayed whole.
class LostAckRelay {
public:
    explicit LostAckRelay(int brokerPort)
        : relay_(brokerPort, [this](const MqttRelay::Packet& p) { return look(p); }) {}
    int port() const { return relay_.port(); }
    bool swallowed() const { return swallowed_; }

private:
    MqttRelay::Verdict look(const MqttRelay::Packet& p) {
        if (p.toHost && p.type == 3 && ((p.flags >> 1) & 3) == 1 && setId_ < 0) {
            // A QoS 1 PUBLISH to the host: topic, then its packet id.
            const int topicLength = p.word(0);
            if (p.body.mid(2, topicLength).endsWith("/set")) setId_ = p.word(2 + topicLength);
        }
        if (!p.toHost && p.type == 4 && !swallowed_ && p.word(0) == setId_) {
            swallowed_ = true;  // the acknowledgement is lost with the connection
            return MqttRelay::Verdict::SwallowAndCut;
        }
        return MqttRelay::Verdict::Relay;
    }

    int setId_ = -1;  // the relay's thread only
    std::atomic<bool> swallowed_{false};
    MqttRelay relay_;  // last: its thread ends first
};

}  // namespace

// The host takes a /set and executes it, but its acknowledgement never reaches the broker: the
// broker delivers the message again on the next connection of the session. It is recognised and
// not executed a second time, also where /set messages that waited at the broker are executed;
// the sender gets one outcome.
TEST_F(MqttDeliveryTest, ASetDeliveredAgainAfterALostAcknowledgementRunsOnce) {
    LostAckRelay relay(broker.port());
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    HostProcess host(hostArgs(QJsonArray{word("SP", 80, true)},
                              {"--mqtt-queued-writes", "execute", "--mqtt-interval-s", "0"},
                              QJsonObject(), QString(), relay.port()));
    ASSERT_FALSE(sub.waitFor(topic("status/sync ")).isEmpty()) << host.errors().toStdString();
    ASSERT_TRUE(publish(broker.port(), topic("SP/set"), "4321"));
    EXPECT_TRUE(host.waitForError("mqtt: lost the broker", 10000)) << host.errors().toStdString();
    EXPECT_TRUE(relay.swallowed());
    EXPECT_TRUE(host.waitForError(
        "connected to 127.0.0.1:" + QString::number(relay.port()) + " again", 20000))
        << host.errors().toStdString();
    // Redelivered on the new connection: its handling is logged either way it goes.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000 && !host.errors().contains("delivered again") &&
           writeLog().size() < 2)
        QThread::msleep(20);
    QThread::msleep(300);  // the outcome of the write, and nothing after it
    EXPECT_TRUE(host.errors().contains("delivered again by the broker; executed once only"))
        << host.errors().toStdString();
    EXPECT_EQ(writeLog().join('|').toStdString(), "1 6 40141 4321");
    const QStringList results = sub.linesFor(topic("SP/result "));
    EXPECT_EQ(results.size(), 1) << results.join('\n').toStdString();
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

namespace {

// A broker front that takes every connection and closes it at once; notes when each came.
class ClosingListener {
public:
    ClosingListener() {
        listen_ = gwtest::listenOnLoopback(&port_);
        clock_.start();
        thread_ = std::thread([this] {
            while (!stop_) {
                if (gwtest::pollSocket(listen_, POLLIN, 20) <= 0) continue;
                const int c = ::accept(listen_, nullptr, nullptr);
                if (c < 0) continue;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    times_.push_back(clock_.elapsed());
                }
                ::close(c);
            }
        });
    }
    ~ClosingListener() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    std::vector<qint64> times() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    QElapsedTimer clock_;
    std::mutex mutex_;
    std::vector<qint64> times_;
};

}  // namespace

// Every attempt fails: the wait before the next one doubles from 1 s (1, 2, 4 s ...), so that a
// broker in trouble is not asked every second.
TEST_F(MqttDeliveryTest, TheBrokerIsTriedAgainWithABackOffThatDoubles) {
    ClosingListener front;
    HostProcess host(
        hostArgs(QJsonArray{word("W", 0)}, {}, QJsonObject(), QString(), front.port()));
    QElapsedTimer t;
    t.start();
    while (front.times().size() < 4 && t.elapsed() < 30000) {
        host.errors();
        QThread::msleep(50);
    }
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    const std::vector<qint64> at = front.times();
    std::string shown;
    for (qint64 ms : at) shown += std::to_string(ms) + " ";
    ASSERT_GE(at.size(), 4u) << "attempts at ms: " << shown;
    EXPECT_GE(at[2] - at[1], 1500) << "attempts at ms: " << shown;
    EXPECT_GE(at[3] - at[2], 3000) << "attempts at ms: " << shown;
}

// The broker takes nothing for a while (a relay holds its acknowledgements back) while "Tri"
// moves a hundred times a second, and the line is lost and comes back meanwhile. The values wait
// in the bridge's queue, where a newer one takes the place of the waiting one of its quality and
// a change of quality waits as a message of its own: once the broker takes messages again, of
// what Tri was meanwhile only the last good value before the loss, the stale one and the newest
// arrive, in that order, and the statistics count the values merged.
TEST(MqttQueue, WhileTheBrokerTakesNothingOnlyTheNewestValueOfEachQualityWaits) {
    Workspace ws;
    Broker broker(ws.path("."));
    ASSERT_TRUE(broker.ready());
    MqttRelay relay(broker.port());
    auto sim =
        std::make_unique<Sim>(QStringList{"--quiet", "--live", "--listen", "tcp://127.0.0.1:0"});
    ASSERT_TRUE(sim->ready());
    const QString line = sim->listenUrl();
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    const QString project = ws.project(
        "p.json",
        QJsonArray{QJsonObject{
            {"label", "Tri"}, {"area", 3}, {"address", "20"}, {"count", 1}, {"type", "uint16"}}});
    HostProcess host(
        ws.hostArgs(project, line) +
        QStringList{"--silence-ms", "0", "--mqtt",
                    QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(relay.port()).arg(kPrefix),
                    "--mqtt-interval-s", "0"});
    const QString tri = QStringLiteral("%1/Tri ").arg(kPrefix);
    ASSERT_FALSE(sub.waitFor(tri, "\"good\"").isEmpty()) << host.errors().toStdString();

    relay.holdAcks(true);
    // Once the in-flight window is full nothing more comes: from then on values wait in the host.
    QElapsedTimer still;
    still.start();
    int windowed = -1;
    while (still.elapsed() < 1000) {
        const int now = sub.linesFor(tri).size();
        if (now != windowed) still.restart();
        windowed = now;
        host.errors();
        QThread::msleep(20);
    }
    sim->stop();
    ASSERT_TRUE(host.waitForError("reopening", 10000)) << host.errors().toStdString();
    QThread::msleep(1500);  // passes that find the line down: the value is stale
    sim = std::make_unique<Sim>(QStringList{"--quiet", "--live", "--listen", line});
    ASSERT_TRUE(sim->ready());
    ASSERT_TRUE(host.waitForError("is back", 10000)) << host.errors().toStdString();
    QThread::msleep(500);  // good again, and moving
    const qint64 releasedAt = QDateTime::currentMSecsSinceEpoch();
    relay.holdAcks(false);

    // What waited, and the live values after it.
    QStringList after;
    QElapsedTimer t;
    t.start();
    while ((after = sub.linesFor(tri).mid(windowed)).size() < 5 && t.elapsed() < 20000) {
        host.errors();
        QThread::msleep(20);
    }
    QStringList qualities;
    int madeWhileHeld = 0;
    for (const QString& l : after) {
        const QJsonObject o = payloadObject(l);
        qualities << o["quality"].toString();
        madeWhileHeld +=
            QDateTime::fromString(o["ts"].toString(), Qt::ISODateWithMs).toMSecsSinceEpoch() <
            releasedAt;
    }
    const std::string shown = after.join('\n').toStdString();
    EXPECT_EQ(qualities.mid(0, 3).join(' ').toStdString(), "good stale good") << shown;
    // The last good before the loss and the stale one; the newest may have been made since.
    EXPECT_LE(madeWhileHeld, 3) << shown;
    // The statistics made after the release (every 5 s) count what was merged.
    QJsonObject stats;
    t.restart();
    while (t.elapsed() < 20000) {
        const QStringList lines = sub.linesFor(QStringLiteral("%1/status/stats ").arg(kPrefix));
        if (!lines.isEmpty()) stats = payloadObject(lines.last());
        if (QDateTime::fromString(stats["ts"].toString(), Qt::ISODateWithMs).toMSecsSinceEpoch() >
            releasedAt)
            break;
        host.errors();
        QThread::msleep(50);
    }
    EXPECT_GT(stats["valuesMerged"].toDouble(), 50) << jsonText(stats);
    EXPECT_LE(stats["valuesWaiting"].toDouble(), stats["queueBound"].toDouble()) << jsonText(stats);
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

// The broker is away from the start, so every change of "Tri" (a hundred a second) and of the
// counter waits in the store; then it takes 40 messages a second, far less than Tri alone offers.
// The live values and the stored changes share the in-flight window: the stored changes go out,
// in order, beside live values that keep the window full, and hold no more than their share of
// it (a quarter), so that the live values keep going out at least twice as often.
TEST(MqttQueue, StoredChangesGoOutWithinTheWindowBesideALineThatKeepsItFull) {
    Workspace ws;
    Broker broker(ws.path("."));
    ASSERT_TRUE(broker.ready());
    std::atomic<bool> away{true};
    MqttRelay relay(broker.port(), [&](const MqttRelay::Packet&) {
        return away ? MqttRelay::Verdict::SwallowAndCut : MqttRelay::Verdict::Relay;
    });
    Sim sim({"--quiet", "--live"});
    ASSERT_TRUE(sim.ready());
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    const QString project = ws.project(
        "p.json",
        QJsonArray{
            QJsonObject{
                {"label", "Tri"}, {"area", 3}, {"address", "20"}, {"count", 1}, {"type", "uint16"}},
            QJsonObject{{"label", "Counter"},
                        {"area", 3},
                        {"address", "100"},
                        {"count", 2},
                        {"type", "uint32"}}});
    HostProcess host(
        ws.hostArgs(project, sim.device()) +
        QStringList{"--silence-ms", "0", "--mqtt",
                    QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(relay.port()).arg(kPrefix),
                    "--mqtt-interval-s", "0", "--store", ws.path("line1.store")});
    // An outage of a second and a half once the host has found the broker away: the store has
    // a hundred and more of Tri's changes.
    ASSERT_TRUE(host.waitForError("trying again with back-off", 20000))
        << host.errors().toStdString();
    QThread::msleep(1500);
    relay.paceAcks(25);
    away = false;

    const QString history = QStringLiteral("%1/Tri/history ").arg(kPrefix);
    const QString live = QStringLiteral("%1/Tri ").arg(kPrefix);
    QElapsedTimer t;
    t.start();
    while (sub.linesFor(history).size() < 30 && t.elapsed() < 30000) {
        host.errors();
        QThread::msleep(50);
    }
    const QStringList stored = sub.linesFor(history);
    const int liveSent = sub.linesFor(live).size();
    ASSERT_GE(stored.size(), 30) << host.errors().toStdString();
    EXPECT_GE(liveSent, 2 * stored.size()) << host.errors().toStdString();
    // In the order they were made.
    qint64 last = 0;
    for (const QString& l : stored) {
        const qint64 ts =
            QDateTime::fromString(payloadObject(l)["ts"].toString(), Qt::ISODateWithMs)
                .toMSecsSinceEpoch();
        EXPECT_GE(ts, last) << l.toStdString();
        last = ts;
    }
    relay.paceAcks(0);
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

// With a store no change is lost, neither while the broker takes nothing (the window is full of
// Tri's values, and the counter's changes wait in the bridge's queue, each newer one taking the
// place of the last) nor when the connection then goes and the host is kept away for a moment:
// what the queue merged away and what changed while away come on the history topic, what waited
// when the connection went comes once the host is back, and the counter has every number.
TEST(MqttQueue, WithAStoreNoChangeIsLostWhileTheBrokerTakesNothingNorWhileItIsAway) {
    Workspace ws;
    Broker broker(ws.path("."));
    ASSERT_TRUE(broker.ready());
    std::atomic<bool> away{false};
    MqttRelay relay(broker.port(), [&](const MqttRelay::Packet&) {
        return away ? MqttRelay::Verdict::SwallowAndCut : MqttRelay::Verdict::Relay;
    });
    Sim sim({"--quiet", "--live"});
    ASSERT_TRUE(sim.ready());
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    const QString project = ws.project(
        "p.json",
        QJsonArray{
            QJsonObject{
                {"label", "Tri"}, {"area", 3}, {"address", "20"}, {"count", 1}, {"type", "uint16"}},
            QJsonObject{{"label", "Counter"},
                        {"area", 3},
                        {"address", "100"},
                        {"count", 2},
                        {"type", "uint32"}}});
    HostProcess host(
        ws.hostArgs(project, sim.device()) +
        QStringList{"--silence-ms", "0", "--mqtt",
                    QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(relay.port()).arg(kPrefix),
                    "--mqtt-interval-s", "0", "--store", ws.path("line1.store")});
    const QString counter = QStringLiteral("%1/Counter ").arg(kPrefix);
    const QString history = QStringLiteral("%1/Counter/history ").arg(kPrefix);
    ASSERT_FALSE(sub.waitFor(counter, "\"good\"").isEmpty()) << host.errors().toStdString();

    relay.holdAcks(true);
    QThread::msleep(3000);  // the broker takes nothing: three changes of the counter
    away = true;
    relay.cut();
    ASSERT_TRUE(host.waitForError("lost the broker", 10000)) << host.errors().toStdString();
    QThread::msleep(1500);  // away: one or two more
    relay.holdAcks(false);
    away = false;
    const qint64 backAt = QDateTime::currentMSecsSinceEpoch();

    // Until the statistics made since say that the store is empty again (every 5 s).
    const QString stats = QStringLiteral("%1/status/stats ").arg(kPrefix);
    QElapsedTimer t;
    t.start();
    bool settled = false;
    while (!settled && t.elapsed() < 30000) {
        const QStringList s = sub.linesFor(stats);
        const QJsonObject last = s.isEmpty() ? QJsonObject() : payloadObject(s.last());
        settled =
            QDateTime::fromString(last["ts"].toString(), Qt::ISODateWithMs).toMSecsSinceEpoch() >
                backAt &&
            last["store"].toObject()["waiting"].toInt(-1) == 0;
        host.errors();
        QThread::msleep(50);
    }
    ASSERT_TRUE(settled) << host.errors().toStdString();
    QSet<int> seen;
    for (const QString& l : sub.linesFor(counter) + sub.linesFor(history))
        seen.insert(payloadObject(l)["value"].toInt());
    const int low = *std::min_element(seen.begin(), seen.end());
    const int high = *std::max_element(seen.begin(), seen.end());
    EXPECT_GE(high - low, 5);
    EXPECT_GE(sub.linesFor(history).size(), 3) << "the merged and the away changes";
    for (int n = low; n <= high; ++n)
        EXPECT_TRUE(seen.contains(n))
            << "the change to " << n << "\n"
            << (sub.linesFor(counter) + sub.linesFor(history)).join('\n').toStdString();
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

namespace {

// mosquitto_pub -l, QoS 1: every payload as one message on `topic`, in runs of 16 000 (one
// client's packet ids wrap after 65 535); `meanwhile` is called while it runs.
bool publishMany(int port, const QString& topic, int count, const QByteArray& payload,
                 const std::function<void()>& meanwhile) {
    for (int first = 0; first < count; first += 16000) {
        e2e::ChildProcess p;
        p.start(QStringLiteral("mosquitto_pub"),
                {"-h", "127.0.0.1", "-p", QString::number(port), "-q", "1", "-t", topic, "-l"});
        if (!p.waitForStarted(5000)) return false;
        QByteArray lines;
        for (int i = first; i < std::min(count, first + 16000); ++i) lines += payload + '\n';
        p.write(lines);
        p.closeWriteChannel();
        QElapsedTimer t;
        t.start();
        while (!p.waitForFinished(20)) {
            meanwhile();
            if (t.elapsed() > 60000) return false;
        }
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return false;
    }
    return true;
}

}  // namespace

// The session is kept across a lost connection while the broker's packet ids for the host wrap
// (65 536 messages and more): the /set messages after the wrap have the ids, the topic and the
// payload of those before the loss. Once the host caught up with its sync token, each is a new
// write: every one gets its /result, and the simulator executed exactly those confirmed.
TEST_F(MqttDeliveryTest, AfterThePacketIdsWrapEverySetIsANewWrite) {
    MqttRelay relay(broker.port());
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    HostProcess host(hostArgs(QJsonArray{word("SP", 80, true)}, {"--mqtt-interval-s", "0"},
                              QJsonObject(), QString(), relay.port()));
    const QString sync = topic("status/sync ");
    const QString result = topic("SP/result ");
    const auto drain = [&] {
        host.errors();
        sub.lines();
    };
    const auto waitFor = [&](const QString& start, int count) {
        QElapsedTimer t;
        t.start();
        while (sub.linesFor(start).size() < count && t.elapsed() < 60000) {
            drain();
            QThread::msleep(20);
        }
        return sub.linesFor(start).size();
    };
    ASSERT_EQ(waitFor(sync, 1), 1) << host.errors().toStdString();
    // The broker's ids for the host: 1 was its sync message, 2..1001 these.
    ASSERT_TRUE(publishMany(broker.port(), topic("SP/set"), 1000, "7", drain));
    ASSERT_EQ(waitFor(result, 1000), 1000) << host.errors().toStdString();
    // The broker's acknowledgements of the last /result reach the host (else it would send those
    // again on the next connection, and the subscriber would count them twice).
    for (int i = 0; i < 25; ++i) {
        drain();
        QThread::msleep(20);
    }

    relay.cut();
    ASSERT_EQ(waitFor(sync, 2), 2) << host.errors().toStdString();  // caught up again: id 1002
    // Messages the host ignores take the ids on to just before the wrap at 65 535; the 2000
    // /set after them wrap and take every id the first 1000 had.
    ASSERT_TRUE(publishMany(broker.port(), topic("status/sync"), 64032, "filler", drain));
    ASSERT_TRUE(publishMany(broker.port(), topic("SP/set"), 2000, "7", drain));
    EXPECT_EQ(waitFor(result, 3000), 3000) << host.errors().toStdString();
    QThread::msleep(300);  // nothing more comes
    drain();
    int confirmed = 0;
    for (const QString& l : sub.linesFor(result))
        confirmed += payloadObject(l)["outcome"].toString() == "confirmed";
    EXPECT_EQ(sub.linesFor(result).size(), 3000);
    EXPECT_EQ(writeLog().size(), confirmed);
    EXPECT_FALSE(host.errors().contains("delivered again")) << host.errors().toStdString();
    EXPECT_EQ(relay.connections(), 2);
    EXPECT_EQ(host.stop(), 0);
}

// A run with --passes over four stations ends with the last pass's values (every one of them
// moved: the simulator's triangle) waiting for the broker: the host has them acknowledged, then
// "offline", and says goodbye, so the broker publishes no will and logs no error, and the last
// value of every variable is the one the host ended with.
TEST(MqttStop, AfterThePassesTheLastMessagesAreAcknowledgedAndOfflineComesOnce) {
    Workspace ws;
    const QString log = ws.path("broker.log");
    Broker broker(
        ws.path("."), 0,
        QStringLiteral("allow_anonymous true\nlog_dest file %1\nlog_type all\n").arg(log));
    ASSERT_TRUE(broker.ready());
    Sim sim({"--quiet", "--live", "--stations", "1,2,3,4"});
    ASSERT_TRUE(sim.ready());
    Subscriber status(broker.port(), QStringLiteral("%1/status").arg(kPrefix));
    Subscriber values(broker.port(), QStringLiteral("%1/+").arg(kPrefix));
    ASSERT_TRUE(status.ready() && values.ready());
    QJsonArray vars;
    for (int station = 1; station <= 4; ++station)
        for (int i = 0; i < 100; ++i)
            vars.append(QJsonObject{{"label", QStringLiteral("S%1V%2").arg(station).arg(i)},
                                    {"area", 3},
                                    {"address", "20"},
                                    {"count", 1},
                                    {"station", station}});
    const RunResult r = ws.runHost(
        ws.project("p.json", vars), sim.device(),
        {"--silence-ms", "0", "--passes", "40", "--interval", "50", "--mqtt-interval-s", "0",
         "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(broker.port()).arg(kPrefix)});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    ASSERT_FALSE(status.waitFor(QStringLiteral("%1/status ").arg(kPrefix), "offline").isEmpty())
        << r.err.toStdString();
    for (int i = 0; i < 25; ++i) {  // what the other subscriber has yet to read; a will
        values.lines();
        QThread::msleep(20);
    }
    const QJsonObject ended = ws.valuesByLabel();
    QMap<QString, int> last;  // label: its last value at the broker
    for (const QString& l : values.lines())
        last[l.section(' ', 0, 0).section('/', -1)] = payloadObject(l)["value"].toInt();
    int same = 0;
    for (const QJsonValue& v : vars) {
        const QString label = v.toObject()["label"].toString();
        same += last.value(label, -1) == ended[label].toObject()["values"].toArray()[0].toInt();
    }
    EXPECT_EQ(same, vars.size()) << "the last values the host had reached the broker";
    EXPECT_EQ(status.lines().join('|').toStdString(),
              QStringLiteral("%1/status online|%1/status offline").arg(kPrefix).toStdString());
    broker.stop();
    // What the broker said of the host's connection (the suite's probe for its port is another).
    const QString client = QStringLiteral("tessal-host:%1").arg(kPrefix);
    const QStringList said = e2e::readLines(log).filter(client);
    const std::string shown = said.join('\n').toStdString();
    EXPECT_EQ(said.filter(QStringLiteral("Received DISCONNECT from %1").arg(client)).size(), 1)
        << shown;
    for (const char* bad : {"closed its connection", "out of memory", "Bad socket", "rror",
                            "exceeded timeout", "disconnected due"})
        EXPECT_TRUE(said.filter(QLatin1String(bad)).isEmpty()) << bad << "\n" << shown;
}
