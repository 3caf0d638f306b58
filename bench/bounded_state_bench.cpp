// SPDX-License-Identifier: MIT
// The gateway's state stays bounded under a long /set flood: tessal-host polls tessal-plcsim over
// a pty at full speed (--silence-ms 0) with --mqtt on a mosquitto broker of its own; its polling
// rate (from PREFIX/status/stats) and its resident memory are taken fresh, then N /set messages
// go to one writable register as fast as mosquitto_pub sends them, and once every one has its
// /result the rate and the memory are taken again.
//
// Usage: tessal-bounded-state-bench BUILD_DIR [--sets N]   (default 100000)
// Targets: the rate after the flood at least 0.9 of the fresh rate, resident memory grown by less
// than 5 MB. Exits 3 when a target is missed, 1 when something failed.
#include "bench_broker.h"
#include "bench_processes.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace {

const char kPrefix[] = "bench/bounded";

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Resident memory of a process in kB (VmRSS), or -1.
long residentKb(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// mosquitto_sub -v on one topic, its lines counted and the last kept.
class Lines {
public:
    Lines(int port, const QString& topic) {
        p_.start("mosquitto_sub",
                 {"-h", "127.0.0.1", "-p", QString::number(port), "-q", "1", "-v", "-t", topic});
        p_.waitForStarted(5000);
    }
    ~Lines() {
        p_.terminate();
        if (!p_.waitForFinished(3000)) p_.kill();
        p_.waitForFinished(2000);
    }
    void pump(int waitMs) {
        p_.waitForReadyRead(waitMs);
        buffer_ += p_.readAllStandardOutput();
        int nl;
        while ((nl = buffer_.indexOf('\n')) >= 0) {
            last_ = buffer_.left(nl);
            buffer_.remove(0, nl + 1);
            ++count_;
        }
    }
    long count() const { return count_; }
    QByteArray last() const { return last_; }

private:
    QProcess p_;
    QByteArray buffer_, last_;
    long count_ = 0;
};

// Good replies per second over the next `intervals` statistics messages (5 s apart).
double pollingRate(Lines& stats, int intervals) {
    auto sample = [&](double* good, QDateTime* ts) {
        const long seen = stats.count();
        QElapsedTimer t;
        t.start();
        while (stats.count() == seen && t.elapsed() < 20000) stats.pump(100);
        const QByteArray line = stats.last();
        const QJsonObject o = QJsonDocument::fromJson(line.mid(line.indexOf(' ') + 1)).object();
        *good = o["repliesGood"].toDouble();
        *ts = QDateTime::fromString(o["ts"].toString(), Qt::ISODateWithMs);
        return stats.count() > seen && ts->isValid();
    };
    double g0 = 0, g1 = 0;
    QDateTime t0, t1;
    if (!sample(&g0, &t0)) return -1;
    for (int i = 0; i < intervals; ++i)
        if (!sample(&g1, &t1)) return -1;
    const double secs = t0.msecsTo(t1) / 1000.0;
    return secs > 0 ? (g1 - g0) / secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: tessal-bounded-state-bench BUILD_DIR [--sets N]\n");
        return 1;
    }
    const QString build = args[1];
    long sets = 100000;
    for (int i = 2; i + 1 < args.size(); i += 2)
        if (args[i] == "--sets") sets = args[i + 1].toLong();

    QTemporaryDir work;
    int port = 0;
    QProcess broker;
    // No bound on the queues of the broker's clients: every /result reaches the counter.
    if (!startBenchBroker(work, &broker, &port, QStringLiteral("max_queued_messages 0\n")))
        return 1;
    QProcess sim;
    if (!startBenchSim(&sim, build,
                       {"--link", work.filePath("plc"), "--quiet", "--max-seconds", "900"})) {
        std::fprintf(stderr, "tessal-plcsim did not start\n");
        return 1;
    }
    writeFile(work.filePath("project.json"),
              R"({"variables": [
                  {"label": "Level", "area": 3, "address": "0", "count": 8},
                  {"label": "Lamps", "area": 1, "address": "0.0", "count": 16},
                  {"label": "Setpoint", "area": 3, "address": "80", "count": 1, "writable": true}]})");
    const QString url = QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(port).arg(kPrefix);
    Lines stats(port, QStringLiteral("%1/status/stats").arg(kPrefix));
    Lines results(port, QStringLiteral("%1/Setpoint/result").arg(kPrefix));
    QProcess host;
    host.setStandardOutputFile(QProcess::nullDevice());
    host.setStandardErrorFile(QProcess::nullDevice());
    host.start(build + "/tessal-host",
               {"--library", build + "/libNorvad-Tessal.so", "--project",
                work.filePath("project.json"), "--port", work.filePath("plc"), "--quiet",
                "--silence-ms", "0", "--mqtt", url, "--mqtt-interval-s", "0"});
    if (!host.waitForStarted(5000)) {
        std::fprintf(stderr, "tessal-host did not start\n");
        return 1;
    }
    const double fresh = pollingRate(stats, 2);
    const long rssFresh = residentKb(host.processId());

    // In runs of mosquitto_pub -l of 20000 messages: one run of more loses those beyond its
    // packet ids' wrap.
    QElapsedTimer flood;
    flood.start();
    for (long first = 0; first < sets; first += 20000) {
        QProcess pub;
        pub.start("mosquitto_pub", {"-h", "127.0.0.1", "-p", QString::number(port), "-q", "1", "-t",
                                    QStringLiteral("%1/Setpoint/set").arg(kPrefix), "-l"});
        pub.waitForStarted(5000);
        QByteArray lines;
        for (long i = first; i < std::min(sets, first + 20000); ++i)
            lines += QByteArray::number(qlonglong(i % 60000)) + '\n';
        pub.write(lines);
        pub.closeWriteChannel();
        while (pub.state() != QProcess::NotRunning && flood.elapsed() < 300000) {
            results.pump(20);
            stats.pump(0);
            pub.waitForFinished(20);
        }
    }
    // Every /set has its /result (or the count stops growing).
    long before = -1;
    QElapsedTimer still;
    still.start();
    while (results.count() < sets && still.elapsed() < 20000) {
        results.pump(200);
        if (results.count() != before) {
            before = results.count();
            still.restart();
        }
    }
    const double floodS = flood.nsecsElapsed() / 1e9;
    stats.pump(0);
    const double after = pollingRate(stats, 2);
    const long rssAfter = residentKb(host.processId());
    host.terminate();
    host.waitForFinished(10000);
    sim.terminate();
    sim.waitForFinished(5000);
    broker.terminate();
    broker.waitForFinished(5000);

    std::printf("  %ld /set messages in %.1f s, %ld /result messages\n", sets, floodS,
                results.count());
    std::printf(
        "  polling rate: fresh %.0f good replies/s, after the flood %.0f (ratio %.3f, "
        "target >= 0.9)\n",
        fresh, after, fresh > 0 ? after / fresh : 0);
    std::printf(
        "  resident memory: fresh %.1f MB, after the flood %.1f MB (grown %.2f MB, "
        "target < 5)\n",
        rssFresh / 1024.0, rssAfter / 1024.0, (rssAfter - rssFresh) / 1024.0);
    if (fresh <= 0 || after <= 0 || rssFresh < 0 || rssAfter < 0 || results.count() < sets) {
        std::fprintf(stderr, "tessal-bounded-state-bench: a measurement failed\n");
        return 1;
    }
    const bool met = after >= 0.9 * fresh && (rssAfter - rssFresh) < 5 * 1024;
    return met ? 0 : 3;
}
