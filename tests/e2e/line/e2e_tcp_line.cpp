// SPDX-License-Identifier: MIT
// The line over TCP against the real simulator: a relay in the test plays the serial device
// server (a TCP port onto the simulator's pseudo-terminal, raw, one master at a time). Requests
// go over RtuLine on a TcpLine, as in tessal-host; the simulator is restarted in the middle, the relay drops the connection, and
// after reconnecting with back-off the answers are right again (from the new simulator).
#include "gateway_e2e.h"
#include "line/rtu_line.h"
#include "loopback_listener.h"
#include "line/tcp_line.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

using namespace gateway_e2e;

namespace {

// Accepts one connection at a time and relays it to the device at `path`, opened afresh for every
// connection; when either side ends, the connection is closed.
class Relay {
public:
    explicit Relay(const QString& path) : path_(path.toLocal8Bit()) {
        listen_ = gwtest::listenOnLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int conn = ::accept(listen_, nullptr, nullptr);
            if (conn < 0) continue;
            const int dev = ::open(path_.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (dev >= 0) {
                termios tio{};
                tcgetattr(dev, &tio);
                cfmakeraw(&tio);
                tcsetattr(dev, TCSANOW, &tio);
                relay(conn, dev);
                ::close(dev);
            }
            ::close(conn);
        }
    }
    void relay(int conn, int dev) {
        char buf[512];
        while (!stop_) {
            pollfd fds[2] = {{conn, POLLIN, 0}, {dev, POLLIN, 0}};
            if (::poll(fds, 2, 20) < 0) return;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
                if (!(fds[i].revents & POLLIN)) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) return;
                if (::write(i == 0 ? dev : conn, buf, size_t(n)) != n) return;
            }
        }
    }

    QByteArray path_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// The line as tessal-host makes it for --port tcp://...
host::RtuLine tcpLine(const QString& url, int timeoutMs) {
    host::LineSettings s;
    s.portName = url;
    s.timeoutMs = timeoutMs;
    s.silenceUs = 0;
    s.replySilenceUs = host::kTcpReplySilenceUs;
    return host::RtuLine(s, std::make_unique<host::TcpLine>(url));
}

QByteArray frame(e2e::Bytes bytes) {
    const e2e::Bytes f = e2e::withCrc(std::move(bytes));
    return QByteArray(reinterpret_cast<const char*>(f.data()), int(f.size()));
}

// Read input registers 30101 + word (area 3 word `word`), two of them, from station 1.
QByteArray readWords(int word) {
    const int a = 30101 + word;
    return frame({1, 4, uint8_t(a >> 8), uint8_t(a & 0xFF), 0, 2});
}

// The two register values of a good reply, or -1s.
std::pair<int, int> registers(const QByteArray& reply) {
    if (reply.size() != 9 || reply[1] != 4) return {-1, -1};
    auto at = [&](int i) { return (quint8(reply[i]) << 8) | quint8(reply[i + 1]); };
    return {at(3), at(5)};
}

// Requests word 30 until an answer comes, reopening the lost line with back-off as the polling
// loop does. Returns the answer; *lost counts the exchanges that found the line lost.
std::pair<int, int> pollUntilBack(host::RtuLine& line, int* lost, int attempts = 40) {
    QString error;
    std::pair<int, int> got{-1, -1};
    for (int attempt = 0, backoffMs = 50; attempt < attempts && got.first < 0;
         ++attempt, backoffMs = std::min(backoffMs * 2, 500)) {
        if (!line.isOpen() && !line.open(&error)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
            continue;
        }
        const host::Exchange ex = line.exchange(readWords(30), 9);
        if (ex.portLost) ++*lost;
        got = registers(ex.reply);
    }
    return got;
}

// A device server that takes every connection and drops it: at once with a reset, or after the
// first bytes of a reply (a valid beginning, then the close). Counts the connections.
class DroppingServer {
public:
    enum class Drop { ResetAtOnce, CloseMidReply };
    explicit DroppingServer(Drop drop) : drop_(drop) {
        listen_ = gwtest::listenOnLoopback(&port_);
        clock_.start();
        thread_ = std::thread([this] { run(); });
    }
    ~DroppingServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    std::string times() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int conn = ::accept(listen_, nullptr, nullptr);
            if (conn < 0) continue;
            ++connections_;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                times_ += std::to_string(clock_.elapsed()) + " ";
            }
            if (drop_ == Drop::CloseMidReply) {
                pollfd r{conn, POLLIN, 0};
                char buf[256];
                if (::poll(&r, 1, 2000) > 0 && ::read(conn, buf, sizeof buf) > 0) {
                    const char head[] = {1, 4, 4, 0};  // station 1, function 4, 4 bytes, ...
                    if (::write(conn, head, sizeof head) < 0) {}
                }
            } else {
                linger l{1, 0};  // close() sends a reset
                ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            ::close(conn);
        }
    }

    Drop drop_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    QElapsedTimer clock_;
    std::mutex mutex_;
    std::string times_;  // when each connection came, in ms
};

}  // namespace

