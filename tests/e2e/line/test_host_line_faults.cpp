// SPDX-License-Identifier: MIT
// tessal-host against a simulated PLC whose line misbehaves: late replies, an echoing adapter,
// stations that never answer, writes the driver merges, and a stop request in a long wait. In
// every case the values the host reports must be the PLC's or marked unknown, never another
// request's data, an echo or a write nobody confirmed.
#include "host_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

class HostLineFaultTest : public HostPlcTest {
protected:
    // The values of a variable as the values file has them: null stays null (-1 here).
    QVector<int> rawValues(const QString& label) const {
        for (const QJsonValue& v : readJsonFile(path("values.json"))["variables"].toArray()) {
            if (v.toObject()["label"].toString() != label) continue;
            QVector<int> out;
            for (const QJsonValue& x : v.toObject()["values"].toArray())
                out << (x.isNull() ? -1 : x.toInt());
            return out;
        }
        return {};
    }
    QJsonObject variable(const QString& label) const {
        for (const QJsonValue& v : readJsonFile(path("values.json"))["variables"].toArray())
            if (v.toObject()["label"].toString() == label) return v.toObject();
        return {};
    }
};

// Every reply comes 20 ms after the time-out: before the next request goes out it is drained,
// never handed on as the next request's reply, although both requests expect replies of the same
// length. The run fails, and says so, instead of swapping the two variables' values.
TEST_F(HostLineFaultTest, ALateReplyIsNeverTakenForTheNextRequestsReply) {
    Sim sim({"--quiet", "--delay-ms", "120"});
    ASSERT_TRUE(sim.ready());
    const QVector<Var> vars = {{"A", 3, "20", 2}, {"B", 3, "400", 2}};
    const QString project = writeProject({{"retryLimit", 1}}, vars);
    const RunResult r = runHost(project, sim.device(), {"--timeout-ms", "100", "--passes", "2"});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    for (const Var& v : vars) {
        const QVector<int> got = rawValues(v.label);
        const QVector<int> own = initialValues(v, 1);
        ASSERT_EQ(got.size(), own.size()) << v.label.toStdString();
        for (int i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i] == -1 || got[i] == own[i])
                << v.label.toStdString() << "[" << i << "] = " << got[i];
    }
    const QJsonObject stats = readJsonFile(path("values.json"))["stats"].toObject();
    EXPECT_EQ(stats["repliesGood"].toInt(), 0);
    EXPECT_GT(stats["lateReplies"].toInt(), 0);
    EXPECT_TRUE(r.out.contains(QLatin1String("late replies"))) << r.out.toStdString();
}

// Every answer comes behind a copy of the answer before it, in one piece: the copy has the shape
// of this request's reply (same station, function and byte count) and comes first. Two different
// replies in one exchange: neither is taken, the request goes out again, and its second answer
// comes behind a copy of its own first one, which is no conflict. Every value is the PLC's own,
// with the default gap between frames and with none.
TEST_F(HostLineFaultTest, ACopyOfTheReplyBeforeIsNeverTakenForTheReply) {
    const QVector<Var> vars = {{"A", 3, "20", 2}, {"B", 3, "400", 2}, {"C", 3, "800", 2}};
    const QString project = writeProject({}, vars);
    for (const char* silence : {"", "0"}) {
        SCOPED_TRACE(*silence ? "--silence-ms 0" : "default silence");
        Sim sim({"--quiet", "--copy-every", "1"});
        ASSERT_TRUE(sim.ready());
        QStringList extra{"--passes", "3", "--quiet-ms", "20", "--trace"};
        if (*silence) extra << "--silence-ms" << silence;
        const RunResult r = runHost(project, sim.device(), extra);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        expectInitialValues(vars, 1, "copy first");
        const QJsonObject stats = readJsonFile(path("values.json"))["stats"].toObject();
        EXPECT_EQ(stats["failures"].toInt(), 0);
        EXPECT_GT(stats["retries"].toInt(), 0);
        EXPECT_GT(stats["strays"].toInt(), 0);
        EXPECT_TRUE(r.err.contains(QLatin1String("neither is taken"))) << r.err.toStdString();
    }
}

