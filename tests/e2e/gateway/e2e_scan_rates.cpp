// SPDX-License-Identifier: MIT
// Scan rates end to end, tessal-host against the simulator: --interval paces the passes with the
// line quiet in between, slower groups are read when due, a slow read the driver drops does not
// stall the passes, writes do not wait for the next pass, and one project file carries the line.
#include "gateway_e2e.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace gateway_e2e;

namespace {

QJsonObject words(const char* label, int byteAddress, int count, int station = 1) {
    return QJsonObject{{"label", label},
                       {"area", 3},
                       {"address", QString::number(byteAddress)},
                       {"count", count},
                       {"station", station}};
}

QJsonArray valuesOf(const QJsonObject& byLabel, const char* label) {
    return byLabel[QLatin1String(label)].toObject()["values"].toArray();
}

QJsonObject statsOf(const Workspace& ws) {
    return e2e::readJsonFile(ws.path("values.json"))["stats"].toObject();
}

}  // namespace

// Five blocks (words far apart, never merged) every 200 ms and one group every 600 ms: each pass
// sends one request per block, the first one more (the host learns the list's length by seeing
// its first block come round again), the slow group goes out in the passes of 0 and 600 ms.
// Nothing else is on the line: 5 + 1 + 1, 5, 5, 5 + 1, 5 requests.
TEST(GatewayScanRates, PassesKeepTheIntervalAndTheSlowGroupItsOwn) {
    Workspace ws;
    Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());
    QJsonArray vars;
    const char* labels[] = {"B0", "B1", "B2", "B3", "B4"};
    for (int b = 0; b < 5; ++b) vars.append(words(labels[b], 200 * b, 2));
    QJsonObject slow = words("Slow", 1200, 2);
    slow["interval"] = 600;
    vars.append(slow);
    const QString project = ws.project("p.json", vars);
    QElapsedTimer clock;
    clock.start();
    const RunResult r = ws.runHost(project, sim.device(),
                                   {"--silence-ms", "0", "--interval", "200", "--passes", "5"});
    const qint64 ms = clock.elapsed();
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonObject stats = statsOf(ws);
    EXPECT_EQ(stats["passes"].toInt(), 5);
    EXPECT_EQ(stats["overruns"].toInt(), 0);
    EXPECT_EQ(stats["framesSent"].toInt(), 28) << "one request per block and pass, no more";
    EXPECT_EQ(stats["failures"].toInt(), 0);
    // The fifth pass starts 800 ms after the first.
    EXPECT_GE(stats["seconds"].toDouble(), 0.8);
    EXPECT_GE(ms, 800);
    const QJsonObject values = ws.valuesByLabel();
    for (int b = 0; b < 5; ++b)
        EXPECT_EQ(valuesOf(values, labels[b]),
                  (QJsonArray{e2e::initialWord(1, 100 * b), e2e::initialWord(1, 100 * b + 1)}))
            << labels[b];
    EXPECT_EQ(valuesOf(values, "Slow"),
              (QJsonArray{e2e::initialWord(1, 600), e2e::initialWord(1, 601)}));
}

// Station 2 does not answer. Its first slow variable is given up; the driver then drops the
// other one-shot reads of that station without a word: the host counts them as failed too, so
// the passes go on and the run ends. Station 1's values, slow and fast, are right; station 2's
// are not known (null), never the image's zeros.
TEST(GatewayScanRates, ASlowReadTheDriverDropsDoesNotStallThePasses) {
    Workspace ws;
    Sim sim({"--quiet", "--stations", "1"});
    ASSERT_TRUE(sim.ready());
    QJsonObject a = words("Far.A", 100, 1, 2), b = words("Far.B", 300, 1, 2),
                near = words("Near", 500, 1, 1);
    for (QJsonObject* o : {&a, &b, &near}) (*o)["interval"] = 60000;
    const QString project = ws.project("p.json", QJsonArray{words("Fast", 0, 2, 1), a, b, near},
                                       QJsonObject{{"multiStation", 1}, {"retryLimit", 0}});
    const RunResult r = ws.runHost(
        project, sim.device(),
        {"--silence-ms", "0", "--timeout-ms", "100", "--interval", "100", "--passes", "3"}, 30000);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(statsOf(ws)["passes"].toInt(), 3);
    const QJsonObject values = ws.valuesByLabel();
    EXPECT_EQ(valuesOf(values, "Fast"),
              (QJsonArray{e2e::initialWord(1, 0), e2e::initialWord(1, 1)}));
    EXPECT_EQ(valuesOf(values, "Near"), (QJsonArray{e2e::initialWord(1, 250)}));
    EXPECT_EQ(valuesOf(values, "Far.A"), (QJsonArray{QJsonValue()}));
    EXPECT_EQ(valuesOf(values, "Far.B"), (QJsonArray{QJsonValue()}));
}

