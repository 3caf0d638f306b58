// SPDX-License-Identifier: MIT
// The broker client on its own: the session each bridge asks for (persistent for the JSON topics,
// clean for Sparkplug B) in MQTT 5 and 3.1.1 against a mosquitto the test starts, and the QoS the
// broker grants a subscription reported back, or its refusal (from a broker of the test's own:
// mosquitto grants a subscription its access rules deny, and then delivers nothing).
#include "gateway_e2e.h"
#include "loopback_listener.h"

#include "broker/broker_client.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace gateway_e2e;
using namespace host;

namespace {

// What the client told its listener, and a wait on it.
class Recorder : public BrokerListener {
public:
    // Filters subscribed on every connection, at QoS 1.
    explicit Recorder(QList<QByteArray> filters = {}) : filters_(std::move(filters)) {}
    void attach(BrokerClient* client) { client_ = client; }

    void brokerConnected(const BrokerConnected& c) override {
        for (const QByteArray& f : filters_) client_->subscribe(f, 1);
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(c);
        changed_.notify_all();
    }
    void brokerDisconnected(bool) override {}
    void brokerMessage(const BrokerMessage& m) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(m.payload);
        changed_.notify_all();
    }
    void brokerSubscribed(const QByteArray& filter, int granted) override {
        std::lock_guard<std::mutex> lock(mutex_);
        granted_[filter] = granted;
        changed_.notify_all();
    }

    // Waits (at most 20 s) until `done` holds.
    bool waitUntil(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), done);
    }
    std::vector<BrokerConnected> connections_;
    QList<QByteArray> messages_;
    QMap<QByteArray, int> granted_;

private:
    QList<QByteArray> filters_;
    BrokerClient* client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
};

BrokerClientOptions optionsFor(int port, BrokerSession session, MqttProtocol protocol) {
    BrokerClientOptions o;
    o.connection.host = QStringLiteral("127.0.0.1");
    o.connection.port = port;
    o.connection.protocol = protocol;
    o.connection.clientId = QStringLiteral("tessal-test-session");
    o.session = session;
    return o;
}

