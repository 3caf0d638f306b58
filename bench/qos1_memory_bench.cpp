// SPDX-License-Identifier: MIT
// The JSON bridge's memory when the line offers far more than the broker takes at QoS 1:
// tessal-host polls tessal-plcsim --live over a pty at full speed (--silence-ms 0) with a
// project of 3000 labels on the simulator's triangle (one step every 10 ms, so that every label
// changes a hundred times a second), --mqtt on a default mosquitto of its own at QoS 1. 3000
// labels offer more than ten times what such a broker takes (2000 about eight to nine times).
// The host's resident memory is taken 5 s after the start and every 5 s for 60 s more; the
// bridge's counters (PREFIX/status/stats) give what the line offered (values sent to the client
// library plus those merged in the bridge's queue) against what the broker took (sent).
//
// Usage: tessal-qos1-memory-bench BUILD_DIR [--labels N] [--seconds N]   (default 3000, 60)
// Target: resident memory grown by less than 5 MB over the measured time, with the line offering
// at least ten times what the broker takes. A host whose memory passes 1 GiB is stopped (the
// growth per second is still printed). Exits 3 when the target is missed, 1 when something failed.
#include "bench_broker.h"
#include "bench_processes.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

const char kPrefix[] = "bench/qos1";

// Resident memory of a process in KiB (VmRSS), or -1.
long residentKiB(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// The last PREFIX/status/stats message, from a mosquitto_sub of its own.
class StatsReader {
public:
    explicit StatsReader(int port) {
        p_.start("mosquitto_sub", {"-h", "127.0.0.1", "-p", QString::number(port), "-t",
                                   QStringLiteral("%1/status/stats").arg(kPrefix)});
        p_.waitForStarted(5000);
    }
    ~StatsReader() {
        p_.terminate();
        if (!p_.waitForFinished(3000)) p_.kill();
        p_.waitForFinished(2000);
    }
    QJsonObject last() {
        while (p_.waitForReadyRead(50)) buffer_ += p_.readAllStandardOutput();
        buffer_ += p_.readAllStandardOutput();
        int nl;
        while ((nl = buffer_.indexOf('\n')) >= 0) {
            last_ = QJsonDocument::fromJson(buffer_.left(nl)).object();
            buffer_.remove(0, nl + 1);
        }
        return last_;
    }

private:
    QProcess p_;
    QByteArray buffer_;
    QJsonObject last_;
};

double counter(const QJsonObject& stats, const char* name) {
    return stats.contains(QLatin1String(name)) ? stats[QLatin1String(name)].toDouble() : -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr,
                     "usage: tessal-qos1-memory-bench BUILD_DIR [--labels N] [--seconds N]\n");
        return 1;
    }
    const QString build = args[1];
    int labels = 3000;
    int seconds = 60;
    for (int i = 2; i + 1 < args.size(); i += 2) {
        if (args[i] == "--labels") labels = args[i + 1].toInt();
        if (args[i] == "--seconds") seconds = args[i + 1].toInt();
    }

    QTemporaryDir work;
    int port = 0;
    QProcess broker;
    if (!startBenchBroker(work, &broker, &port)) return 1;
    QProcess sim;
    if (!startBenchSim(&sim, build,
                       {"--link", work.filePath("plc"), "--quiet", "--live", "--max-seconds",
                        QString::number(seconds + 60)})) {
        std::fprintf(stderr, "tessal-plcsim did not start\n");
        return 1;
    }
    // Word 10: a triangle, one step every 10 ms.
    QJsonArray vars;
    for (int i = 0; i < labels; ++i)
        vars.append(QJsonObject{{"label", QStringLiteral("V%1").arg(i)},
                                {"area", 3},
                                {"address", "20"},
                                {"count", 1},
                                {"type", "uint16"}});
    QFile project(work.filePath("project.json"));
    if (!project.open(QIODevice::WriteOnly) ||
        project.write(QJsonDocument(QJsonObject{{"variables", vars}}).toJson()) < 0) {
        std::fprintf(stderr, "cannot write the project\n");
        return 1;
    }
    project.close();

    StatsReader stats(port);
    QProcess host;
    host.setStandardOutputFile(QProcess::nullDevice());
    host.setStandardErrorFile(work.filePath("host.err"));
    host.start(
        build + "/tessal-host",
        {"--library", build + "/libNorvad-Tessal.so", "--project", work.filePath("project.json"),
         "--port", work.filePath("plc"), "--quiet", "--silence-ms", "0", "--mqtt",
         QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(port).arg(kPrefix), "--mqtt-interval-s", "0",
         "--mqtt-qos", "1"});
    if (!host.waitForStarted(5000)) {
        std::fprintf(stderr, "tessal-host did not start\n");
        return 1;
    }
    const qint64 pid = host.processId();
    QThread::msleep(5000);
    const long rss0 = residentKiB(pid);
    const QJsonObject s0 = stats.last();
    QElapsedTimer clock;
    clock.start();
    long rss = rss0;
    std::printf("  %d labels, QoS 1; resident memory at 5 s: %.1f MiB\n", labels, rss0 / 1024.0);
    bool stoppedEarly = false;
    for (int t = 5; t <= seconds; t += 5) {
        while (clock.elapsed() < t * 1000 && host.state() == QProcess::Running) QThread::msleep(50);
        rss = residentKiB(pid);
        std::printf("    at %3d s: %8.1f MiB\n", t + 5, rss / 1024.0);
        std::fflush(stdout);
        if (rss < 0) break;
        if (rss > 1024 * 1024) {
            stoppedEarly = true;
            break;
        }
    }
    const double measuredS = clock.nsecsElapsed() / 1e9;
    QThread::msleep(5500);  // one more statistics message
    const QJsonObject s1 = stats.last();
    host.terminate();
    host.waitForFinished(20000);
    sim.terminate();
    sim.waitForFinished(5000);
    broker.terminate();
    broker.waitForFinished(5000);
    if (rss0 < 0 || rss < 0) {
        std::fprintf(stderr, "tessal-qos1-memory-bench: the host ended early\n");
        QFile err(work.filePath("host.err"));
        if (err.open(QIODevice::ReadOnly)) std::fprintf(stderr, "%s", err.readAll().constData());
        return 1;
    }
    const double grownMiB = (rss - rss0) / 1024.0;
    std::printf("  resident memory grown by %.1f MiB in %.0f s (%.2f MiB/s)%s, target < 5 MB\n",
                grownMiB, measuredS, grownMiB / measuredS,
                stoppedEarly ? "; stopped at 1 GiB" : "");
    const double sent0 = counter(s0, "valuesSent"), sent1 = counter(s1, "valuesSent");
    const double merged0 = counter(s0, "valuesMerged"), merged1 = counter(s1, "valuesMerged");
    const double statsS =
        QDateTime::fromString(s0["ts"].toString(), Qt::ISODateWithMs)
            .msecsTo(QDateTime::fromString(s1["ts"].toString(), Qt::ISODateWithMs)) /
        1000.0;
    bool offeredTenfold = false;
    if (sent0 >= 0 && sent1 >= 0 && merged0 >= 0 && statsS > 0) {
        const double taken = (sent1 - sent0) / statsS;
        const double offered = (sent1 - sent0 + merged1 - merged0) / statsS;
        offeredTenfold = offered >= 10 * taken;
        std::printf(
            "  the line offered %.0f values/s, the broker took %.0f/s (%.1f times), %.0f "
            "merged/s; waiting in the queue at the end: %.0f (bound %.0f)\n",
            offered, taken, taken > 0 ? offered / taken : 0, (merged1 - merged0) / statsS,
            counter(s1, "valuesWaiting"), counter(s1, "queueBound"));
    } else {
        std::printf("  (this host publishes no queue counters: offered and taken not known)\n");
    }
    const bool met = !stoppedEarly && grownMiB * 1.048576 < 5 && offeredTenfold;
    return met ? 0 : 3;
}
