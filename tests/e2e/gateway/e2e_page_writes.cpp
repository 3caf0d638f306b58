// SPDX-License-Identifier: MIT
// Writes from the commissioning page over HTTP, end to end with the simulator: a write that a
// page of another origin sends (with the right token: a script of that page may hold it) is
// refused and never reaches the PLC; the page's own origin writes.
#include "gateway_e2e.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace gateway_e2e;

#if defined(NT_HOST_HTTP)

namespace {

struct Response {
    int status = 0;
    QString body;
};

// One POST /api/write on a connection of its own, as a browser sends it.
Response postWrite(int port, const QByteArray& origin, const QByteArray& token,
                   const QByteArray& body) {
    e2e::TcpClient c("127.0.0.1", port);
    QByteArray request = "POST /api/write HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                         "\r\nAuthorization: Bearer " + token +
                         "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    if (!origin.isEmpty()) request += "Origin: " + origin + "\r\n";
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    c.write(e2e::Bytes(request.begin(), request.end()));
    const e2e::Bytes got = c.read(1 << 16, 20000);
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(got.data()), int(got.size()));
    Response r;
    const QRegularExpressionMatch m = QRegularExpression("^HTTP/1\\.1 (\\d+)").match(text);
    if (m.hasMatch()) r.status = m.captured(1).toInt();
    r.body = text.mid(text.indexOf("\r\n\r\n") + 4);
    return r;
}

}  // namespace

TEST(PageWrites, AWriteFromAnotherOriginIsRefusedAndNeverReachesThePlc) {
    Workspace ws;
    Sim sim({"--quiet", "--write-log", ws.path("writes.log")});
    ASSERT_TRUE(sim.ready());
    const QString project = ws.project(
        "p.json",
        QJsonArray{QJsonObject{
            {"label", "SP"}, {"area", 3}, {"address", "60"}, {"count", 1}, {"writable", true}}});
    ASSERT_TRUE(e2e::writeFile(ws.path("token"), "s3cret\n"));
    HostProcess host(ws.hostArgs(project, sim.device()) +
                     QStringList{"--silence-ms", "0", "--http", "127.0.0.1:0", "--http-writes",
                                 "on", "--http-token-file", ws.path("token")});
    ASSERT_TRUE(host.waitForError("commissioning page on http://127.0.0.1:", 15000))
        << host.errors().toStdString();
    const QRegularExpressionMatch m =
        QRegularExpression("commissioning page on http://127\\.0\\.0\\.1:(\\d+)/")
            .match(host.errors());
    ASSERT_TRUE(m.hasMatch());
    const int port = m.captured(1).toInt();
    const QByteArray self = "http://127.0.0.1:" + QByteArray::number(port);
    const QByteArray body = R"({"label": "SP", "value": "4321"})";

    // A site of its own, and one whose name only begins like the page's.
    for (const QByteArray& origin : {QByteArray("http://plant.example"), self + ".plant.example"}) {
        const Response r = postWrite(port, origin, "s3cret", body);
        EXPECT_EQ(r.status, 403) << origin.constData() << ": " << r.body.toStdString();
        EXPECT_TRUE(r.body.contains("cross-origin")) << r.body.toStdString();
    }
    // The page's own origin: the write goes out and is confirmed.
    const Response own = postWrite(port, self, "s3cret", body);
    EXPECT_EQ(own.status, 200) << own.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(own.body.toUtf8()).object()["outcome"].toString(),
              "confirmed")
        << own.body.toStdString();
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    // Written once, by the page's own write.
    EXPECT_EQ(e2e::readLines(ws.path("writes.log")).join('|').toStdString(), "1 6 40131 4321");
}

#endif
