// SPDX-License-Identifier: MIT
// CPU per published metric, end to end: tessal-host polling tessal-plcsim (--live) over a pty
// with --silence-ms 0 for a fixed number of passes, once with no bridge, once with the JSON
// bridge (--mqtt, --mqtt-interval-s 0) and once with Sparkplug B (--sparkplug), each against a
// real mosquitto broker, in rounds taken in turn. The CPU is the whole process's, every thread
// (user + system of the ended child, from wait4's rusage); the metrics are those a subscriber
// receives (JSON: one per value message; Sparkplug: the metrics of every NBIRTH, DBIRTH, NDATA
// and DDATA, decoded with the project's own reader).
//
// Usage: tessal-sparkplug-bench BUILD_DIR [--rounds N] [--passes N] [--variables N]
// Prints the figures; exits 1 when something failed.
#include "bench_broker.h"
#include "bench_processes.h"
#include "sparkplug/sparkplug_b.pb.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <mosquitto.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::atomic<quint64> g_metrics{0};

void onMessage(mosquitto*, void*, const mosquitto_message* m) {
    const char* t = m->topic;
    if (std::strncmp(t, "spBv1.0/", 8) == 0) {
        if (!std::strstr(t, "BIRTH/") && !std::strstr(t, "DATA/")) return;
        tessal::sparkplug::Payload p;
        if (p.ParseFromArray(m->payload, m->payloadlen))
            g_metrics.fetch_add(quint64(p.metrics_size()));
        return;
    }
    if (std::strstr(t, "/status")) return;
    g_metrics.fetch_add(1);
}

struct Cost {
    bool ok = false;
    double cpuMs = 0;  // user + system of the whole process
    quint64 metrics = 0;
};