// A device server that accepts and then drops every connection is a line that is down: the host
// says so once, tries again with the same back-off as when the connect itself is refused, and a
// stop request ends it at once.
TEST(GatewayTcpLine, ADeviceServerThatDropsEveryConnectionGetsTheBackOffAndOneLogLine) {
    Workspace ws;
    const QString project = ws.project(
        "p.json",
        QJsonArray{QJsonObject{{"label", "Pair"}, {"area", 3}, {"address", "0"}, {"count", 2}}});
    for (DroppingServer::Drop drop :
         {DroppingServer::Drop::ResetAtOnce, DroppingServer::Drop::CloseMidReply}) {
        SCOPED_TRACE(drop == DroppingServer::Drop::ResetAtOnce ? "reset at once"
                                                               : "closed mid-reply");
        DroppingServer server(drop);
        HostProcess host(
            ws.hostArgs(project, QStringLiteral("tcp://127.0.0.1:%1").arg(server.port())));
        QThread::msleep(3000);
        const int connections = server.connections();
        EXPECT_NE(host.stop(), -1);
        // 100, 200, 400, 800 and 1600 ms between attempts: 6 attempts in 3 s (Qt's socket may
        // connect twice in one attempt when the first is reset), never hundreds.
        EXPECT_GE(connections, 2);
        EXPECT_LE(connections, 14) << "at ms: " << server.times();
        const QString log = host.errors();
        EXPECT_LE(log.count("connection lost"), 1) << log.toStdString();
        EXPECT_EQ(log.count("is back"), 0) << log.toStdString();
        EXPECT_LE(log.count('\n'), 4) << log.toStdString();
    }
}

TEST(GatewayTcpLine, PollsTheSimulatorListeningOnTcpAndResumesAfterItsRestart) {
    const int port = freePort();
    const QString url = QStringLiteral("tcp://127.0.0.1:%1").arg(port);
    std::unique_ptr<Sim> sim(new Sim({"--quiet", "--listen", url}));
    ASSERT_TRUE(sim->ready());

    host::RtuLine line = tcpLine(url, 500);
    QString error;
    ASSERT_TRUE(line.open(&error)) << error.toStdString();
    const QByteArray write = frame({1, 6, 0x9C, 0xC3, 0x03, 0x09});  // 40131 = 777
    EXPECT_EQ(line.exchange(write, 8).reply.toHex(), write.toHex());
    EXPECT_EQ(registers(line.exchange(readWords(30), 9).reply), std::make_pair(777, 1031));

    sim->stop();
    int lost = 0;
    EXPECT_EQ(pollUntilBack(line, &lost, 3).first, -1);  // nobody there: no answer
    sim.reset(new Sim({"--quiet", "--listen", url}));
    ASSERT_TRUE(sim->ready());
    EXPECT_EQ(pollUntilBack(line, &lost),
              std::make_pair(1030, 1031));  // the new simulator's values
    EXPECT_GE(lost, 1);
    EXPECT_EQ(registers(line.exchange(readWords(0), 9).reply), std::make_pair(1000, 1001));
}

TEST(GatewayTcpLine, PollsTheSimulatorOverTcpAndResumesAfterItsRestart) {
    Workspace ws;
    const QString link = ws.path("plc");
    std::unique_ptr<Sim> sim(new Sim({"--quiet", "--link", link}));
    ASSERT_TRUE(sim->ready());
    Relay relay(link);

    host::RtuLine line = tcpLine(QStringLiteral("tcp://127.0.0.1:%1").arg(relay.port()), 500);
    QString error;
    ASSERT_TRUE(line.open(&error)) << error.toStdString();

    // Holding register 40101 + 30 written, read back as area 3 word 30.
    const QByteArray write = frame({1, 6, 0x9C, 0xC3, 0x03, 0x09});  // 40131 = 777
    EXPECT_EQ(line.exchange(write, 8).reply.toHex(), write.toHex());
    for (int i = 0; i < 3; ++i) {
        const host::Exchange ex = line.exchange(readWords(0), 9);
        EXPECT_EQ(ex.end, host::ReplyEnd::Complete);
        EXPECT_EQ(registers(ex.reply), std::make_pair(1000, 1001));
    }
    EXPECT_EQ(registers(line.exchange(readWords(30), 9).reply), std::make_pair(777, 1031));

    // The simulator goes away: the line is lost, and comes back with the new one.
    sim->stop();
    sim.reset(new Sim({"--quiet", "--link", link}));
    ASSERT_TRUE(sim->ready());
    int lost = 0;
    const std::pair<int, int> got = pollUntilBack(line, &lost);
    EXPECT_GE(lost, 1);
    // The new simulator's own values: the earlier write is gone with the old one.
    EXPECT_EQ(got, std::make_pair(1030, 1031));
    EXPECT_EQ(registers(line.exchange(readWords(0), 9).reply), std::make_pair(1000, 1001));
}

