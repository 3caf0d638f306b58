// SPDX-License-Identifier: MIT
// The tessal-host command line as a user meets it: help, usage errors (exit 2), and an
// unreachable PLC (exit 1) with the closing statistics line.
#include "qt_app.h"
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// An exitCode of -1 stands for a run that crashed, could not start or did not end in time, so it
// matches none of the codes the tests expect.
struct HostRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the program to its end, for at most 60 s, and collects both streams; QProcess buffers them
// during the wait, so long output cannot block the program on a full pipe. A run that does not
// finish is killed and recorded as a failure without ending the test, and the result is returned
// with its initial values.
HostRun runHost(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(NT_HOST_PATH), args);
    HostRun r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
        ADD_FAILURE() << "tessal-host did not finish";
        return r;
    }
    // After a crash exitCode() means nothing, so it is read only for a normal exit.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

class HostCli : public ::testing::Test {
protected:
    // The Qt application is set up before the tests run any QProcess. A failed assertion here
    // keeps the test body from running.
    void SetUp() override {
        ensureQtApp();
        ASSERT_TRUE(dir_.isValid());
    }
    // The QFile is closed, and so flushed, when the function returns, so the content is on disk
    // before a host is started on the path.
    QString file(const char* name, const QByteArray& content) {
        const QString path = dir_.filePath(QLatin1String(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }
    // The tests rely on these details: the labels are named in the --write cases, the two areas
    // give two separate read blocks, and retryLimit 0 means that each request is sent once, which
    // fixes the counts in the statistics line.
    QString goodProject() {
        return file("good.json", R"({"settings": {"retryLimit": 0}, "variables": [
            {"label": "Tank.Level", "area": 3, "address": "20", "count": 2},
            {"label": "Pump1.HostRun", "area": 1, "address": "0.0", "count": 1}]})");
    }
    QTemporaryDir dir_;
};

}  // namespace

TEST_F(HostCli, HelpDescribesEveryOption) {
    const HostRun r = runHost({QStringLiteral("--help")});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* option :
         {"--library",     "--project",       "--port",      "--baud",
          "--parity",      "--data-bits",     "--stop-bits", "--timeout-ms",
          "--silence-ms",  "--turnaround-ms", "--echo",      "--shared-retry-count",
          "--passes",      "--write",         "--trace",     "--plain",
          "--values-out",  "--quiet",         "Exit codes",  "Project file",
          "--repeat-guard"})
        EXPECT_TRUE(r.out.contains(QLatin1String(option))) << option;
    // help2man, which makes the man page from this text, joins a word broken at a line's end
    // after a hyphen into one ("server-" "sent events" became "serversent events").
    for (const QString& line : r.out.split(QLatin1Char('\n')))
        EXPECT_FALSE(QRegularExpression(QStringLiteral("[A-Za-z]-$")).match(line).hasMatch())
            << line.toStdString();
}

TEST_F(HostCli, UsageErrorsExitWithTwoAndSayWhy) {
    const QString project = goodProject();
    // The first variable is valid and the second is not, so the message has to name index 1 and
    // the label Tank.Level.
    const QString bad = file("bad.json", R"({"variables": [
        {"label": "Pump1.HostRun", "area": 1, "address": "0.0", "count": 1},
        {"label": "Tank.Level", "area": 5, "address": "20", "count": 2}]})");
    struct Case {
        QStringList args;
        QString message;
    };
    // No device of this name is needed: these cases expect exit code 2 with their own message, not
    // the exit code 1 of a port that cannot be opened.
    const QString port = QStringLiteral("no-such-port");
    // Apart from the first ones, which leave out required options or give an unknown one, each
    // case is a full command line with one thing wrong, so the expected message can come only from
    // that. 70000, for example, is above 65535, the largest 16-bit value.
    const Case cases[] = {
        {{}, QStringLiteral("--project FILE is required")},
        {{QStringLiteral("--project"), project}, QStringLiteral("--port DEVICE is required")},
        {{QStringLiteral("--frobnicate")}, QStringLiteral("Unknown option 'frobnicate'")},
        {{QStringLiteral("--project"), project, QStringLiteral("--port"), port,
          QStringLiteral("--parity"), QStringLiteral("mark")},
         QStringLiteral("--parity must be none, even or odd")},
        {{QStringLiteral("--project"), project, QStringLiteral("--port"), port,
          QStringLiteral("--baud"), QStringLiteral("fast")},
         QStringLiteral("--baud must be an integer")},
        {{QStringLiteral("--project"), project, QStringLiteral("--port"), port,
          QStringLiteral("--silence-ms"), QStringLiteral("-0.5")},
         QStringLiteral("--silence-ms must be a number of milliseconds, 0 or more")},
        {{QStringLiteral("--project"), project, QStringLiteral("--port"), port,
          QStringLiteral("--repeat-guard"), QStringLiteral("learn")},
         QStringLiteral("--repeat-guard must be on or off, not \"learn\"")},
        {{QStringLiteral("--project"), bad, QStringLiteral("--port"), port},
         bad + QStringLiteral(": variables[1] (\"Tank.Level\"): area must be 0..3")},
        {{QStringLiteral("--project"), dir_.filePath(QStringLiteral("missing.json")),
          QStringLiteral("--port"), port},
         QStringLiteral("missing.json: cannot read")},
        {{QStringLiteral("--project"), project, QStringLiteral("--port"), port,
          QStringLiteral("--write"), QStringLiteral("Tank.Level=70000")},
         QStringLiteral("--write Tank.Level=70000: 70000 does not fit")},
        {{QStringLiteral("--project"), project, QStringLiteral("--port"), port,
          QStringLiteral("--write"), QStringLiteral("Pump1.HostRun=1"), QStringLiteral("--write"),
          QStringLiteral("Pump1.HostRun=0")},
         QStringLiteral("\"Pump1.HostRun\" is written twice")},
        {{QStringLiteral("--project"), project, QStringLiteral("--port"), port,
          QStringLiteral("--library"), QStringLiteral(NT_INCOMPLETE_DRIVER_PATH)},
         QStringLiteral("missing export DataCom")},
    };
    // The checks do not stop the loop, so one run reports every failing case, each with its
    // arguments.
    for (const Case& c : cases) {
        const HostRun r = runHost(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(r.err.contains(c.message))
            << c.args.join(QLatin1Char(' ')).toStdString() << "\n stderr: " << r.err.toStdString();
    }
}

