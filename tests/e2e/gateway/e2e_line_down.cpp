// SPDX-License-Identifier: MIT
// The gateway while its device server is down, end to end: tessal-host on a line over TCP (the
// simulator's --listen), with the page and the broker. A write from the page and a /set end failed
// once their age is past, and the simulator's write log shows that neither ran when the line came
// back; the statistics count the outage and are published while it goes on.
#include "gateway_e2e.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

using namespace gateway_e2e;

#if defined(NT_HOST_HTTP) && defined(NT_HOST_MQTT)

namespace {

// POST `body` to the page's /api/write with the token; the response's body (empty on failure).
QByteArray postWrite(int port, const QByteArray& body, const QByteArray& token) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    if (!s.waitForConnected(5000)) return QByteArray();
    s.write("POST /api/write HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
            "\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: " +
            QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    QByteArray response;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000 && s.state() == QAbstractSocket::ConnectedState)
        if (s.waitForReadyRead(100)) response += s.readAll();
    response += s.readAll();
    const int at = response.indexOf("\r\n\r\n");
    return at < 0 ? QByteArray() : response.mid(at + 4);
}

QString fileText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

TEST(GatewayLineDown, WritesEndAtTheirAgeAndNeverRunWhenTheLineIsBack) {
    Workspace ws;
    const QString firstLog = ws.path("writes-1.log"), secondLog = ws.path("writes-2.log");
    std::unique_ptr<Sim> sim(
        new Sim({"--quiet", "--listen", "tcp://127.0.0.1:0", "--write-log", firstLog}));
    ASSERT_TRUE(sim->ready());
    const QString url = sim->listenUrl();
    Broker broker(ws.path("."));
    ASSERT_TRUE(broker.ready());
    const QString prefix = QStringLiteral("age/line");
    Subscriber sub(broker.port(), prefix + "/#");
    ASSERT_TRUE(sub.ready());
    QFile token(ws.path("token"));
    ASSERT_TRUE(token.open(QIODevice::WriteOnly));
    token.write("age-test-token\n");
    token.close();
    const QString project = ws.project(
        "p.json",
        QJsonArray{QJsonObject{{"label", "Level"}, {"area", 3}, {"address", "0"}, {"count", 1}},
                   QJsonObject{{"label", "Set"},
                               {"area", 3},
                               {"address", "20"},
                               {"count", 1},
                               {"writable", true}}});
    HostProcess host(
        ws.hostArgs(project, url) +
        QStringList{"--write-max-age", "2000", "--http", "0", "--http-writes", "on",
                    "--http-token-file", ws.path("token"), "--mqtt",
                    QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(broker.port()).arg(prefix)});
    ASSERT_TRUE(host.waitForError("commissioning page on http://127.0.0.1:", 10000))
        << host.errors().toStdString();
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("commissioning page on http://127.0.0.1:(\\d+)/"))
            .match(host.errors());
    ASSERT_TRUE(m.hasMatch());
    const int page = m.captured(1).toInt();
    ASSERT_FALSE(sub.waitFor(prefix + "/Level ", "good").isEmpty()) << host.errors().toStdString();

    // The device server goes away.
    sim->stop();
    ASSERT_TRUE(host.waitForError("connection lost", 10000)) << host.errors().toStdString();

    // A write from the page: its answer is the outcome, failed at its age, not "pending".
    QElapsedTimer clock;
    clock.start();
    const QJsonObject answer =
        QJsonDocument::fromJson(
            postWrite(page, R"({"label":"Set","value":"77"})", "age-test-token"))
            .object();
    EXPECT_EQ(answer["outcome"].toString(), "failed") << jsonText(answer);
    EXPECT_TRUE(answer["reason"].toString().contains("not sent within its age of 2000 ms"))
        << jsonText(answer);
    EXPECT_LT(clock.elapsed(), 9000) << "the page waited for more than the write's age";

    // A /set: its /result says the same.
    ASSERT_TRUE(publish(broker.port(), prefix + "/Set/set", "88"));
    const QString result = sub.waitFor(prefix + "/Set/result ", "failed", 15000);
    EXPECT_FALSE(result.isEmpty()) << host.errors().toStdString();
    EXPECT_TRUE(result.contains("not sent within its age")) << result.toStdString();

    // The device server is back: polling resumes, and neither write goes out.
    sim.reset(new Sim({"--quiet", "--listen", url, "--write-log", secondLog}));
    ASSERT_TRUE(sim->ready());
    ASSERT_TRUE(host.waitForError(QStringLiteral("port %1 is back").arg(url), 15000))
        << host.errors().toStdString();
    const int goodBefore = sub.linesFor(prefix + "/status/stats").size();
    // A stats message after the return: several passes have run since the line was back.
    QElapsedTimer after;
    after.start();
    while (after.elapsed() < 15000 && sub.linesFor(prefix + "/status/stats").size() <= goodBefore)
        QThread::msleep(50);
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    sim->stop();
    EXPECT_EQ(fileText(secondLog).trimmed(), QString()) << "a write ran after its age";
    EXPECT_EQ(fileText(firstLog).trimmed(), QString());
}

// The device server stops for about eleven seconds: PREFIX/status/stats goes on every 5 s, with
// the failed attempts to connect rising and the time without a line, and --values-out has both.
TEST(GatewayLineDown, TheStatisticsCountAnOutageAndArePublishedWhileItLasts) {
    Workspace ws;
    std::unique_ptr<Sim> sim(new Sim({"--quiet", "--listen", "tcp://127.0.0.1:0"}));
    ASSERT_TRUE(sim->ready());
    const QString url = sim->listenUrl();
    Broker broker(ws.path("."));
    ASSERT_TRUE(broker.ready());
    const QString prefix = QStringLiteral("outage/line");
    Subscriber sub(broker.port(), prefix + "/status/stats");
    ASSERT_TRUE(sub.ready());
    const QString project = ws.project(
        "p.json",
        QJsonArray{QJsonObject{{"label", "Level"}, {"area", 3}, {"address", "0"}, {"count", 1}}});
    HostProcess host(
        ws.hostArgs(project, url) +
        QStringList{"--mqtt",
                    QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(broker.port()).arg(prefix)});
    ASSERT_FALSE(sub.waitFor(prefix + "/status/stats ").isEmpty()) << host.errors().toStdString();
    sim->stop();
    ASSERT_TRUE(host.waitForError("connection lost", 10000)) << host.errors().toStdString();
    const int before = sub.lines().size();
    // What is published while the line is down.
    QElapsedTimer outage;
    outage.start();
    while (outage.elapsed() < 11000) QThread::msleep(100);
    const QStringList during = sub.lines().mid(before);
    sim.reset(new Sim({"--quiet", "--listen", url}));
    ASSERT_TRUE(sim->ready());
    ASSERT_TRUE(host.waitForError(QStringLiteral("port %1 is back").arg(url), 15000))
        << host.errors().toStdString();
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();

    ASSERT_GE(during.size(), 2) << "the statistics paused while the line was down";
    const QJsonObject first = payloadObject(during.first()), last = payloadObject(during.last());
    EXPECT_GT(last["openFailures"].toDouble(), first["openFailures"].toDouble())
        << during.join('\n').toStdString();
    EXPECT_GT(last["downSeconds"].toDouble(), first["downSeconds"].toDouble());
    EXPECT_GE(last["downSeconds"].toDouble(), 4.0);
    const QJsonObject stats = e2e::readJsonFile(ws.path("values.json"))["stats"].toObject();
    EXPECT_GE(stats["openFailures"].toInt(), 4);
    EXPECT_GE(stats["downSeconds"].toDouble(), 10.0);
}

#endif
