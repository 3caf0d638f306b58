// SPDX-License-Identifier: MIT
// tessal-host keeping its line over TCP through outages, end to end: a device server that answers
// and then drops every connection at once gets the back-off of a connection that fails, and a
// line that stays gone ends a run with a pass count after 30 s but never a service (--passes 0),
// which takes the line up again when it comes back.
#include "gateway_e2e.h"
#include "loopback_listener.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace gateway_e2e;

namespace {

QJsonArray oneWord() {
    return QJsonArray{QJsonObject{{"label", "W"}, {"area", 3}, {"address", "0"}, {"count", 1}}};
}

// A device server that answers the first request of every connection (a read of input
// registers, with zeros) and closes the connection right after the reply. Notes when each
// connection came.
class AnswerOnceServer {
public:
    AnswerOnceServer() {
        listen_ = gwtest::listenOnLoopback(&port_);
        clock_.start();
        thread_ = std::thread([this] { run(); });
    }
    ~AnswerOnceServer() {
        stop_ = true;
        thread_.join();
        gwtest::closeSocket(listen_);
    }
    int port() const { return port_; }
    std::vector<qint64> times() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    void run() {
        while (!stop_) {
            if (gwtest::pollSocket(listen_, POLLIN, 20) <= 0) continue;
            const int conn = ::accept(listen_, nullptr, nullptr);
            if (conn < 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                times_.push_back(clock_.elapsed());
            }
            uint8_t req[256];
            if (gwtest::pollSocket(conn, POLLIN, 2000) > 0) {
                const ssize_t n = ::recv(conn, req, sizeof req, 0);
                if (n >= 8 && req[1] == 4) {
                    const int words = (req[4] << 8) | req[5];
                    e2e::Bytes reply{req[0], 4, uint8_t(2 * words)};
                    reply.resize(reply.size() + std::size_t(2 * words), 0);
                    reply = e2e::withCrc(reply);
                    if (::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {}
                }
            }
            gwtest::closeSocket(conn);
        }
    }

    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    QElapsedTimer clock_;
    std::mutex mutex_;
    std::vector<qint64> times_;  // ms since the server started, one per connection
};

std::string joined(const std::vector<qint64>& v) {
    std::string s;
    for (qint64 x : v) s += std::to_string(x) + " ";
    return s;
}

}  // namespace

// Every connection brings its reply and then ends within a second of opening: a failed attempt
// all the same, so the wait before the next one doubles (100, 200, 400, 800, 1600 ms) instead of
// starting again at 100 ms because bytes came.
TEST(GatewayLineOutages, ADeviceServerThatAnswersOnceAndDropsGetsTheDoublingBackOff) {
    Workspace ws;
    AnswerOnceServer server;
    HostProcess host(ws.hostArgs(ws.project("p.json", oneWord()),
                                 QStringLiteral("tcp://127.0.0.1:%1").arg(server.port())));
    QElapsedTimer waited;
    waited.start();
    while (server.times().size() < 6 && waited.elapsed() < 30000) QThread::msleep(20);
    EXPECT_NE(host.stop(), -1);
    const std::vector<qint64> t = server.times();
    ASSERT_GE(t.size(), 6u) << "connections at ms: " << joined(t) << host.errors().toStdString();
    // The fourth and fifth waits: 800 and 1600 ms (the first ones are within a scheduler's
    // jitter of each other).
    EXPECT_GE(t[4] - t[3], 600) << "connections at ms: " << joined(t);
    EXPECT_GE(t[5] - t[4], 1200) << "connections at ms: " << joined(t);
}

// Both hosts poll a simulator of their own until both simulators go away. The one with a pass
// count gives up after 30 s and says so; the service keeps trying, and polls the simulator that
// comes back on its port.
TEST(GatewayLineOutages, AServiceKeepsTryingWhereARunWithPassesGivesUp) {
    Workspace ws, wsService;  // a values file each
    const QString project = ws.project("p.json", oneWord());
    auto counted = std::make_unique<Sim>(QStringList{"--listen", "tcp://127.0.0.1:0"});
    auto service = std::make_unique<Sim>(QStringList{"--listen", "tcp://127.0.0.1:0"});
    ASSERT_TRUE(counted->ready() && service->ready());
    const QString serviceUrl = service->listenUrl();
    const QStringList pace{"--interval", "500"};

    QProcess run;
    run.setProcessChannelMode(QProcess::SeparateChannels);
    run.start(HOST_PATH, ws.hostArgs(project, counted->listenUrl()) + pace +
                             QStringList{"--passes", "1000000"});
    ASSERT_TRUE(run.waitForStarted(10000));
    HostProcess host(wsService.hostArgs(project, serviceUrl) + pace + QStringList{"--passes", "0"});
    EXPECT_TRUE(counted->waitForOutput("answered", 20000));
    EXPECT_TRUE(service->waitForOutput("answered", 20000));
    counted.reset();
    service.reset();

    ASSERT_TRUE(run.waitForFinished(90000)) << "a run with --passes never gave up";
    EXPECT_EQ(run.exitCode(), 1);
    const QString runLog = QString::fromUtf8(run.readAllStandardError());
    EXPECT_TRUE(runLog.contains("did not come back within 30 s; giving up"))
        << runLog.toStdString();
    // The service has been without its line for as long: it is still there and still trying.
    EXPECT_FALSE(host.errors().contains("giving up")) << host.errors().toStdString();
    Sim back({"--quiet", "--listen", serviceUrl});
    ASSERT_TRUE(back.ready());
    const QString isBack = QStringLiteral("port %1 is back").arg(serviceUrl);
    EXPECT_TRUE(host.waitForError(isBack, 20000)) << host.errors().toStdString();
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}