TEST_F(HostCli, APortThatCannotBeOpenedEndsABoundedRunWithOne) {
    // --passes 1 is what bounds the run. The port is a path in the test's own directory where no
    // file is created, so opening it must fail.
    const HostRun r = runHost({QStringLiteral("--project"), goodProject(), QStringLiteral("--port"),
                               dir_.filePath(QStringLiteral("no-such-port")),
                               QStringLiteral("--passes"), QStringLiteral("1")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QLatin1String("cannot open"))) << r.err.toStdString();
    // Only the end of the output is compared, since this run is not quiet and may print more
    // before it. With 0 frames sent the loss has no ratio to give and must read 0.0%.
    EXPECT_TRUE(
        r.out.endsWith(QLatin1String("stats: frames sent 0, replies good 0, retries 0, failures 0, "
                                     "loss 0.0%, strays 0, late replies 0, "
                                     "echoes 0\n")))
        << r.out.toStdString();
}

// A line on which nothing answers: each request is given up, the passes still end, and the run
// reports the PLC unreachable.
TEST_F(HostCli, APlcThatNeverAnswersEndsWithOne) {
    // A pseudo-terminal stands in for the serial line: the host opens the slave side and can send,
    // while the test holds the master and never writes to it. O_NOCTTY keeps it from becoming the
    // test's controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave can be opened only after grantpt() and unlockpt(), so both come before its name is
    // handed to the host.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname() returns a buffer that a later call may overwrite, so the name is copied at once.
    const QString device = QString::fromLocal8Bit(ptsname(master));
    const QString values = dir_.filePath(QStringLiteral("values.json"));
    // The master stays open until the host has ended; closing it earlier would hang up the line,
    // which is a different failure from silence. The time-out of 20 ms keeps the six unanswered
    // requests short, and --quiet lets the whole output be compared below.
    const HostRun r = runHost({QStringLiteral("--project"), goodProject(), QStringLiteral("--port"),
                               device, QStringLiteral("--passes"), QStringLiteral("2"),
                               QStringLiteral("--timeout-ms"), QStringLiteral("20"),
                               QStringLiteral("--quiet"), QStringLiteral("--values-out"), values});
    ::close(master);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QLatin1String("the PLC could not be reached")))
        << r.err.toStdString();
    // Two read blocks (area 1, area 3), each given up at once (retryLimit 0); a pass ends with
    // its first block served again: 3 requests per pass.
    EXPECT_EQ(
        r.out,
        QStringLiteral(
            "stats: frames sent 6, replies good 0, retries 0, failures 6, loss 100.0%, strays 0, "
            "late replies 0, echoes 0\n"));
    // The values file is expected even though the run ended with 1, with both passes counted and
    // the variable listed though it was never read.
    QFile f(values);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray json = f.readAll();
    EXPECT_TRUE(json.contains("\"passes\": 2")) << json.constData();
    EXPECT_TRUE(json.contains("\"label\": \"Tank.Level\"")) << json.constData();
}
