// SPDX-License-Identifier: MIT
// Both bridges against a broker that fails: a front on the loopback that answers each connection
// in its turn with a malformed packet, a refused login or a bad TLS answer, and then lets the
// connections through to a real mosquitto. The JSON bridge and the Sparkplug B node alike must
// reconnect after every kind, say each kind once, and publish once through.
#include "gateway_e2e.h"
#include "loopback_listener.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace gateway_e2e;

namespace {

enum class Answer {
    Malformed,    // a packet of the reserved type 0 in place of the CONNACK
    RefuseLogin,  // a CONNACK "not authorised", in the CONNECT's own protocol version
    BadTls,       // bytes that are no TLS record in answer to the client's hello
};

const char* nameOf(Answer a) {
    switch (a) {
    case Answer::Malformed: return "malformed packet";
    case Answer::RefuseLogin: return "refused login";
    case Answer::BadTls: return "bad TLS answer";
    }
    return "?";
}

// What the host's log says of each kind (case aside).
const char* reasonOf(Answer a) {
    switch (a) {
    case Answer::Malformed: return "protocol error";
    case Answer::RefuseLogin: return "not authori";
    case Answer::BadTls: return "TLS";
    }
    return "?";
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Reads what the client sends first, at least `n` bytes (or what came within 5 s).
QByteArray readAtLeast(int fd, int n) {
    QByteArray got;
    char buf[512];
    while (got.size() < n && readable(fd, 5000)) {
        const ssize_t k = ::read(fd, buf, sizeof buf);
        if (k <= 0) break;
        got.append(buf, int(k));
    }
    return got;
}

// A broker front on a loopback port of its own: connection k gets script[k], every later one is
// passed through to the broker on `upstreamPort`. One connection at a time, as a host makes them.
class BrokerFront {
public:
    BrokerFront(int upstreamPort, std::vector<Answer> script)
        : upstreamPort_(upstreamPort), script_(std::move(script)) {
        listener_ = gwtest::listenOnLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~BrokerFront() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }
    // When each connection was accepted (ms of the steady clock).
    std::vector<qint64> acceptedAtMs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return acceptedAtMs_;
    }

private:
    void run() {
        while (!stop_) {
            if (!readable(listener_, 50)) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                acceptedAtMs_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
            }
            const size_t k = size_t(connections_++);
            if (k < script_.size())
                answer(client, script_[k]);
            else
                passThrough(client);
            ::close(client);
        }
    }
    void answer(int client, Answer a) {
        switch (a) {
        case Answer::Malformed: {
            readAtLeast(client, 2);
            const char reserved[] = {0x00, 0x00};
            (void)!::write(client, reserved, sizeof reserved);
            break;
        }
        case Answer::RefuseLogin: {
            // CONNECT: 0x10, remaining length, 00 04 "MQTT", protocol level.
            const QByteArray head = readAtLeast(client, 12);
            int at = 1;
            while (at < head.size() && (head[at] & 0x80)) ++at;
            const bool v5 = head.size() > at + 7 && head[at + 7] == 5;
            const char v5Refusal[] = {0x20, 0x03, 0x00, char(0x87), 0x00};  // not authorized
            const char v311Refusal[] = {0x20, 0x02, 0x00, 0x05};            // not authorised
            if (v5)
                (void)!::write(client, v5Refusal, sizeof v5Refusal);
            else
                (void)!::write(client, v311Refusal, sizeof v311Refusal);
            break;
        }
        case Answer::BadTls: {
            readAtLeast(client, 5);
            const char garbage[] = "no TLS here, only plain text\r\n";
            (void)!::write(client, garbage, sizeof garbage - 1);
            break;
        }
        }
        // The client is to see the answer, not a closed connection: it closes first.
        char buf[512];
        while (!stop_ && readable(client, 10000) && ::read(client, buf, sizeof buf) > 0) {}
    }
    void passThrough(int client) {
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(quint16(upstreamPort_));
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(upstream);
            return;
        }
        char buf[4096];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                closed = n <= 0 || ::write(p[1 - i].fd, buf, size_t(n)) != n;
            }
            if (closed) break;
        }
        ::close(upstream);
    }

    int upstreamPort_;
    std::vector<Answer> script_;
    int port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<qint64> acceptedAtMs_;  // guarded by mutex_
    std::thread thread_;
};

bool sh(const QString& program, const QStringList& args) {
    return e2e::run(program, args, 60000).exitCode == 0;
}

// Files the broker reads after it dropped its privileges must be readable by its own user.
void readableByAll(const QString& path) {
    QFile::setPermissions(
        path, QFile::permissions(path) | QFileDevice::ReadOther | QFileDevice::ReadGroup |
                  (QFileInfo(path).isDir() ? QFileDevice::ExeOther | QFileDevice::ExeGroup
                                           : QFileDevice::Permissions()));
}

enum class Bridge { Json, Sparkplug };

void PrintTo(Bridge b, std::ostream* os) { *os << (b == Bridge::Json ? "JSON" : "Sparkplug B"); }

class BrokerFaultsTest : public ::testing::TestWithParam<Bridge> {};

