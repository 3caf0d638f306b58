// SPDX-License-Identifier: MIT
// The commissioning page under attack, end to end: tessal-host polls the simulator and serves the
// page while clients of other addresses flood it with header lines and trickle heads in on 100
// connections. The passes keep coming, a normal request is answered, and the host's memory is
// back where it was afterwards. (The precise polling rate under attack is a benchmark's:
// bench/http_page_bench.py --attack.)
#include "gateway_e2e.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

using namespace gateway_e2e;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#    if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#    else
constexpr bool kAddressSanitizer = false;
#    endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A connection to 127.0.0.1:`port` from `from`; -1 when it cannot be made.
int connectFrom(const char* from, int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, from, &b.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool sendAll(int s, const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(s, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += std::size_t(n);
    }
    return true;
}

// What comes until the peer closes, or `ms` pass without a byte.
std::string readAll(int s, int ms) {
    std::string got;
    char buf[4096];
    for (pollfd p{s, POLLIN, 0}; ::poll(&p, 1, ms) > 0;) {
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, std::size_t(n));
    }
    return got;
}

// GET `path` from 127.0.0.1; the status (0: no answer) and the body.
int get(int port, const char* path, std::string* body = nullptr) {
    const int s = connectFrom("127.0.0.1", port);
    if (s < 0) return 0;
    sendAll(s, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nConnection: close\r\n\r\n");
    const std::string a = readAll(s, 10000);
    ::close(s);
    if (a.compare(0, 5, "HTTP/") != 0 || a.size() < 12) return 0;
    const std::size_t end = a.find("\r\n\r\n");
    if (body) *body = end == std::string::npos ? std::string() : a.substr(end + 4);
    return std::atoi(a.c_str() + 9);
}

// Passes so far, from the page's statistics; -1 when it gave none.
long passes(int port) {
    std::string body;
    if (get(port, "/api/stats", &body) != 200) return -1;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
    return long(o["line"].toObject()["passes"].toDouble(-1));
}

// Passes per second over `ms`.
double passRate(int port, int ms) {
    QElapsedTimer t;
    t.start();
    const long p0 = passes(port);
    QThread::msleep(ulong(ms));
    const long p1 = passes(port);
    return p0 < 0 || p1 < 0 ? -1 : double(p1 - p0) * 1000.0 / double(t.elapsed());
}

// The resident memory of process `pid` in kB, from /proc.
long rssKb(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    static const QRegularExpression re(QStringLiteral(R"(VmRSS:\s+(\d+) kB)"));
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(f.readAll()));
    return m.hasMatch() ? m.captured(1).toLong() : -1;
}

