// SPDX-License-Identifier: MIT
// The children of a suite end with it: a test process that dies (an abort, a crash, SIGKILL from a
// time-out) leaves no simulator, host or broker running; and a child holds no descriptor of the
// test's own open, so that what the test closes is closed.
#include "gateway_e2e.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The command name of process `pid`, or an empty text once it has ended (gone, or a zombie that
// no one has reaped yet).
QString runningCommand(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return QString();
    const QByteArray stat = file.readAll();  // "PID (COMMAND) STATE ..."
    const int open = stat.indexOf('('), close = stat.lastIndexOf(')');
    if (open < 0 || close < open || stat.size() < close + 3) return QString();
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') return QString();
    return QString::fromLocal8Bit(stat.mid(open + 1, close - open - 1));
}

}  // namespace

TEST(E2eChildren, EndWhenTheTestProcessDies) {
    for (const int signal : {SIGABRT, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        e2e::ChildProcess test;
        test.start(QStringLiteral(CRASH_WITH_CHILDREN_PATH), {QString::number(signal), dir.path()});
        ASSERT_TRUE(test.waitForFinished(90000));
        const QString err = QString::fromLocal8Bit(test.readAllStandardError());
        ASSERT_EQ(test.exitStatus(), QProcess::CrashExit) << err.toStdString();

        // "COMMAND PID" per child, printed while each was running.
        QMap<qint64, QString> children;
        for (const QString& line :
             QString::fromLocal8Bit(test.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
            const QStringList parts = line.split(' ');
            if (parts.size() == 2) children[parts[1].toLongLong()] = parts[0];
        }
        ASSERT_EQ(children.size(), 4) << err.toStdString();

        QElapsedTimer t;
        t.start();
        auto running = [&] {
            QStringList left;
            for (auto c = children.cbegin(); c != children.cend(); ++c)
                if (runningCommand(c.key()) == c.value()) left << c.value();
            return left;
        };
        while (!running().isEmpty() && t.elapsed() < 20000) QThread::msleep(50);
        EXPECT_EQ(running().join(' ').toStdString(), "") << "still running after the test died";
        // What a failure left behind goes, so that it holds no port or line of a later test.
        for (auto c = children.cbegin(); c != children.cend(); ++c)
            if (runningCommand(c.key()) == c.value()) ::kill(pid_t(c.key()), SIGKILL);
    }
}

TEST(E2eChildren, InheritNoDescriptorOfTheTest) {
    // A socket of the test's own without close-on-exec, as the scripted device servers open theirs.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const QString socket = QStringLiteral("socket:[%1]").arg(st.st_ino);

    e2e::Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(sim.pid()));
    const QStringList entries = fds.entryList(QDir::NoDotAndDotDot | QDir::System);
    EXPECT_GE(entries.size(), 3) << "cannot list the simulator's descriptors";
    for (const QString& entry : entries) {
        char target[256] = {};
        const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(entry)).constData(), target,
                                     sizeof target - 1);
        EXPECT_NE(QString::fromLocal8Bit(target, int(std::max<ssize_t>(n, 0))), socket)
            << "the simulator holds the test's socket as its descriptor " << entry.toStdString();
    }
    ::close(fd);
}