TEST_P(BrokerFaultsTest, ReconnectsAfterEachKindOfFailureSaidOnceAndThenPublishes) {
    const bool sparkplug = GetParam() == Bridge::Sparkplug;
#if !defined(NT_HOST_SPARKPLUG)
    if (sparkplug) GTEST_SKIP() << "this tessal-host has no Sparkplug B";
#endif
    Workspace ws;
    auto p = [&](const char* name) { return ws.path(name); };
    readableByAll(p("."));
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    ASSERT_TRUE(sh("openssl", QStringList{"req", "-x509"} + ec +
                                  QStringList{"-keyout", p("ca.key"), "-out", p("ca.crt"), "-days",
                                              "2", "-subj", "/CN=tessal-test-ca"}));
    ASSERT_TRUE(sh("openssl", QStringList{"req"} + ec +
                                  QStringList{"-keyout", p("server.key"), "-out", p("server.csr"),
                                              "-subj", "/CN=127.0.0.1"}));
    e2e::writeFile(p("san.ext"), "subjectAltName=IP:127.0.0.1\n");
    ASSERT_TRUE(sh("openssl", {"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey",
                               p("ca.key"), "-CAcreateserial", "-out", p("server.crt"), "-days",
                               "2", "-extfile", p("san.ext")}));
    for (const char* f : {"ca.crt", "server.crt", "server.key"}) readableByAll(p(f));
    Broker plain(p("."));
    Broker tls(p("."), 0,
               QStringLiteral("cafile %1\ncertfile %2\nkeyfile %3\nallow_anonymous true\n")
                   .arg(p("ca.crt"), p("server.crt"), p("server.key")));
    ASSERT_TRUE(plain.ready() && tls.ready());

    struct Line {
        const char* name;
        bool tls;
        std::vector<Answer> script;
    };
    const Line lines[] = {
        {"plain", false, {Answer::Malformed, Answer::RefuseLogin}},
        {"secure", true, {Answer::BadTls}},
    };
    const QJsonArray variables{
        QJsonObject{{"label", "W"}, {"area", 3}, {"address", "0"}, {"count", 1}}};
    const QString project = ws.project("p.json", variables);

    std::vector<std::unique_ptr<BrokerFront>> fronts;
    std::vector<std::unique_ptr<Sim>> sims;
    std::vector<std::unique_ptr<Subscriber>> subs;
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (const Line& l : lines) {
        const Broker& broker = l.tls ? tls : plain;
        fronts.emplace_back(new BrokerFront(broker.port(), l.script));
        sims.emplace_back(new Sim({"--quiet"}));
        ASSERT_TRUE(sims.back()->ready());
        const QStringList secure{"--cafile", p("ca.crt")};
        subs.emplace_back(
            new Subscriber(broker.port(), sparkplug ? "spBv1.0/#" : "faults/#",
                           QStringList{"-F", "%t"} + (l.tls ? secure : QStringList())));
        ASSERT_TRUE(subs.back()->ready());
        QString url = QStringLiteral("%1://127.0.0.1:%2")
                          .arg(l.tls ? "mqtts" : "mqtt")
                          .arg(fronts.back()->port());
        QStringList args = ws.hostArgs(project, sims.back()->device());
        args[args.indexOf("--values-out") + 1] = ws.path(QStringLiteral("%1.json").arg(l.name));
        args << "--silence-ms"
             << "0";
        if (sparkplug)
            args << "--mqtt" << url << "--sparkplug" << QStringLiteral("Plant/%1").arg(l.name);
        else
            args << "--mqtt" << url + QStringLiteral("/faults/%1").arg(l.name);
        if (l.tls) args << "--mqtt-ca" << p("ca.crt");
        hosts.emplace_back(new HostProcess(args));
    }

    for (size_t i = 0; i < std::size(lines); ++i) {
        const Line& l = lines[i];
        HostProcess& host = *hosts[i];
        SCOPED_TRACE(l.name);
        // Through at last: the retained value, or the node's messages (its births, or for a
        // subscriber that came late its statistics every 5 s: Sparkplug retains nothing), reach
        // the broker behind the front. The back-off before the last attempt is 2^(faults - 1) s.
        const QString from =
            sparkplug ? QStringLiteral("spBv1.0/Plant/") : QStringLiteral("faults/");
        const QString part = sparkplug ? QStringLiteral("/%1").arg(l.name)
                                       : QStringLiteral("faults/%1/W").arg(l.name);
        EXPECT_FALSE(subs[i]->waitFor(from, part, 40000).isEmpty())
            << fronts[i]->connections() << " connection(s); " << host.errors().toStdString();
        EXPECT_EQ(fronts[i]->connections(), int(l.script.size()) + 1);
        // Each attempt after a failure waits for the back-off: 1 s, then twice as long each
        // time. The host's wait starts after the front accepted the attempt before, so the gap
        // between two accepts is at least that wait, however loaded the machine.
        const std::vector<qint64> at = fronts[i]->acceptedAtMs();
        for (size_t k = 1; k < at.size(); ++k)
            EXPECT_GE(at[k] - at[k - 1], (qint64(1000) << (k - 1)) - 5) << "attempt " << k + 1;
        const QString log = host.errors();
        // Each kind of failure once, with its reason; the kinds differ, so one line each.
        EXPECT_EQ(log.count("trying again with back-off"), int(l.script.size()))
            << log.toStdString();
        for (Answer a : l.script)
            EXPECT_TRUE(log.contains(QLatin1String(reasonOf(a)), Qt::CaseInsensitive))
                << nameOf(a) << ": " << log.toStdString();
        EXPECT_EQ(host.stop(), 0) << log.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(BothBridges, BrokerFaultsTest,
                         ::testing::Values(Bridge::Json, Bridge::Sparkplug),
                         [](const ::testing::TestParamInfo<Bridge>& info) {
                             return info.param == Bridge::Json ? "Json" : "Sparkplug";
                         });

}  // namespace
