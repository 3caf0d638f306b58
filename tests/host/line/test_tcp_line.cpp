// SPDX-License-Identifier: MIT
// The line over TCP (RtuLine on a TcpLine, as tessal-host drives it) against a scripted device
// server on loopback: replies put together from segments, exception replies, time-outs, late
// bytes dropped, and a connection closed under a reply whose bytes never count.
#include "line/rtu_line.h"
#include "loopback_listener.h"
#include "line/tcp_line.h"

#include "qt_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using host::Exchange;
using host::ReplyEnd;
using host::RtuLine;
using host::TcpLine;

namespace {

// What the server does on one request: send `chunks` (each after its delay), then maybe close.
struct Step {
    std::vector<std::pair<int, QByteArray>> chunks;  // (delay ms, bytes)
    bool closeAfter = false;
};

// Accepts connections one after the other and plays the steps in order over all of them; every
// request it read is kept.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<Step> steps) : steps_(std::move(steps)) {
        listen_ = gwtest::listenOnLoopback(&port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        gwtest::closeSocket(listen_);
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void serve() {
        size_t next = 0;
        while (!stop_) {
            if (gwtest::pollSocket(listen_, POLLIN, 20) <= 0) continue;
            const gwtest::Socket fd = ::accept(listen_, nullptr, nullptr);
            if (fd == gwtest::Socket(-1)) continue;
            ++connections_;
            bool open = true;
            while (open && !stop_) {
                if (gwtest::pollSocket(fd, POLLIN, 20) <= 0) continue;
                char buf[512];
                if (::recv(fd, buf, sizeof buf, 0) <= 0) break;  // the client went
                if (next >= steps_.size()) continue;
                const Step& s = steps_[next++];
                for (const auto& c : s.chunks) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.first));
                    if (::send(fd, c.second.constData(), int(c.second.size()), 0) < 0) break;
                }
                if (s.closeAfter) open = false;
            }
            gwtest::closeSocket(fd);
        }
    }

    std::vector<Step> steps_;
    gwtest::Socket listen_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
};

// The line as tessal-host makes it for --port tcp://127.0.0.1:PORT.
RtuLine tcpLine(int port, int timeoutMs = 300) {
    host::LineSettings s;
    s.portName = QStringLiteral("tcp://127.0.0.1:%1").arg(port);
    s.timeoutMs = timeoutMs;
    s.silenceUs = 0;
    s.replySilenceUs = host::kTcpReplySilenceUs;
    return RtuLine(s, std::make_unique<TcpLine>(s.portName));
}

const QByteArray kRequest = QByteArray::fromHex("010300000002c40b");  // read 2 words of station 1
const QByteArray kReply = QByteArray::fromHex("010304000103e8ab4d");  // 1, 1000
const QByteArray kException = QByteArray::fromHex("018302c0f1");

}  // namespace