// Runs tessal-host to its end and takes its CPU time from wait4.
Cost runHost(const QString& program, const QStringList& args) {
    std::vector<std::string> owned{program.toStdString()};
    for (const QString& a : args) owned.push_back(a.toStdString());
    std::vector<char*> argv;
    for (std::string& s : owned) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    const quint64 before = g_metrics.load();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Cost c;
    int status = 0;
    rusage use{};
    if (pid < 0 || ::wait4(pid, &status, 0, &use) != pid) return c;
    QThread::msleep(300);  // the last messages reach the subscriber
    c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    c.cpuMs = (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000.0 +
              (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000.0;
    c.metrics = g_metrics.load() - before;
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr,
                     "usage: tessal-sparkplug-bench BUILD_DIR [--rounds N] [--passes N] "
                     "[--variables N]\n");
        return 1;
    }
    const QString build = args[1];
    int rounds = 5, passes = 5000, variables = 48;
    for (int i = 2; i + 1 < args.size(); i += 2) {
        if (args[i] == "--rounds")
            rounds = args[i + 1].toInt();
        else if (args[i] == "--passes")
            passes = args[i + 1].toInt();
        else if (args[i] == "--variables")
            variables = args[i + 1].toInt();
    }
    QTemporaryDir work;
    int port = 0;
    QProcess broker;
    if (!startBenchBroker(work, &broker, &port)) return 1;
    QProcess sim;
    const QString pty = work.filePath("plc");
    if (!startBenchSim(&sim, build,
                       {"--link", pty, "--live", "--quiet", "--max-seconds", "1800"})) {
        std::fprintf(stderr, "mosquitto or the simulator did not start\n");
        return 1;
    }

    // Variables over the live inputs (words 10, 11, 12, the seconds counter, two switches), each
    // scaled differently: most change in most passes, as a busy line's values do.
    QJsonArray vars;
    const char* const words[] = {"20", "22", "24"};
    for (int i = 0; i < variables; ++i) {
        QJsonObject v{{"label", QStringLiteral("Line%1.Value%2").arg(i / 8).arg(i)},
                      {"area", 3},
                      {"address", words[i % 3]},
                      {"count", 1},
                      {"type", "int16"},
                      {"scale", 0.1 * (i + 1)},
                      {"unit", "bar"}};
        vars.append(v);
    }
    vars.append(QJsonObject{
        {"label", "Counter"}, {"area", 3}, {"address", "100"}, {"count", 2}, {"type", "uint32"}});
    vars.append(QJsonObject{{"label", "Door"}, {"area", 0}, {"address", "0.0"}, {"count", 2}});
    const QString project = work.filePath("project.json");
    {
        QFile f(project);
        f.open(QIODevice::WriteOnly);
        f.write(QJsonDocument(QJsonObject{{"variables", vars}}).toJson());
    }

    mosquitto_lib_init();
    mosquitto* sub = mosquitto_new("tessal-sparkplug-bench", true, nullptr);
    mosquitto_message_callback_set(sub, onMessage);
    for (int i = 0; i < 50 && mosquitto_connect(sub, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS;
         ++i)
        QThread::msleep(100);
    mosquitto_subscribe(sub, nullptr, "bench/#", 1);
    mosquitto_subscribe(sub, nullptr, "spBv1.0/#", 1);
    mosquitto_loop_start(sub);

    const QString host = build + "/tessal-host";
    const QStringList base{"--library",
                           build + "/libNorvad-Tessal.so",
                           "--project",
                           project,
                           "--port",
                           pty,
                           "--quiet",
                           "--silence-ms",
                           "0",
                           "--passes",
                           QString::number(passes)};
    const QString broker1 = QStringLiteral("mqtt://127.0.0.1:%1").arg(port);
    const QStringList json{"--mqtt", broker1 + "/bench/line", "--mqtt-interval-s", "0"};
    const QStringList spb{"--mqtt", broker1, "--sparkplug", "bench/line"};

    std::vector<double> plainMs, jsonMs, spbMs, jsonPer, spbPer, jsonExtra, spbExtra;
    std::vector<double> jsonCount, spbCount;
    for (int r = 0; r < rounds; ++r) {
        Cost a, b, c;
        if (r % 2 == 0) {
            a = runHost(host, base);
            b = runHost(host, base + json);
            c = runHost(host, base + spb);
        } else {
            c = runHost(host, base + spb);
            b = runHost(host, base + json);
            a = runHost(host, base);
        }
        if (!a.ok || !b.ok || !c.ok || b.metrics == 0 || c.metrics == 0) {
            std::fprintf(stderr, "a tessal-host run failed (or published nothing)\n");
            return 1;
        }
        plainMs.push_back(a.cpuMs);
        jsonMs.push_back(b.cpuMs);
        spbMs.push_back(c.cpuMs);
        jsonCount.push_back(double(b.metrics));
        spbCount.push_back(double(c.metrics));
        jsonPer.push_back(b.cpuMs * 1000 / double(b.metrics));
        spbPer.push_back(c.cpuMs * 1000 / double(c.metrics));
        jsonExtra.push_back((b.cpuMs - a.cpuMs) * 1000 / double(b.metrics));
        spbExtra.push_back((c.cpuMs - a.cpuMs) * 1000 / double(c.metrics));
    }
    mosquitto_loop_stop(sub, true);
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();
    sim.terminate();
    sim.waitForFinished(5000);
    broker.terminate();
    broker.waitForFinished(5000);

    std::printf(
        "CPU per published metric, end to end (tessal-host, all threads), %d variables, "
        "%d passes per run, %d rounds (medians):\n",
        int(vars.size()), passes, rounds);
    std::printf("  no bridge            CPU %8.1f ms\n", median(plainMs));
    std::printf(
        "  JSON (--mqtt)        CPU %8.1f ms, %8.0f metrics, %6.2f us/metric, "
        "%6.2f us/metric above no bridge\n",
        median(jsonMs), median(jsonCount), median(jsonPer), median(jsonExtra));
    std::printf(
        "  Sparkplug B          CPU %8.1f ms, %8.0f metrics, %6.2f us/metric, "
        "%6.2f us/metric above no bridge\n",
        median(spbMs), median(spbCount), median(spbPer), median(spbExtra));
    return 0;
}