struct SessionCase {
    BrokerSession session;
    MqttProtocol protocol;
    const char* name;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class BrokerSessionTest : public ::testing::TestWithParam<SessionCase> {};

TEST_P(BrokerSessionTest, AMessageForTheClientWhileItIsAwayWaitsOnlyInAPersistentSession) {
    const SessionCase& c = GetParam();
    const bool persistent = c.session == BrokerSession::Persistent;
    Workspace ws;
    Broker broker(ws.path("."));
    ASSERT_TRUE(broker.ready());
    QStringList log;
    std::mutex logMutex;
    const auto logTo = [&](const QString& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        log << line;
    };
    QString error;
    {
        Recorder first({"session/for-me"});
        BrokerClient client(optionsFor(broker.port(), c.session, c.protocol), &first, logTo);
        first.attach(&client);
        ASSERT_TRUE(client.start(&error)) << error.toStdString();
        ASSERT_TRUE(first.waitUntil([&] { return first.granted_.contains("session/for-me"); }))
            << log.join('\n').toStdString();
        client.stop();
        EXPECT_EQ(first.granted_["session/for-me"], 1);
    }
    // While the client is away.
    ASSERT_TRUE(publish(broker.port(), "session/for-me", "while away"));

    Recorder second({"session/for-me"});
    BrokerClient client(optionsFor(broker.port(), c.session, c.protocol), &second, logTo);
    second.attach(&client);
    ASSERT_TRUE(client.start(&error)) << error.toStdString();
    ASSERT_TRUE(second.waitUntil([&] { return second.granted_.contains("session/for-me"); }))
        << log.join('\n').toStdString();
    // The broker hands over what the session kept before anything published after this.
    ASSERT_TRUE(publish(broker.port(), "session/for-me", "after"));
    ASSERT_TRUE(second.waitUntil([&] { return second.messages_.contains("after"); }))
        << log.join('\n').toStdString();
    client.stop();  // what the listener holds is read once the network thread has ended
    ASSERT_EQ(second.connections_.size(), 1u);
    EXPECT_EQ(second.connections_[0].sessionPresent, persistent);
    EXPECT_EQ(second.connections_[0].v5, c.protocol != MqttProtocol::V311);
    EXPECT_EQ(second.messages_, persistent ? QList<QByteArray>({"while away", "after"})
                                           : QList<QByteArray>({"after"}));
}

INSTANTIATE_TEST_SUITE_P(
    BothRules, BrokerSessionTest,
    ::testing::Values(SessionCase{BrokerSession::Persistent, MqttProtocol::Auto, "PersistentMqtt5"},
                      SessionCase{BrokerSession::Persistent, MqttProtocol::V311,
                                  "PersistentMqtt311"},
                      SessionCase{BrokerSession::Clean, MqttProtocol::Auto, "CleanMqtt5"},
                      SessionCase{BrokerSession::Clean, MqttProtocol::V311, "CleanMqtt311"}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

// Runs a clean 3.1.1 or MQTT 5 client against the broker on `port` that subscribes to `filters`
// and returns what the broker granted each, with the client's log.
QMap<QByteArray, int> grantedBy(int port, MqttProtocol protocol, const QList<QByteArray>& filters,
                                QStringList* log) {
    std::mutex logMutex;
    Recorder r(filters);
    BrokerClient client(optionsFor(port, BrokerSession::Clean, protocol), &r,
                        [&](const QString& line) {
                            std::lock_guard<std::mutex> lock(logMutex);
                            *log << line;
                        });
    r.attach(&client);
    QString error;
    EXPECT_TRUE(client.start(&error)) << error.toStdString();
    EXPECT_TRUE(r.waitUntil([&] { return r.granted_.size() == filters.size(); }))
        << log->join('\n').toStdString();
    client.stop();
    return r.granted_;
}

TEST(BrokerClient, ReportsTheQosTheBrokerGrants) {
    Workspace ws;
    Broker broker(ws.path("."), 0, QStringLiteral("allow_anonymous true\nmax_qos 0\n"));
    ASSERT_TRUE(broker.ready());
    for (MqttProtocol protocol : {MqttProtocol::Auto, MqttProtocol::V311}) {
        SCOPED_TRACE(protocol == MqttProtocol::V311 ? "MQTT 3.1.1" : "MQTT 5");
        QStringList log;
        EXPECT_EQ(grantedBy(broker.port(), protocol, {"a/x"}, &log).value("a/x", -1), 0);
        EXPECT_TRUE(log.filter("refused").isEmpty()) << log.join('\n').toStdString();
    }
}

// A broker of the test's own that takes MQTT 3.1.1 connections and refuses every subscription
// (SUBACK 0x80), as a broker does whose access rules deny the filter.
class RefusingBroker {
public:
    RefusingBroker() {
        listener_ = gwtest::listenOnLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~RefusingBroker() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 50) > 0;
    }
    bool readExactly(int fd, char* out, int n) {
        for (int got = 0; got < n;) {
            if (stop_) return false;
            if (!readable(fd)) continue;
            const ssize_t k = ::read(fd, out + got, size_t(n - got));
            if (k <= 0) return false;
            got += int(k);
        }
        return true;
    }
    void run() {
        while (!stop_) {
            if (!readable(listener_)) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client >= 0) serve(client);
            ::close(client);
        }
    }
    void serve(int client) {
        char type = 0;
        while (readExactly(client, &type, 1)) {
            int length = 0;
            char byte = 0;
            for (int shift = 0; readExactly(client, &byte, 1); shift += 7) {
                length |= (byte & 0x7F) << shift;
                if (!(byte & 0x80)) break;
            }
            QByteArray body(length, 0);
            if (!readExactly(client, body.data(), length)) return;
            QByteArray answer;
            switch (quint8(type) >> 4) {
            case 1: answer = QByteArray("\x20\x02\x00\x00", 4); break;  // CONNACK: accepted
            case 8:                                                     // SUBSCRIBE
                answer = QByteArray("\x90\x03", 2) + body.left(2) + QByteArray("\x80", 1);
                break;
            case 12: answer = QByteArray("\xd0\x00", 2); break;  // PINGRESP
            case 14: return;                                     // DISCONNECT
            }
            if (!answer.isEmpty() && ::write(client, answer.constData(), size_t(answer.size())) < 0)
                return;
        }
    }

    int port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(BrokerClient, ASubscriptionTheBrokerRefusesIsReportedAndLoggedWithItsFilter) {
    RefusingBroker broker;
    QStringList log;
    EXPECT_GE(grantedBy(broker.port(), MqttProtocol::V311, {"closed/x"}, &log).value("closed/x"),
              0x80);
    const QStringList refused = log.filter("refused the subscription");
    ASSERT_EQ(refused.size(), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(refused[0].contains("\"closed/x\"")) << refused[0].toStdString();
}

}  // namespace