TEST(TcpLine, PortTexts) {
    QString host;
    int port = 0;
    EXPECT_TRUE(host::parseTcpPort(QStringLiteral("tcp://10.0.0.5:4001"), &host, &port));
    EXPECT_EQ(host, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(port, 4001);
    EXPECT_TRUE(host::parseTcpPort(QStringLiteral("tcp://[::1]:502"), &host, &port));
    EXPECT_EQ(host, QStringLiteral("::1"));
    for (const char* bad : {"/dev/ttyUSB0", "tcp://host", "tcp://:502", "tcp://host:0",
                            "tcp://host:70000", "tcp://host:x"})
        EXPECT_FALSE(host::parseTcpPort(QLatin1String(bad), &host, &port)) << bad;
}

TEST(TcpLine, RepliesArePutTogetherShortOnesEndAtSilenceAndLateBytesNeverCount) {
    ensureQtApp();
    ScriptedServer server({
        {{{0, kReply.left(3)}, {5, kReply.mid(3, 4)}, {5, kReply.mid(7)}}},  // three segments
        {{{0, kException.left(2)}, {5, kException.mid(2)}}},                 // an exception reply
        {},                                                                  // no reply at all
        {{{0, kReply}, {150, QByteArray::fromHex("aabbcc")}}},               // late bytes after it
        {{{0, kReply}}},
    });
    RtuLine line = tcpLine(server.port(), 100);
    QString error;
    ASSERT_TRUE(line.open(&error)) << error.toStdString();

    Exchange ex = line.exchange(kRequest, kReply.size());
    EXPECT_TRUE(ex.sent);
    EXPECT_EQ(ex.end, ReplyEnd::Complete);
    EXPECT_EQ(ex.reply.toHex().toStdString(), kReply.toHex().toStdString());

    ex = line.exchange(kRequest, kReply.size());
    EXPECT_EQ(ex.end, ReplyEnd::Complete);  // an exception reply has a length of its own
    EXPECT_EQ(ex.reply.toHex().toStdString(), kException.toHex().toStdString());

    ex = line.exchange(kRequest, kReply.size());
    EXPECT_EQ(ex.end, ReplyEnd::Timeout);
    EXPECT_TRUE(ex.reply.isEmpty());

    ex = line.exchange(kRequest, kReply.size());
    EXPECT_EQ(ex.reply.toHex().toStdString(), kReply.toHex().toStdString());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ex = line.exchange(kRequest, kReply.size());
    EXPECT_EQ((ex.stale + ex.strays).toHex().toStdString(), "aabbcc");  // dropped, not the reply
    EXPECT_EQ(ex.reply.toHex().toStdString(), kReply.toHex().toStdString());
    EXPECT_FALSE(ex.portLost);
    EXPECT_EQ(server.connections(), 1);
}

TEST(TcpLine, AConnectionClosedUnderAReplyIsLostAndItsBytesDoNotCount) {
    ensureQtApp();
    ScriptedServer server({
        {{{0, kReply.left(4)}}, true},  // half a reply, then the device server drops the connection
        {{{0, kReply}}},
    });
    RtuLine line = tcpLine(server.port(), 300);
    QString error;
    ASSERT_TRUE(line.open(&error)) << error.toStdString();
    Exchange ex = line.exchange(kRequest, kReply.size());
    EXPECT_TRUE(ex.sent);
    EXPECT_TRUE(ex.portLost);
    EXPECT_TRUE(ex.reply.isEmpty()) << ex.reply.toHex().toStdString();
    EXPECT_FALSE(line.isOpen());
    EXPECT_TRUE(line.lastError().contains("connection lost: closed by the other side"))
        << line.lastError().toStdString();

    // A request on the lost line is not sent; reopened, the line works with a new connection.
    EXPECT_FALSE(line.exchange(kRequest, kReply.size()).sent);
    ASSERT_TRUE(line.open(&error)) << error.toStdString();
    ex = line.exchange(kRequest, kReply.size());
    EXPECT_TRUE(ex.stale.isEmpty());
    EXPECT_EQ(ex.reply.toHex().toStdString(), kReply.toHex().toStdString());
    EXPECT_EQ(server.connections(), 2);
}

// A device server that closed an idle connection: the line finds it lost before the next request
// is written into it (that request is not counted as sent), and the request goes out on a new
// connection.
TEST(TcpLine, AnIdleConnectionThePeerClosedIsFoundLostBeforeTheNextRequest) {
    ensureQtApp();
    ScriptedServer server({
        {{{0, kReply}, {100, QByteArray()}}, true},  // the reply, then a close 100 ms later
        {{{0, kReply}}},
    });
    RtuLine line = tcpLine(server.port());
    QString error;
    ASSERT_TRUE(line.open(&error)) << error.toStdString();
    Exchange ex = line.exchange(kRequest, kReply.size());
    EXPECT_EQ(ex.reply.toHex().toStdString(), kReply.toHex().toStdString());
    EXPECT_FALSE(ex.portLost);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    ex = line.exchange(kRequest, kReply.size());
    EXPECT_FALSE(ex.sent);
    EXPECT_TRUE(ex.portLost);
    EXPECT_TRUE(line.lastError().contains("connection lost: closed by the other side"))
        << line.lastError().toStdString();
    ASSERT_TRUE(line.open(&error)) << error.toStdString();
    ex = line.exchange(kRequest, kReply.size());
    EXPECT_TRUE(ex.sent);
    EXPECT_EQ(ex.reply.toHex().toStdString(), kReply.toHex().toStdString());
    EXPECT_EQ(server.connections(), 2);
}

TEST(TcpLine, NoDeviceServerIsAClearError) {
    ensureQtApp();
    int port = 0;
    {
        ScriptedServer gone({});
        port = gone.port();
    }
    RtuLine line = tcpLine(port);
    QString error;
    EXPECT_FALSE(line.open(&error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("tcp://127.0.0.1:%1: cannot connect").arg(port)))
        << error.toStdString();
    EXPECT_FALSE(line.exchange(kRequest, 9).sent);
}