TEST(GatewayTcpLine, TessalHostPollsOverTcpAndResumesWithTheRestartedSimulatorsValues) {
    Workspace ws;
    std::unique_ptr<Sim> sim(new Sim({"--quiet", "--listen", "tcp://127.0.0.1:0"}));
    ASSERT_TRUE(sim->ready());
    const QString url = sim->listenUrl();
    ASSERT_TRUE(url.startsWith("tcp://127.0.0.1:")) << url.toStdString();
    Broker broker(ws.path("."));
    ASSERT_TRUE(broker.ready());
    const QString project = ws.project(
        "tcp.json", QJsonArray{
                        // Word 5 reads 1005: 100.5 with the scale.
                        QJsonObject{{"label", "Level"},
                                    {"area", 3},
                                    {"address", "10"},
                                    {"count", 1},
                                    {"type", "int16"},
                                    {"scale", 0.1},
                                    {"writable", true}},
                        QJsonObject{{"label", "Pair"}, {"area", 3}, {"address", "0"}, {"count", 2}},
                    });
    const QString prefix = QStringLiteral("tcp/line");
    Subscriber sub(broker.port(), prefix + "/#");
    ASSERT_TRUE(sub.ready());
    HostProcess host(
        ws.hostArgs(project, url) +
        QStringList{"--mqtt",
                    QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(broker.port()).arg(prefix)});
    // The latest message of `label` once it contains `part` (an empty object after 10 s).
    auto latest = [&](const QString& label, const QString& part) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            const QStringList lines = sub.linesFor(prefix + "/" + label + " ");
            if (!lines.isEmpty() && lines.last().contains(part)) return payloadObject(lines.last());
            QThread::msleep(20);
        }
        return QJsonObject();
    };

    EXPECT_EQ(latest("Level", "good")["value"].toDouble(), 100.5) << host.errors().toStdString();
    EXPECT_EQ(jsonText(latest("Pair", "good")["value"]), "[1000,1001]");
    // A write to the first simulator, confirmed over TCP and read back.
    ASSERT_TRUE(publish(broker.port(), prefix + "/Level/set", "12.3"));
    EXPECT_FALSE(sub.waitFor(prefix + "/Level/result ", "confirmed").isEmpty())
        << host.errors().toStdString();
    EXPECT_EQ(latest("Level", "12.3")["quality"].toString(), "good");

    // The simulator goes away: the values go stale, with one line in the log.
    sim->stop();
    EXPECT_EQ(latest("Level", "stale")["value"].toDouble(), 12.3) << host.errors().toStdString();
    EXPECT_TRUE(host.waitForError("connection lost", 5000)) << host.errors().toStdString();

    // A new simulator on the same port: polling resumes with its values (its word 5 was never
    // written), not with anything of the old connection.
    sim.reset(new Sim({"--quiet", "--listen", url}));
    ASSERT_TRUE(sim->ready());
    EXPECT_EQ(latest("Level", "100.5")["quality"].toString(), "good")
        << host.errors().toStdString();
    EXPECT_EQ(jsonText(latest("Pair", "good")["value"]), "[1000,1001]");
    EXPECT_TRUE(host.waitForError(QStringLiteral("port %1 is back").arg(url), 5000))
        << host.errors().toStdString();
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    const QString log = host.errors();
    EXPECT_EQ(log.count("connection lost"), 1) << log.toStdString();
    EXPECT_EQ(log.count("is back"), 1) << log.toStdString();
    EXPECT_EQ(ws.valuesByLabel()["Pair"].toObject()["values"].toArray(), (QJsonArray{1000, 1001}));
}
