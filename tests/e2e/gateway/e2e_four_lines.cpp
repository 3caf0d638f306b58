// SPDX-License-Identifier: MIT
// A site of four serial lines: four simulated PLCs (stations 1 to 4, so that their values
// differ), one tessal-host per line with its own prefix, one broker. Every value of every line
// arrives right at one subscriber, and a write to each line reaches its own PLC only, once.
#include "gateway_e2e.h"

#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace gateway_e2e;

namespace {

// The line's number k, from 1 to kLines, is at once the simulator's station, the project's default
// station, the last part of the topic prefix and the number of the write log, so a value or a
// write that strays to another line shows as a wrong number.
constexpr int kLines = 4;

// A file that cannot be opened gives an empty list, as an empty log does; the check at the end
// wants exactly one line and so fails on both.
QStringList readLines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

}  // namespace

TEST(GatewayFourLines, EveryValueOfEveryLineArrivesAndWritesReachOnlyTheirOwnLine) {
    Workspace ws;
    Broker broker(ws.path("."));
    ASSERT_TRUE(broker.ready());
    Subscriber sub(broker.port(), "site/#");
    ASSERT_TRUE(sub.ready());

    // The hosts are declared after the simulators and so are destroyed before them, also when an
    // ASSERT leaves the test early: no host outlives the device it has open.
    std::vector<std::unique_ptr<Sim>> sims;
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (int k = 1; k <= kLines; ++k) {
        sims.emplace_back(new Sim({"--quiet", "--stations", QString::number(k), "--write-log",
                                   ws.path(QStringLiteral("writes%1.log").arg(k))}));
        ASSERT_TRUE(sims.back()->ready()) << k;
        const QJsonArray vars{
            QJsonObject{
                {"label", "Words"}, {"area", 3}, {"address", "0"}, {"count", 3}, {"type", "int16"}},
            QJsonObject{{"label", "Temp"},
                        {"area", 3},
                        {"address", "20"},
                        {"count", 1},
                        {"type", "uint16"},
                        {"scale", 0.5},
                        {"offset", -20},
                        {"unit", "degC"}},
            QJsonObject{{"label", "Total"},
                        {"area", 3},
                        {"address", "40"},
                        {"count", 2},
                        {"type", "uint32"},
                        {"wordOrder", "CDAB"}},
            QJsonObject{{"label", "SP"},
                        {"area", 3},
                        {"address", "60"},
                        {"count", 1},
                        {"type", "int16"},
                        {"writable", true}},
        };
        // No variable names a station, and the addresses are the same on all four lines: the
        // default station alone sends the polls to station k.
        const QString project = ws.project(QStringLiteral("line%1.json").arg(k), vars,
                                           QJsonObject{{"defaultStation", k}});
        // The hosts share the broker's port and differ in the project, the device and the path of
        // the URL, which is the prefix of their topics.
        QStringList args{
            "--library",
            DRIVER_LIBRARY_PATH,
            "--project",
            project,
            "--port",
            sims.back()->device(),
            "--quiet",
            "--silence-ms",
            "0",
            "--mqtt",
            QStringLiteral("mqtt://127.0.0.1:%1/site/line%2").arg(broker.port()).arg(k)};
        hosts.emplace_back(new HostProcess(args));
    }

    for (int k = 1; k <= kLines; ++k) {
        const QString line = QStringLiteral("site/line%1/").arg(k);
        const int base = k * 1000;  // word w of station k reads k x 1000 + w
        // The space ends the topic in the subscriber's "topic payload" lines; without it a longer
        // topic that starts alike would match too.
        const QJsonObject words = payloadObject(sub.waitFor(line + "Words "));
        EXPECT_EQ(words["value"].toArray(), (QJsonArray{base, base + 1, base + 2})) << k;
        EXPECT_EQ(words["quality"].toString(), "good") << k;
        const QJsonObject temp = payloadObject(sub.waitFor(line + "Temp "));
        EXPECT_EQ(temp["value"].toDouble(), (base + 10) * 0.5 - 20) << k;
        EXPECT_EQ(temp["unit"].toString(), "degC") << k;
        // Words 20, 21 low word first.
        EXPECT_EQ(payloadObject(sub.waitFor(line + "Total "))["value"].toDouble(),
                  double(base + 21) * 65536 + (base + 20))
            << k;
        EXPECT_FALSE(sub.waitFor(line + "status ", "online").isEmpty()) << k;
    }

    // All four writes are out before the first result is awaited, each with a value of its own
    // (101 to 104), so that a mix-up between the lines can be seen.
    for (int k = 1; k <= kLines; ++k)
        ASSERT_TRUE(publish(broker.port(), QStringLiteral("site/line%1/SP/set").arg(k),
                            QByteArray::number(100 + k)));
    for (int k = 1; k <= kLines; ++k) {
        const QJsonObject result =
            payloadObject(sub.waitFor(QStringLiteral("site/line%1/SP/result ").arg(k)));
        EXPECT_EQ(result["outcome"].toString(), "confirmed") << k;
        // SP was polled before the write as well, so the wait is for the written value; the comma
        // after it keeps 101 from matching a longer number such as 1010.
        EXPECT_EQ(payloadObject(sub.waitFor(QStringLiteral("site/line%1/SP ").arg(k),
                                            QStringLiteral("\"value\":%1,").arg(100 + k)))["value"]
                      .toInt(),
                  100 + k)
            << k;
    }
    // The hosts end before the logs are read, so no write can be added after the comparison, and
    // their "offline" status is due by then.
    for (auto& h : hosts) EXPECT_EQ(h->stop(), 0) << h->errors().toStdString();
    for (int k = 1; k <= kLines; ++k) {
        // Holding register 40101 + 30 of station k: its own value, once; nothing else.
        EXPECT_EQ(readLines(ws.path(QStringLiteral("writes%1.log").arg(k))),
                  QStringList{QStringLiteral("%1 6 40131 %2").arg(k).arg(100 + k)})
            << k;
        EXPECT_FALSE(sub.waitFor(QStringLiteral("site/line%1/status ").arg(k), "offline").isEmpty())
            << k;
    }
}
