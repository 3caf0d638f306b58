// SPDX-License-Identifier: MIT
// tessal-host as a systemd service sees it, end to end with the simulator: readiness once the line
// is open and the first pass done, watchdog pings while the polling loop makes progress (also
// while the line is gone: that is no hang), none while the loop hangs, and STOPPING=1 at the end.
// The notification socket is the test's own (notify_socket.h). And the unit's own command line,
// from its template, runs a line whose project file carries the page.
#include "cli/service_notify.h"
#include "e2e_support.h"
#include "gateway_e2e.h"
#include "engine/driver_api.h"
#include "engine/pass_observer.h"
#include "engine/poller.h"
#include "engine/project_file.h"
#include "line/rtu_line.h"
#include "notify_socket.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#if defined(NT_HOST_HTTP)
#    include <httplib.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

class ServiceHost : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(NT_HOST_SYSTEMD)
        GTEST_SKIP() << "built without libsystemd";
#endif
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(socket_.ok());
        unsetenv("WATCHDOG_PID");
    }
    void TearDown() override { unsetenv("WATCHDOG_USEC"); }
    QString path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
    QTemporaryDir dir_;
    NotifySocket socket_;
};

// The line is not there at first: the host waits for it and says it is alive meanwhile, but
// not ready. Ready comes once the simulator is up and a pass is done; a simulator that goes
// away does not stop the pings (the loop waits for the port with back-off); SIGTERM ends with
// STOPPING=1.
TEST_F(ServiceHost, ReadyAfterTheLineAndTheFirstPassAliveWhileTheLineIsGone) {
    setenv("WATCHDOG_USEC", "400000", 1);  // a ping at most every 100 ms
    const QString pty = path("plc");
    const QString project = path("line1.json");
    {
        QFile f(project);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral(R"({ "line": { "port": "%1", "silenceMs": 0, "interval": 200,
                                              "timeoutMs": 100 },
              "variables": [ { "label": "Level", "area": 3, "address": "20", "count": 1 } ] })")
                    .arg(pty)
                    .toUtf8());
    }
    e2e::ChildProcess host;
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.setStandardOutputFile(QProcess::nullDevice());
    host.start(QStringLiteral(HOST_PATH),
               {"--library", DRIVER_LIBRARY_PATH, "--project", project, "--quiet"});
    ASSERT_TRUE(host.waitForStarted(10000));

    const std::vector<std::string> waiting = socket_.during(2000);
    for (const std::string& m : waiting) EXPECT_EQ(m.rfind("READY=1", 0), std::string::npos) << m;
    EXPECT_GE(countOf(waiting, "WATCHDOG=1"), 3) << "the loop waiting for the port is alive";

    auto sim =
        std::make_unique<e2e::Sim>(QStringList{"--link", pty, "--quiet", "--max-seconds", "60"});
    ASSERT_TRUE(sim->ready());
    const std::string ready = socket_.waitFor("READY=1", 10000);
    EXPECT_EQ(ready,
              "READY=1\nSTATUS=polling " + pty.toStdString() + ": 1 variable, a pass every 200 ms");

    sim.reset();  // the line goes away
    EXPECT_GE(countOf(socket_.during(1500), "WATCHDOG=1"), 3);

    host.terminate();
    ASSERT_TRUE(host.waitForFinished(10000));
    bool stopping = false;
    for (const std::string& m : socket_.during(300)) stopping = stopping || m == "STOPPING=1";
    EXPECT_TRUE(stopping);
}

// A polling loop that hangs (here: in what it calls after a pass) sends no ping, so that the
// service manager kills and restarts it; before and after the hang it pings.
TEST_F(ServiceHost, AHungPollerStopsThePings) {
    setenv("WATCHDOG_USEC", "200000", 1);  // a ping at most every 50 ms
    e2e::Sim sim({"--quiet", "--max-seconds", "60"});
    ASSERT_TRUE(sim.ready());
    host::DriverLibrary driver;
    QString error;
    ASSERT_TRUE(driver.load(QStringLiteral(DRIVER_LIBRARY_PATH), &error)) << error.toStdString();
    host::Project project;
    ASSERT_TRUE(host::parseProject(
        R"({"variables": [{"label": "Level", "area": 3, "address": "20", "count": 1}]})",
        QStringLiteral("p.json"), &project, &error));
    host::LineSettings serial;
    serial.portName = sim.device();
    serial.silenceUs = 0;
    host::RtuLine line(serial);
    ASSERT_TRUE(line.open(&error)) << error.toStdString();

    // The pings as they arrive, on a thread of their own.
    std::mutex mutex;
    std::vector<Clock::time_point> pings;
    std::atomic<bool> done{false};
    std::thread listener([&] {
        while (!done) {
            if (socket_.next(20) == "WATCHDOG=1") {
                std::lock_guard<std::mutex> lock(mutex);
                pings.push_back(Clock::now());
            }
        }
    });

    host::ServiceNotifier notifier;
    ASSERT_EQ(notifier.watchdogUs(), 200000);
    host::ServiceObserver service(notifier, QStringLiteral("polling"));
    // An observer after it that hangs in the fourth pass, as a stuck bridge would.
    struct Hang : host::PassObserver {
        Clock::time_point start, end;
        void passEnded(const host::PassModel& pass) override {
            if (pass.kind != host::PassKind::Pass || pass.stats.passes != 4) return;
            start = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            end = Clock::now();
        }
    } hang;
    host::PollOptions options;
    options.passes = 8;
    options.intervalMs = 100;
    options.observers = {&service, &hang};
    host::Poller poller(driver.api(), line, project, options);
    const host::PollEnd end = poller.run([] { return false; });
    line.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = true;
    listener.join();
    ASSERT_EQ(end, host::PollEnd::PassesDone);

    // A ping sent just before the hang may be read a moment after it began.
    const Clock::time_point hangStart = hang.start, hangEnd = hang.end;
    const Clock::time_point hungFor = hangStart + std::chrono::milliseconds(100);
    int before = 0, during = 0, after = 0;
    for (const Clock::time_point& t : pings) {
        if (t < hungFor)
            ++before;
        else if (t < hangEnd)
            ++during;
        else
            ++after;
    }
    EXPECT_GE(before, 3);
    EXPECT_EQ(during, 0) << "a hung loop must not ping";
    EXPECT_GE(after, 3);
}

