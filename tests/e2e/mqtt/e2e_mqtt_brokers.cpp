// SPDX-License-Identifier: MIT
// The JSON bridge with a list of brokers (--mqtt URL,URL), against two mosquittos of the test's
// own: when the one in use stops, the host goes on with the next within the first wait of its
// back-off, values flow there, a /set that waited in the host's session there is refused as one
// that waited, a /set sent now is executed once, and the page's statistics say which broker is
// in use.
#include "gateway_e2e.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

using namespace gateway_e2e;

namespace {

const char kPrefix[] = "site/edge";

// The "broker" object of the page's /api/stats.
QJsonObject pageBroker(int port) {
    e2e::TcpClient c("127.0.0.1", port);
    if (!c.isOpen()) return QJsonObject();
    const std::string request =
        "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\n\r\n";
    c.write(e2e::Bytes(request.begin(), request.end()));
    const e2e::Bytes answer = c.read(1 << 20, 5000);
    const QByteArray text(reinterpret_cast<const char*>(answer.data()), int(answer.size()));
    const int body = text.indexOf("\r\n\r\n");
    return QJsonDocument::fromJson(text.mid(body + 4)).object()["broker"].toObject();
}

}  // namespace

TEST(MqttBrokers, WhenTheBrokerInUseStopsTheHostGoesOnWithTheNext) {
    Workspace ws;
    Broker first(ws.path("."));
    Broker second(ws.path("."));
    ASSERT_TRUE(first.ready() && second.ready());
    Sim sim({"--quiet", "--live", "--write-log", ws.path("writes.log")});
    ASSERT_TRUE(sim.ready());
    Subscriber sub(second.port(), QStringLiteral("%1/#").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    const QString project = ws.project(
        "p.json",
        QJsonArray{QJsonObject{{"label", "Tri"}, {"area", 3}, {"address", "20"}, {"count", 1}},
                   QJsonObject{{"label", "SP"},
                               {"area", 3},
                               {"address", "80"},
                               {"count", 1},
                               {"writable", true}}});
    // The host was on the second broker once: its session there keeps a /set sent since.
    {
        HostProcess earlier(
            ws.hostArgs(project, sim.device()) +
            QStringList{"--mqtt",
                        QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(second.port()).arg(kPrefix)});
        ASSERT_FALSE(sub.waitFor(QStringLiteral("%1/status/sync ").arg(kPrefix)).isEmpty())
            << earlier.errors().toStdString();
        ASSERT_FALSE(sub.waitFor(QStringLiteral("%1/Tri ").arg(kPrefix)).isEmpty())
            << earlier.errors().toStdString();
        EXPECT_EQ(earlier.stop(), 0) << earlier.errors().toStdString();
    }
    ASSERT_TRUE(publish(second.port(), QStringLiteral("%1/SP/set").arg(kPrefix), "99"));
    const int page = freePort();
    const QString urls = QStringLiteral("mqtt://127.0.0.1:%1/%2,mqtt://127.0.0.1:%3")
                             .arg(first.port())
                             .arg(kPrefix)
                             .arg(second.port());
    HostProcess host(ws.hostArgs(project, sim.device()) +
                     QStringList{"--silence-ms", "0", "--mqtt", urls, "--http",
                                 QStringLiteral("127.0.0.1:%1").arg(page)});
    ASSERT_TRUE(
        host.waitForError(QStringLiteral("connected to 127.0.0.1:%1").arg(first.port()), 20000))
        << host.errors().toStdString();
    EXPECT_EQ(pageBroker(page)["brokerIndex"].toInt(), 0);

    first.stop();
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(
        host.waitForError(QStringLiteral("connected to 127.0.0.1:%1").arg(second.port()), 20000))
        << host.errors().toStdString();
    // The first wait of the back-off (1 s) and a connection; the limit leaves room for a busy
    // machine.
    EXPECT_LT(t.elapsed(), 5000) << host.errors().toStdString();
    // The /set that waited there is refused as such: this connection has its own sync token.
    const QString waited = sub.waitFor(QStringLiteral("%1/SP/result ").arg(kPrefix), "99");
    EXPECT_TRUE(waited.contains("waited at the broker")) << waited.toStdString();
    // Values flow on the second broker, and a /set through it is executed once, once the host
    // caught up there.
    const QString tri = QStringLiteral("%1/Tri ").arg(kPrefix);
    ASSERT_FALSE(sub.waitFor(tri).isEmpty()) << host.errors().toStdString();
    const int seen = sub.linesFor(tri).size();
    QElapsedTimer synced;
    synced.start();
    while (sub.linesFor(QStringLiteral("%1/status/sync ").arg(kPrefix)).size() < 2 &&
           synced.elapsed() < 10000) {
        host.errors();
        QThread::msleep(20);
    }
    ASSERT_TRUE(publish(second.port(), QStringLiteral("%1/SP/set").arg(kPrefix), "4321"));
    const QString result =
        sub.waitFor(QStringLiteral("%1/SP/result ").arg(kPrefix), "confirmed", 10000);
    EXPECT_FALSE(result.isEmpty()) << sub.lines().join('\n').toStdString();
    EXPECT_GT(sub.linesFor(tri).size(), seen) << "values go on flowing";
    const QJsonObject broker = pageBroker(page);
    EXPECT_TRUE(broker["connected"].toBool()) << jsonText(broker);
    EXPECT_EQ(broker["brokerIndex"].toInt(), 1) << jsonText(broker);
    EXPECT_EQ(broker["brokers"].toInt(), 2) << jsonText(broker);
    EXPECT_EQ(broker["broker"].toString(), QStringLiteral("mqtt://127.0.0.1:%1").arg(second.port()))
        << jsonText(broker);
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    EXPECT_EQ(e2e::readLines(ws.path("writes.log")).join('|').toStdString(), "1 6 40141 4321");
}