// Floods the page from 127.0.0.3: request after request with 2000 header lines of 8000 bytes,
// and now and then one of 40 MB, until told to stop. Counts the requests it got through.
class HeaderFlood {
public:
    explicit HeaderFlood(int port) : thread_([this, port] { run(port); }) {}
    ~HeaderFlood() {
        stop_ = true;
        thread_.join();
    }
    int requests() const { return requests_; }
    int accepted() const { return accepted_; }  // answered 200: none should be

private:
    void run(int port) {
        const std::string line = "X-Flood: " + std::string(8000, 'a') + "\r\n";
        std::string small, large;
        for (int i = 0; i < 2000; ++i) small += line;
        for (int i = 0; i < 5000; ++i) large += line;
        for (int n = 0; !stop_; ++n) {
            const int s = connectFrom("127.0.0.3", port);
            if (s < 0) continue;
            std::thread sender([&] {
                sendAll(
                    s, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (n % 10 ? small : large) + "\r\n");
            });
            const std::string a = readAll(s, 5000);
            ::shutdown(s, SHUT_RDWR);
            sender.join();
            ::close(s);
            ++requests_;
            if (a.compare(0, 12, "HTTP/1.1 200") == 0) ++accepted_;
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0}, accepted_{0};
    std::thread thread_;
};

// 100 connections from 127.0.0.2, each sending one header line every 500 ms.
class Tricklers {
public:
    explicit Tricklers(int port) {
        for (int i = 0; i < 100; ++i) {
            const int s = connectFrom("127.0.0.2", port);
            if (s < 0) continue;
            sendAll(s, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            sockets_.push_back(s);
        }
        thread_ = std::thread([this] {
            for (int n = 0; !stop_; ++n) {
                for (int s : sockets_) sendAll(s, "X-Slow-" + std::to_string(n) + ": a\r\n");
                for (int i = 0; i < 10 && !stop_; ++i) QThread::msleep(50);
            }
        });
    }
    ~Tricklers() {
        stop_ = true;
        thread_.join();
        for (int s : sockets_) ::close(s);
    }
    int connections() const { return int(sockets_.size()); }

private:
    std::vector<int> sockets_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(PageUnderAttack, PollingGoesOnAndMemoryComesBackWhileThePageIsFloodedAndTrickledAt) {
    {
        const int probe = connectFrom("127.0.0.2", 9);  // the address, not the port, is the point
        if (probe < 0 && errno == EADDRNOTAVAIL) GTEST_SKIP() << "no 127.0.0.2 here";
        if (probe >= 0) ::close(probe);
    }
    Workspace ws;
    Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());
    QJsonArray vars;
    for (int i = 0; i < 4; ++i)
        vars.append(QJsonObject{{"label", QStringLiteral("W%1").arg(i)},
                                {"area", 3},
                                {"address", QString::number(100 * i)},
                                {"count", 4}});
    HostProcess host(ws.hostArgs(ws.project("p.json", vars), sim.device()) +
                     QStringList{"--silence-ms", "0", "--http", "127.0.0.1:0"});
    ASSERT_TRUE(host.waitForError("commissioning page on http://127.0.0.1:", 20000))
        << host.errors().toStdString();
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral(R"(http://127\.0\.0\.1:(\d+)/)")).match(host.errors());
    ASSERT_TRUE(m.hasMatch());
    const int port = m.captured(1).toInt();
    QElapsedTimer waited;
    waited.start();
    while (passes(port) < 1 && waited.elapsed() < 20000) QThread::msleep(100);
    ASSERT_GE(passes(port), 1) << host.errors().toStdString();
    // The page's threads and buffers in use once, so that what is measured after is the attack.
    for (const char* path : {"/", "/app.js", "/api/values", "/api/stats"})
        EXPECT_EQ(get(port, path), 200) << path;

    const double before = passRate(port, 2000);
    const long rssBefore = rssKb(host.pid());
    ASSERT_GT(before, 0);
    ASSERT_GT(rssBefore, 0);

    double during = 0;
    int flooded = 0, floodAccepted = 0, trickling = 0, normal = 0;
    {
        Tricklers tricklers(port);
        HeaderFlood flood(port);
        QThread::msleep(500);
        during = passRate(port, 3000);
        normal = get(port, "/api/values");
        trickling = tricklers.connections();
        flooded = flood.requests();
        floodAccepted = flood.accepted();
    }
    QThread::msleep(500);  // the last refused connections are closed
    const long rssAfter = rssKb(host.pid());

    std::printf(
        "passes/s %.1f before, %.1f during the attack (%d flood requests); VmRSS %ld kB "
        "before, %ld kB after\n",
        before, during, flooded, rssBefore, rssAfter);
    EXPECT_EQ(trickling, 100);
    EXPECT_GT(flooded, 0);
    EXPECT_EQ(floodAccepted, 0) << "a head of megabytes was served";
    EXPECT_EQ(normal, 200) << "a normal request was not answered during the attack";
    // Polling goes on: nothing of the page's holds the polling thread up. The attack's threads share
    // the machine's cores with it, so on two cores under a sanitizer the rate halves with no fault;
    // the rate itself is the page benchmark's to measure (bench/http_page_bench.py). A poller that
    // waited on the page would fall far below a tenth.
    EXPECT_GE(during, before / 10) << "passes/s before " << before << ", during " << during;
    // (AddressSanitizer holds freed memory back in its quarantine: there the figure says nothing.)
    if (!kAddressSanitizer) {
        EXPECT_LT(rssAfter, rssBefore + 20 * 1024)
            << "VmRSS " << rssBefore << " kB before, " << rssAfter << " kB after";
    }
    EXPECT_EQ(get(port, "/api/values"), 200);
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}