#if defined(NT_HOST_HTTP) && defined(NT_UNIT_TEMPLATE)

// The command line and the environment of the unit's ExecStart= and Environment= lines, for the
// instance `instance`, with the program and the project folder where this test has them.
struct UnitCommand {
    QStringList args;  // the program first
    QStringList environment;
};

UnitCommand unitCommand(const QString& projectDir, const QString& instance) {
    QFile unit(QStringLiteral(NT_UNIT_TEMPLATE));
    EXPECT_TRUE(unit.open(QIODevice::ReadOnly)) << NT_UNIT_TEMPLATE;
    UnitCommand c;
    for (QString line : QString::fromUtf8(unit.readAll()).split(QLatin1Char('\n'))) {
        line.replace(QLatin1String("@NT_HOST_INSTALLED@"), QStringLiteral(HOST_PATH))
            .replace(QLatin1String("@NT_PROJECT_DIR@"), projectDir)
            .replace(QLatin1String("%i"), instance);
        if (line.startsWith(QLatin1String("ExecStart=")))
            c.args = line.mid(10).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        else if (line.startsWith(QLatin1String("Environment=")))
            c.environment << line.mid(12);
    }
    return c;
}

// A line run by the unit as it is installed: nothing on its command line but the project, whose
// "http" section serves the page, with the token file beside it and writes on.
TEST(ServiceUnit, AProjectWithAnHttpSectionServesThePage) {
    gateway_e2e::Workspace ws;
    e2e::Sim sim({"--quiet", "--write-log", ws.path("writes.log")});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(e2e::writeFile(ws.path("line1.token"), "s3cret\n"));
    ASSERT_TRUE(QFile::setPermissions(ws.path("line1.token"),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QJsonObject project{
        {"line", QJsonObject{{"port", sim.device()}, {"silenceMs", 0}, {"interval", 100}}},
        {"http",
         QJsonObject{{"address", "127.0.0.1:0"}, {"tokenFile", "line1.token"}, {"writes", true}}},
        {"variables",
         QJsonArray{QJsonObject{{"label", "Level"}, {"area", 3}, {"address", "20"}, {"count", 1}},
                    QJsonObject{{"label", "SP"},
                                {"area", 3},
                                {"address", "60"},
                                {"count", 1},
                                {"writable", true}}}}};
    ASSERT_TRUE(e2e::writeFile(ws.path("line1.json"), QJsonDocument(project).toJson()));

    const QString dir = QFileInfo(ws.path("line1.json")).absolutePath();
    const UnitCommand unit = unitCommand(dir, QStringLiteral("line1"));
    ASSERT_GE(unit.args.size(), 2);
    ASSERT_EQ(unit.args.first(), QStringLiteral(HOST_PATH));
    EXPECT_EQ(unit.args.mid(1), (QStringList{"--project", ws.path("line1.json"), "--quiet"}));
    for (const QString& e : unit.environment)
        qputenv(e.section(QLatin1Char('='), 0, 0).toLatin1(),
                e.section(QLatin1Char('='), 1).toLocal8Bit());
    gateway_e2e::HostProcess host(unit.args.mid(1));
    for (const QString& e : unit.environment)
        qunsetenv(e.section(QLatin1Char('='), 0, 0).toLatin1().constData());
    ASSERT_TRUE(host.waitForError("commissioning page on http://127.0.0.1:", 15000))
        << host.errors().toStdString();
    const QRegularExpressionMatch m =
        QRegularExpression("commissioning page on http://127\\.0\\.0\\.1:(\\d+)/")
            .match(host.errors());
    ASSERT_TRUE(m.hasMatch());
    httplib::Client page("127.0.0.1", m.captured(1).toInt());
    page.set_read_timeout(20, 0);

    const auto index = page.Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_NE(index->body.find("<html"), std::string::npos);
    const auto info = page.Get("/api/info");
    ASSERT_TRUE(info);
    EXPECT_TRUE(
        QJsonDocument::fromJson(QByteArray::fromStdString(info->body)).object()["writes"].toBool())
        << info->body;
    // The token of the file beside the project: a write without it is refused, with it done.
    const std::string body = R"({"label": "SP", "value": "4321"})";
    const auto refused = page.Post("/api/write", body, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    QElapsedTimer waited;
    waited.start();
    while (page.Get("/api/values")->status != 200 && waited.elapsed() < 20000)
        QThread::msleep(50);  // the write's variable is known to the page after the first pass
    const auto written =
        page.Post("/api/write", {{"Authorization", "Bearer s3cret"}}, body, "application/json");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, 200) << written->body;
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(written->body))
                  .object()["outcome"]
                  .toString(),
              "confirmed")
        << written->body;
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    EXPECT_FALSE(host.errors().contains("s3cret")) << "the token is never logged";
    EXPECT_FALSE(host.errors().contains("warning")) << host.errors().toStdString();
    EXPECT_EQ(e2e::readLines(ws.path("writes.log")).join('|').toStdString(), "1 6 40131 4321");
}

#endif

}  // namespace
