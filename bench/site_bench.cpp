// SPDX-License-Identifier: MIT
// A site on one machine, with the scan rate a plant uses:
//   1. one line: tessal-host --interval 1000 polling a project of 5 blocks from tessal-plcsim over
//      a pty; its requests per second must be within 10 % of 5 (one request per block and pass,
//      the line quiet in between);
//   2. the site: N simulated lines (stations 1..N, so that their values differ), N hosts at
//      --interval 1000 with one project file per line (its "line" and "broker" sections carry the
//      whole command line), one mosquitto on a loopback port; every value of every line must
//      arrive right at one subscriber and in each host's values file. Reported: RSS per host, CPU
//      per line (each host's user + system time over the measured window), the broker's and the
//      simulators' CPU, messages per second.
//
// Usage: tessal-site-bench BUILD_DIR [--lines N] [--seconds N] [--single-seconds N]
// Exits 3 when a target is missed, 1 when something failed.
#include "bench_broker.h"
#include "bench_processes.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kBlocks = 5;
constexpr int kWordsPerBlock = 2;
constexpr int kBlockStride = 50;  // words between the blocks: never merged into one request

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double maxOf(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Resident set size in KiB, from /proc/PID/status.
double rssKiB(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble();
    return -1;
}

// The variables of a line: kBlocks blocks of kWordsPerBlock words apart from each other.
QJsonArray variables() {
    QJsonArray vars;
    for (int b = 0; b < kBlocks; ++b)
        vars.append(QJsonObject{{"label", QStringLiteral("Block%1").arg(b)},
                                {"area", 3},
                                {"address", QString::number(2 * b * kBlockStride)},
                                {"count", kWordsPerBlock},
                                {"type", "uint16"}});
    return vars;
}

// What the simulator holds: area 3 word w of station s reads s x 1000 + w.
int expected(int station, int block, int element) {
    return station * 1000 + block * kBlockStride + element;
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

struct Sim {
    std::unique_ptr<QProcess> process;
    QString pty;
};

// Starts a simulator serving `station` on a pty in `dir`.
bool startSim(const QString& build, const QString& dir, int station, Sim* out) {
    out->pty = QDir(dir).filePath(QStringLiteral("plc%1").arg(station));
    out->process = std::make_unique<QProcess>();
    return startBenchSim(out->process.get(), build,
                         {"--link", out->pty, "--stations", QString::number(station), "--quiet",
                          "--max-seconds", "900"});
}

void stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

// The statistics and values of a host's --values-out file.
struct HostResult {
    bool ok = false;
    double frames = 0, seconds = 0, passes = 0, failures = 0;
    int wrong = 0;  // values that differ from the simulator's
};

HostResult readValues(const QString& path, int station) {
    HostResult r;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return r;
    const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
    const QJsonObject stats = root["stats"].toObject();
    r.frames = stats["framesSent"].toDouble();
    r.seconds = stats["seconds"].toDouble();
    r.passes = stats["passes"].toDouble();
    r.failures = stats["failures"].toDouble();
    const QJsonArray vars = root["variables"].toArray();
    r.ok = r.seconds > 0 && vars.size() == kBlocks;
    for (int b = 0; b < vars.size(); ++b) {
        const QJsonArray values = vars[b].toObject()["values"].toArray();
        for (int e = 0; e < kWordsPerBlock; ++e)
            if (e >= values.size() || values[e].toInt(-1) != expected(station, b, e)) ++r.wrong;
    }
    return r;
}

// Requests per second of a run at --interval 1000: its passes start a second apart, so N passes
// span N seconds (the polling time of the values file ends with the stop, in the middle of an
// interval, and would make the rate look higher than it is).
double requestsPerSecond(const HostResult& r) { return r.passes > 0 ? r.frames / r.passes : 0; }
// The passes did start a second apart: N passes in N - 1 to N seconds of polling.
bool paced(const HostResult& r) {
    return r.passes >= r.seconds - 0.1 && r.passes <= r.seconds + 1.1;
}

// The subscriber: the last payload of every topic, and the count of messages.
struct Inbox {
    std::mutex mutex;
    std::map<std::string, QByteArray> last;
    long messages = 0;
};

void onMessage(mosquitto*, void* user, const mosquitto_message* m) {
    Inbox* inbox = static_cast<Inbox*>(user);
    std::lock_guard<std::mutex> lock(inbox->mutex);
    ++inbox->messages;
    inbox->last[m->topic] = QByteArray(static_cast<const char*>(m->payload), m->payloadlen);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr,
                     "usage: tessal-site-bench BUILD_DIR [--lines N] [--seconds N] "
                     "[--single-seconds N]\n");
        return 1;
    }
    const QString build = args[1];
    int lines = 32, seconds = 20, singleSeconds = 12;
    for (int i = 2; i + 1 < args.size(); i += 2) {
        if (args[i] == "--lines")
            lines = std::max(1, args[i + 1].toInt());
        else if (args[i] == "--seconds")
            seconds = std::max(5, args[i + 1].toInt());
        else if (args[i] == "--single-seconds")
            singleSeconds = std::max(5, args[i + 1].toInt());
    }
    QTemporaryDir work;
    const QString host = build + "/tessal-host";
    const QString lib = build + "/libNorvad-Tessal.so";
    int rc = 0;

    // ---- 1. one line, 5 blocks, --interval 1000 -------------------------------------------------
    {
        Sim sim;
        if (!startSim(build, work.path(), 1, &sim)) {
            std::fprintf(stderr, "the simulator did not start\n");
            return 1;
        }
        const QString project = work.filePath("single.json");
        writeFile(project, QJsonDocument(QJsonObject{{"variables", variables()}}).toJson());
        const QString values = work.filePath("single-values.json");
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(work.filePath("single.err"));
        p.start(host, {"--library", lib, "--project", project, "--port", sim.pty, "--quiet",
                       "--interval", "1000", "--values-out", values});
        QThread::msleep(static_cast<unsigned long>(singleSeconds) * 1000);
        stop(p);
        stop(*sim.process);
        const HostResult r = readValues(values, 1);
        if (!r.ok) {
            std::fprintf(stderr, "the single-line run failed\n");
            return 1;
        }
        const double rate = requestsPerSecond(r);
        std::printf(
            "one line, %d blocks, --interval 1000, %d s: %.0f requests in %.0f passes "
            "(%.2f s from the first request to the stop): %.3f requests/s (target 5 +- "
            "10 %%), %d values wrong\n",
            kBlocks, singleSeconds, r.frames, r.passes, r.seconds, rate, r.wrong);
        if (rate < 4.5 || rate > 5.5 || !paced(r)) {
            std::printf(
                "target missed: %.3f requests/s is not within 10 %% of 5, or %.0f passes "
                "in %.2f s are not one a second\n",
                rate, r.passes, r.seconds);
            rc = 3;
        }
        if (r.wrong > 0 || r.failures > 0) {
            std::printf("target missed: %d values wrong, %.0f failures\n", r.wrong, r.failures);
            rc = 3;
        }
    }

    // ---- 2. the site ----------------------------------------------------------------------------
    int port = 0;
    QProcess broker;
    if (!startBenchBroker(work, &broker, &port, QStringLiteral("max_queued_messages 100000\n")))
        return 1;
    QThread::msleep(300);

    Inbox inbox;
    mosquitto_lib_init();
    mosquitto* sub = mosquitto_new("tessal-site-bench", true, &inbox);
    mosquitto_message_callback_set(sub, onMessage);
    if (mosquitto_connect(sub, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "no broker\n");
        return 1;
    }
    mosquitto_subscribe(sub, nullptr, "site/#", 0);
    mosquitto_loop_start(sub);

    std::vector<Sim> sims(static_cast<size_t>(lines));
    for (int k = 1; k <= lines; ++k) {
        if (!startSim(build, work.path(), k, &sims[size_t(k - 1)])) {
            std::fprintf(stderr, "simulator %d did not start\n", k);
            return 1;
        }
    }
    std::vector<std::unique_ptr<QProcess>> hosts;
    QElapsedTimer clock;
    clock.start();
    for (int k = 1; k <= lines; ++k) {
        // One file per line: the line and the broker in the project.
        const QJsonObject project{
            {"line",
             QJsonObject{{"port", sims[size_t(k - 1)].pty}, {"silenceMs", 0}, {"interval", 1000}}},
            {"broker",
             QJsonObject{
                 {"url", QStringLiteral("mqtt://127.0.0.1:%1/site/line%2").arg(port).arg(k)},
                 {"writes", false}}},
            {"settings", QJsonObject{{"defaultStation", k}}},
            {"variables", variables()}};
        const QString file = work.filePath(QStringLiteral("line%1.json").arg(k));
        writeFile(file, QJsonDocument(project).toJson());
        auto p = std::make_unique<QProcess>();
        p->setStandardOutputFile(QProcess::nullDevice());
        p->setStandardErrorFile(work.filePath(QStringLiteral("host%1.err").arg(k)));
        p->start(host, {"--library", lib, "--project", file, "--quiet", "--values-out",
                        work.filePath(QStringLiteral("values%1.json").arg(k))});
        hosts.push_back(std::move(p));
    }
    for (auto& h : hosts)
        if (!h->waitForStarted(10000)) {
            std::fprintf(stderr, "a host did not start\n");
            return 1;
        }
    const double startS = clock.elapsed() / 1000.0;
    // Start-up (each host reads its project, loads the driver, connects) is over after a few
    // seconds; the window measured is the steady state after it.
    const int warmS = 4;
    QThread::msleep(warmS * 1000);
    std::vector<double> cpu0, simCpu0;
    for (auto& h : hosts) cpu0.push_back(processCpuSeconds(h->processId()));
    for (Sim& s : sims) simCpu0.push_back(processCpuSeconds(s.process->processId()));
    const double brokerCpu0 = processCpuSeconds(broker.processId());
    long messages0 = 0;
    {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        messages0 = inbox.messages;
    }
    QElapsedTimer window;
    window.start();
    QThread::msleep(static_cast<unsigned long>(seconds - warmS) * 1000);
    const double windowS = window.nsecsElapsed() / 1e9;
    std::vector<double> cpuPct, rss, simPct;
    for (size_t i = 0; i < hosts.size(); ++i) {
        cpuPct.push_back(100 * (processCpuSeconds(hosts[i]->processId()) - cpu0[i]) / windowS);
        rss.push_back(rssKiB(hosts[i]->processId()));
    }
    double simTotal = 0;
    for (size_t i = 0; i < sims.size(); ++i) {
        simPct.push_back(100 * (processCpuSeconds(sims[i].process->processId()) - simCpu0[i]) /
                         windowS);
        simTotal += simPct.back();
    }
    const double brokerPct = 100 * (processCpuSeconds(broker.processId()) - brokerCpu0) / windowS;
    long messages1 = 0;
    {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        messages1 = inbox.messages;
    }
    for (auto& h : hosts) stop(*h);

    // Every value of every line, at the subscriber and in the host's values file.
    int wrongMqtt = 0, wrongFile = 0, badRate = 0, failures = 0;
    std::vector<double> rates;
    for (int k = 1; k <= lines; ++k) {
        const HostResult r = readValues(work.filePath(QStringLiteral("values%1.json").arg(k)), k);
        if (!r.ok) {
            std::fprintf(stderr, "host %d wrote no values\n", k);
            ++badRate;
            continue;
        }
        wrongFile += r.wrong;
        failures += int(r.failures);
        const double rate = requestsPerSecond(r);
        rates.push_back(rate);
        if (rate < 4.5 || rate > 5.5 || !paced(r)) ++badRate;
        std::lock_guard<std::mutex> lock(inbox.mutex);
        for (int b = 0; b < kBlocks; ++b) {
            const std::string topic =
                QStringLiteral("site/line%1/Block%2").arg(k).arg(b).toStdString();
            const QJsonObject o = QJsonDocument::fromJson(inbox.last[topic]).object();
            const QJsonArray v = o["value"].toArray();
            bool right =
                o["quality"].toString() == QLatin1String("good") && v.size() == kWordsPerBlock;
            for (int e = 0; right && e < kWordsPerBlock; ++e)
                right = v[e].toInt(-1) == expected(k, b, e);
            if (!right) ++wrongMqtt;
        }
        const QByteArray status =
            inbox.last[QStringLiteral("site/line%1/status").arg(k).toStdString()];
        if (status != "offline") ++wrongMqtt;  // the goodbye of a host stopped with SIGTERM
    }
    mosquitto_loop_stop(sub, true);
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();
    for (Sim& s : sims) stop(*s.process);
    stop(broker);

    std::printf(
        "site: %d lines, %d hosts at --interval 1000 (one project file per line), one "
        "mosquitto, %d s (hosts started in %.2f s; measured over the last %.1f s)\n",
        lines, lines, seconds, startS, windowS);
    std::printf("  requests/s per line: median %.3f, min %.3f, max %.3f (target 5 +- 10 %%)\n",
                median(rates), rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end()),
                maxOf(rates));
    std::printf("  RSS per host: median %.0f KiB, max %.0f KiB\n", median(rss), maxOf(rss));
    std::printf("  CPU per line (tessal-host): median %.3f %%, max %.3f %% of one core\n",
                median(cpuPct), maxOf(cpuPct));
    std::printf("  mosquitto: %.3f %% of one core; the %d simulators together: %.3f %%\n",
                brokerPct, lines, simTotal);
    std::printf("  messages at the subscriber: %.1f/s\n", (messages1 - messages0) / windowS);
    std::printf("  values wrong: %d at the subscriber, %d in the values files; failures %d\n",
                wrongMqtt, wrongFile, failures);
    if (wrongMqtt > 0 || wrongFile > 0 || failures > 0 || badRate > 0) {
        std::printf("target missed: every value right and 5 requests/s on every line\n");
        rc = 3;
    }
    if (rc == 0) std::printf("site targets met\n");
    return rc;
}