// A delay within the time-out, with a short quiet time: the late-reply rule costs nothing when
// replies come in time, and every value is the PLC's.
TEST_F(HostLineFaultTest, RepliesInTimeAreTakenAsTheyCome) {
    Sim sim({"--quiet", "--delay-ms", "30"});
    ASSERT_TRUE(sim.ready());
    const QVector<Var> vars = {{"A", 3, "20", 2}, {"B", 3, "400", 2}};
    const RunResult r = runHost(writeProject({}, vars), sim.device(),
                                {"--timeout-ms", "200", "--quiet-ms", "50", "--passes", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    expectInitialValues(vars, 1, "delay 30 ms");
    EXPECT_EQ(statsLine(r.out).failures, 0);
}

// An adapter that echoes, and nobody said so: a 24-bit read expects a reply as long as its
// request, and a single-register write's reply is its request. The echo is recognised from the
// first request on, said once, never stored as values and never taken for the write's
// acknowledgement; the PLC's write log shows the write.
TEST_F(HostLineFaultTest, AnUnannouncedEchoIsNeverStoredAsData) {
    for (int variant : {0, 1}) {
        SCOPED_TRACE(variant ? "record frames" : "Modbus frames");
        QTemporaryDir runDir;
        const QString log = runDir.filePath("writes.log");
        Sim sim({"--quiet", "--echo", "--write-log", log});
        ASSERT_TRUE(sim.ready());
        const QVector<Var> vars = {{"Coils", 1, "0.0", 24},
                                   {"In", 0, "0.0", 24},
                                   {"Words", 3, "0", 2},
                                   {"Set", 3, "40", 1}};
        const QString project = writeProject({{"frameVariant", variant}}, vars);
        const RunResult r =
            runHost(project, sim.device(), {"--passes", "2", "--write", "Set=4660"});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        expectInitialValues({vars[0], vars[1], vars[2]}, 1, "echo");
        EXPECT_EQ(rawValues("Set"), QVector<int>{4660});
        EXPECT_EQ(r.err.count(QLatin1String("adapter echoes")), 1) << r.err.toStdString();
        EXPECT_EQ(readLines(log).size(), 1);
        EXPECT_EQ(statsLine(r.out).failures, 0);
    }
}

// In multi-station mode, a station that never answers: its values are unknown and say why, and
// a write to it is not shown as its value. A broadcast write is sent, not confirmed by anyone.
TEST_F(HostLineFaultTest, ValuesNobodyConfirmedAreUnknown) {
    Sim sim({"--quiet", "--stations", "1"});
    ASSERT_TRUE(sim.ready());
    QVector<Var> vars = {{"Here", 3, "0", 2, 1},
                         {"Gone", 3, "0", 2, 2},
                         {"GoneCoil", 1, "0.0", 1, 2},
                         {"All", 3, "50", 1, 0}};
    const QString project = writeProject({{"multiStation", 1}, {"retryLimit", 0}}, vars);
    const RunResult r = runHost(project, sim.device(),
                                {"--passes", "2", "--timeout-ms", "100", "--plain", "--write",
                                 "GoneCoil=1", "--write", "All=7"});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();  // the write to station 2 was not confirmed
    EXPECT_EQ(rawValues("Here"), initialValues(vars[0], 1));
    EXPECT_EQ(rawValues("Gone"), (QVector<int>{-1, -1}));
    EXPECT_EQ(rawValues("GoneCoil"), QVector<int>{-1});
    EXPECT_FALSE(variable("Gone")["stationAnswered"].toBool(true));
    EXPECT_TRUE(variable("Here")["stationAnswered"].toBool(false));
    EXPECT_TRUE(r.out.contains(QLatin1String("station 2 never answered"))) << r.out.toStdString();
    const QString all = r.out + r.err;
    EXPECT_TRUE(all.contains(QLatin1String("write All = 7 sent (broadcast"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QLatin1String("All = 7 confirmed"))) << all.toStdString();
}

// Two labels at one address, both written, behind a third write: the driver keeps only the later
// value in its write list. The host says the earlier one was superseded, and the run is not a
// failure: the PLC has the value the command line asked for last.
TEST_F(HostLineFaultTest, WritesTheDriverMergesAreExplained) {
    Sim sim({"--quiet", "--write-log", path("writes.log")});
    ASSERT_TRUE(sim.ready());
    const QVector<Var> vars = {{"First", 3, "10", 1}, {"Set.A", 3, "40", 1}, {"Set.B", 3, "40", 1}};
    const RunResult r = runHost(writeProject({}, vars), sim.device(),
                                {"--passes", "2", "--plain", "--write", "First=1", "--write",
                                 "Set.A=5", "--write", "Set.B=6"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString all = r.out + r.err;
    EXPECT_TRUE(all.contains(
        QLatin1String("write Set.A = 5 superseded: the later write Set.B = 6 to the same address")))
        << all.toStdString();
    EXPECT_FALSE(all.contains(QLatin1String("not confirmed"))) << all.toStdString();
    EXPECT_EQ(rawValues("Set.A"), QVector<int>{6});
    EXPECT_EQ(rawValues("Set.B"), QVector<int>{6});
}

// SIGINT and SIGTERM end a run at once, even in the middle of a long wait for a reply, with the
// statistics line; a run with --passes that was cut short exits 3, one without keeps its code.
TEST_F(HostLineFaultTest, AStopSignalEndsTheRunAtOnce) {
    Sim sim({"--quiet", "--drop-every", "1"});
    ASSERT_TRUE(sim.ready());
    const QString project = writeProject({}, {{"W", 3, "0", 1}});
    struct Case {
        int signal;
        QStringList extra;
        int exitCode;
    };
    const Case cases[] = {
        {SIGTERM, {"--passes", "5"}, 3},
        {SIGINT, {}, 1},  // until interrupted: the usual code (no good reply here)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        e2e::ChildProcess host;
        QStringList args{"--library", DRIVER_LIBRARY_PATH, "--project", project,
                         "--port",    sim.device(),        "--quiet",   "--timeout-ms",
                         "20000",     "--turnaround-ms",   "20000"};
        host.start(HOST_PATH, args + c.extra);
        ASSERT_TRUE(host.waitForStarted(5000));
        QThread::msleep(1500);  // well inside the first 20-second wait for a reply
        QElapsedTimer sinceSignal;
        sinceSignal.start();
        ::kill(pid_t(host.processId()), c.signal);
        ASSERT_TRUE(host.waitForFinished(10000));
        // Far below the 20-second time-out: the wait was woken, not run out.
        EXPECT_LT(sinceSignal.elapsed(), 2000);
        EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(host.exitCode(), c.exitCode) << host.readAllStandardError().toStdString();
        EXPECT_TRUE(QString::fromLocal8Bit(host.readAllStandardOutput())
                        .contains(QLatin1String("stats: frames sent 1,")));
    }
}

// A stop signal that comes while the host is still starting (here: reading its broker password
// from a FIFO that a secret store fills) is taken as a stop, not as the end of the process: the
// host goes on to a clean exit with the statistics line.
TEST_F(HostLineFaultTest, AStopSignalWhileStartingEndsTheRunCleanly) {
    e2e::ChildProcess help;
    help.start(HOST_PATH, {"--help"});
    ASSERT_TRUE(help.waitForFinished(10000));
    if (!help.readAllStandardOutput().contains("--mqtt-password-file"))
        GTEST_SKIP() << "this tessal-host has no MQTT bridge";
    Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());
    const QString project = writeProject({}, {{"W", 3, "0", 1}});
    const QString secret = path("password");
    ASSERT_EQ(::mkfifo(QFile::encodeName(secret).constData(), 0600), 0);
    e2e::ChildProcess host;
    host.start(HOST_PATH,
               {"--library", DRIVER_LIBRARY_PATH, "--project", project, "--port", sim.device(),
                "--quiet", "--passes", "5", "--mqtt", "mqtt://127.0.0.1:1/site", "--mqtt-user", "u",
                "--mqtt-password-file", secret});
    ASSERT_TRUE(host.waitForStarted(5000));
    QThread::msleep(500);  // the host waits in the FIFO's open for a writer
    ASSERT_EQ(host.state(), QProcess::Running);
    ::kill(pid_t(host.processId()), SIGTERM);
    QThread::msleep(100);
    // Without a reader (the host gone) the FIFO cannot be opened for writing.
    const int fd = ::open(QFile::encodeName(secret).constData(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "the host no longer reads its password";
    ASSERT_EQ(::write(fd, "pw\n", 3), 3);
    ::close(fd);
    ASSERT_TRUE(host.waitForFinished(10000));
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 3) << host.readAllStandardError().toStdString();
    EXPECT_TRUE(QString::fromLocal8Bit(host.readAllStandardOutput())
                    .contains(QLatin1String("stats: frames sent 0,")));
}

}  // namespace

namespace {

QString ones(int n) {
    QStringList v;
    for (int i = 0; i < n; ++i) v << QStringLiteral("1");
    return v.join(QLatin1Char(','));
}

}  // namespace

// A write larger than the driver's write list is refused before anything goes out, with the
// reason; one that fits is sent whole and confirmed.
TEST_F(HostLineFaultTest, AWriteIsSentWholeOrRefusedBeforeAnythingIsSent) {
    Sim sim({"--quiet", "--write-log", path("writes.log")});
    ASSERT_TRUE(sim.ready());
    const QString project = writeProject({}, {{"Coils", 1, "0.0", 1100}, {"Word", 3, "0", 1}});
    const RunResult refused =
        runHost(project, sim.device(), {"--passes", "1", "--write", "Coils=" + ones(1100)});
    EXPECT_EQ(refused.exitCode, 2) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains(QLatin1String("the driver's write list holds 1024")))
        << refused.err.toStdString();
    EXPECT_TRUE(readLines(path("writes.log")).isEmpty());

    const RunResult whole =
        runHost(project, sim.device(), {"--passes", "1", "--write", "Coils=" + ones(300)});
    EXPECT_EQ(whole.exitCode, 0) << whole.err.toStdString();
    EXPECT_EQ(readLines(path("writes.log")).size(), 300);
}

// --values-out that cannot be written (no such folder; a file its user made read-only, which the
// rename of an atomic replacement would replace all the same) has an exit code of its own, with
// the reason; the statistics line is still printed, and a read-only file keeps its content.
TEST_F(HostLineFaultTest, AValuesFileThatCannotBeWrittenExits4) {
    Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());
    const QString project = writeProject({}, {{"Word", 3, "0", 1}});
    ASSERT_TRUE(writeFile(path("readonly.json"), "{}"));
    ASSERT_TRUE(QFile::setPermissions(path("readonly.json"), QFileDevice::ReadOwner |
                                                                 QFileDevice::ReadGroup |
                                                                 QFileDevice::ReadOther));
    const struct {
        QString file;
        const char* why;
    } cases[] = {{path("no-such-dir/values.json"), "No such file"},
                 {path("readonly.json"), "is read-only (mode 0444); not replaced"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        const RunResult r =
            run(HOST_PATH, {"--library", DRIVER_LIBRARY_PATH, "--project", project, "--port",
                            sim.device(), "--quiet", "--passes", "1", "--values-out", c.file});
        EXPECT_EQ(r.exitCode, 4) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String("cannot write --values-out")))
            << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.why))) << r.err.toStdString();
        EXPECT_TRUE(r.out.startsWith(QLatin1String("stats: frames sent"))) << r.out.toStdString();
    }
    QFile kept(path("readonly.json"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{}"));
}

// The title shows the silence that ends a reply as the line waits it, also over TCP (where no gap
// is kept between frames); a --quiet-ms shorter than the time-out is warned of, with the number
// that holds off replies up to a time-out late.
TEST_F(HostLineFaultTest, TheTitleShowsTheSilenceTheLineWaitsAndAShortQuietTimeIsWarnedOf) {
    struct Case {
        bool tcp;
        QStringList extra;
        const char* title;
        const char* warning;  // empty: none
    };
    const Case cases[] = {
        {false, {}, "silence 1.82 ms  time-out 1000 ms", ""},
        {false, {"--silence-ms", "0"}, "silence 0.78 ms, no gap between frames", ""},
        {true, {}, "silence 50.00 ms, no gap between frames", ""},
        {true,
         {"--silence-ms", "20", "--quiet-ms", "30"},
         "silence 20.00 ms, no gap between frames",
         "--quiet-ms 30 is shorter than the time-out (1000 ms): a reply that comes more than 30 ms "
         "after its time-out is taken for the next request's reply when both have the same shape; "
         "--quiet-ms 1000 (the default) holds off replies up to a time-out late"},
    };
    const QString project = writeProject({}, {{"W", 3, "0", 1}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        QStringList simArgs{"--quiet"};
        if (c.tcp)
            simArgs << "--listen"
                    << "tcp://127.0.0.1:0";
        Sim sim(simArgs);
        ASSERT_TRUE(sim.ready());
        const RunResult r = runHost(project, c.tcp ? sim.listenUrl() : sim.device(),
                                    QStringList{"--plain", "--passes", "1"} + c.extra);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.section('\n', 0, 0).contains(QLatin1String(c.title)))
            << r.out.toStdString();
        EXPECT_EQ(r.err.contains(QLatin1String("--quiet-ms")), *c.warning != 0)
            << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.warning))) << r.err.toStdString();
    }
}
