// SPDX-License-Identifier: MIT
// The MQTT bridge at the edges of what it delivers and takes, end to end with the simulator and a
// mosquitto broker of the test's own: no station state that is not known goes out retained; a
// change held back by the minimum interval still goes out when the registers then stay still;
// the pending /set messages are bounded at exactly the stated number; a /set the broker delivers
// again after a lost acknowledgement runs once; and the broker is tried again with a back-off that
// doubles.
#include "gateway_e2e.h"
#include "loopback_listener.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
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
    explicit LostAckRelay(int brokerPort) : brokerPort_(brokerPort) {
        listen_ = gwtest::listenOnLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~LostAckRelay() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    bool swallowed() const { return swallowed_; }

private:
    // Whole packets off the front of `buffer`: {first byte, the rest after the length}.
    static bool takePacket(QByteArray* buffer, QByteArray* packet, quint8* type, QByteArray* body) {
        qint64 length = 0;
        int at = 1, shift = 0;
        for (;; ++at, shift += 7) {
            if (at >= buffer->size() || at > 4) return false;
            length |= qint64(quint8(buffer->at(at)) & 0x7F) << shift;
            if (!(quint8(buffer->at(at)) & 0x80)) break;
        }
        const qint64 total = at + 1 + length;
        if (buffer->size() < total) return false;
        *packet = buffer->left(int(total));
        *type = quint8(buffer->at(0));
        *body = packet->mid(at + 1);
        buffer->remove(0, int(total));
        return true;
    }
    static int word(const QByteArray& b, int at) {
        return at + 1 < b.size() ? (quint8(b[at]) << 8) | quint8(b[at + 1]) : -1;
    }
    static int connectTo(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(quint16(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void run() {
        while (!stop_) {
            if (gwtest::pollSocket(listen_, POLLIN, 20) <= 0) continue;
            const int host = ::accept(listen_, nullptr, nullptr);
            if (host < 0) continue;
            const int broker = connectTo(brokerPort_);
            if (broker >= 0) relay(host, broker);
            ::close(host);
            if (broker >= 0) ::close(broker);
        }
    }
    void relay(int host, int broker) {
        QByteArray fromHost, fromBroker;
        while (!stop_) {
            pollfd fds[2] = {{host, POLLIN, 0}, {broker, POLLIN, 0}};
            if (::poll(fds, 2, 20) < 0) return;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                QByteArray& in = i == 0 ? fromHost : fromBroker;
                in.append(buf, int(n));
                QByteArray packet, body;
                quint8 type = 0;
                while (takePacket(&in, &packet, &type, &body)) {
                    if (i == 1 && (type >> 4) == 3 && ((type >> 1) & 3) == 1 && setId_ < 0) {
                        // A QoS 1 PUBLISH to the host: topic, then its packet id.
                        const int topicLength = word(body, 0);
                        if (body.mid(2, topicLength).endsWith("/set"))
                            setId_ = word(body, 2 + topicLength);
                    }
                    if (i == 0 && (type >> 4) == 4 && !swallowed_ && word(body, 0) == setId_) {
                        swallowed_ = true;  // the acknowledgement is lost with the connection
                        return;
                    }
                    const int to = i == 0 ? broker : host;
                    if (::send(to, packet.constData(), size_t(packet.size()), MSG_NOSIGNAL) < 0)
                        return;
                }
            }
        }
    }

    int brokerPort_;
    int listen_ = -1;
    int port_ = 0;
    int setId_ = -1;
    std::atomic<bool> swallowed_{false};
    std::thread thread_;
    std::atomic<bool> stop_{false};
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