// A slow variable whose read the PLC always refuses (exception 06) and a healthy one due with it:
// the failing read is given up on its own, and the healthy one is read all the same, back to
// back and paced.
TEST(GatewayScanRates, AFailingSlowReadKeepsNoHealthyOneFromBeingRead) {
    for (const QStringList& pace : {QStringList(), QStringList{"--interval", "50"}}) {
        SCOPED_TRACE(pace.isEmpty() ? "back to back" : "--interval 50");
        Workspace ws;
        Sim sim({"--quiet", "--exception-at", "30111"});  // word 10: "Failing"
        ASSERT_TRUE(sim.ready());
        QJsonObject failing = words("Failing", 20, 1), healthy = words("Healthy", 40, 1);
        failing["interval"] = 200;
        healthy["interval"] = 200;
        const QString project =
            ws.project("p.json", QJsonArray{words("Fast", 0, 2), failing, healthy});
        const RunResult r = ws.runHost(project, sim.device(),
                                       QStringList{"--silence-ms", "0", "--passes", "30"} + pace);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QJsonObject values = ws.valuesByLabel();
        EXPECT_EQ(valuesOf(values, "Healthy"), (QJsonArray{e2e::initialWord(1, 20)}));
        EXPECT_EQ(valuesOf(values, "Failing"), (QJsonArray{QJsonValue()}));
        EXPECT_EQ(valuesOf(values, "Fast"),
                  (QJsonArray{e2e::initialWord(1, 0), e2e::initialWord(1, 1)}));
    }
}

// --interval 100 --timeout-ms 100, retryLimit 1, and a slow variable the PLC never answers: its
// read costs two time-outs with their quiet times, four intervals. It goes in a gap once, which
// makes the next pass start late (an overrun) and, with the quiet time it leaves, end late (one
// more); after that it waits for a gap that holds it, and is counted, so the fast variables keep
// their pace (before, every read of it pushed the passes: 20 overruns in 40 passes).
TEST(GatewayScanRates, ATimingOutSlowReadKeepsTheFastPace) {
    Workspace ws;
    Sim sim({"--quiet", "--silent-at", "30111"});  // word 10: "Slow"
    ASSERT_TRUE(sim.ready());
    QJsonObject slow = words("Slow", 20, 1);
    slow["interval"] = 500;
    const QString project =
        ws.project("p.json", QJsonArray{words("Fast", 0, 2), slow}, QJsonObject{{"retryLimit", 1}});
    const RunResult r = ws.runHost(
        project, sim.device(),
        {"--silence-ms", "0", "--interval", "100", "--timeout-ms", "100", "--passes", "40"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonObject stats = statsOf(ws);
    EXPECT_EQ(stats["passes"].toInt(), 40);
    // What its first read made late; a loaded machine may add one of its own.
    EXPECT_LE(stats["overruns"].toInt(), 3) << "the slow read keeps pushing the passes";
    EXPECT_GE(stats["slowDeferred"].toInt(), 10);
    EXPECT_LE(stats["failures"].toInt(), 2) << "tried once, at most twice, within the run";
    const QJsonObject values = ws.valuesByLabel();
    EXPECT_EQ(valuesOf(values, "Slow"), (QJsonArray{QJsonValue()}));
    EXPECT_EQ(valuesOf(values, "Fast"),
              (QJsonArray{e2e::initialWord(1, 0), e2e::initialWord(1, 1)}));
}

// A write does not wait for the next pass: with a pass every 10 s, a --write queued after the
// first pass is on the line at once, and the run (one pass) ends when the PLC confirmed it.
TEST(GatewayScanRates, WritesGoOutBetweenPassesAtOnce) {
    Workspace ws;
    Sim sim({"--quiet", "--write-log", ws.path("writes.log")});
    ASSERT_TRUE(sim.ready());
    const QString project = ws.project("p.json", QJsonArray{words("SP", 60, 1)});
    QElapsedTimer clock;
    clock.start();
    const RunResult r = ws.runHost(
        project, sim.device(),
        {"--silence-ms", "0", "--interval", "10000", "--passes", "1", "--write", "SP=4321"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_LT(clock.elapsed(), 5000);
    QFile log(ws.path("writes.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(log.readAll()).trimmed(), QStringLiteral("1 6 40131 4321"));
}

// One file per line: the project's "line" section stands for --port and the rest; an option on
// the command line overrides the file, and a bad value from the file is named by its key.
TEST(GatewayScanRates, TheProjectCarriesTheLineAndTheCommandLineWins) {
    Workspace ws;
    Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());
    auto write = [&](const QString& name, const QJsonObject& line) {
        QJsonObject root{{"line", line}, {"variables", QJsonArray{words("W", 0, 1)}}};
        QFile f(ws.path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(root).toJson());
        return ws.path(name);
    };
    const QStringList base{"--library",    DRIVER_LIBRARY_PATH,    "--quiet",  "--passes", "2",
                           "--values-out", ws.path("values.json"), "--project"};
    const QString good =
        write("line1.json", QJsonObject{{"port", sim.device()}, {"silenceMs", 0}, {"baud", 10}});
    RunResult r = e2e::run(HOST_PATH, base + QStringList{good, "--baud", "9600"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(valuesOf(ws.valuesByLabel(), "W"), (QJsonArray{e2e::initialWord(1, 0)}));

    r = e2e::run(HOST_PATH, base + QStringList{good});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(
        QStringLiteral("--baud must be an integer 50..100000000, not \"10\" (line.baud in %1)")
            .arg(good)))
        << r.err.toStdString();

    const QString noPort = write("line2.json", QJsonObject{{"silenceMs", 0}});
    r = e2e::run(HOST_PATH, base + QStringList{noPort});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains("--port DEVICE is required (or \"port\" in the project's \"line\""))
        << r.err.toStdString();
}
