// SPDX-License-Identifier: MIT
// The cost of a published value end to end: tessal-host polling tessal-plcsim (--live) over a
// pty, publishing about 1000 changing values a second to a real mosquitto broker: 100 labels on
// the simulator's ramp (one step every 10 ms) and 30 constant registers, polled about ten times a
// second, every pass seeing every ramp label changed. With a scan rate (--interval 100, where the
// host has it) the line is quiet between passes; without one, a silence of 25 ms between frames
// (the pty keeps no baud rate of its own) makes the same pace of passes. The CPU time of the
// whole host process (every thread: the polling loop and the client library's network thread,
// from /proc/PID/task/*/schedstat) over a measured window, divided by the value messages a
// subscriber received in it; at QoS 0 and at QoS 1, and the same run without --mqtt for what
// the polling alone costs.
//
// Usage: tessal-mqtt-cost BUILD_DIR [--seconds N] [--rounds N] [--ramps N] [--line "ARGS"]
// (--line: the host's line options in place of the above). Prints one line per figure; exits 3
// when the CPU per value exceeds 20 us at QoS 0 or 1, 1 when something failed.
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
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

constexpr double kTargetUs = 20.0;
int g_ramps = 100;     // labels on the simulator's ramp (one step every 10 ms)
int g_constants = 30;  // values that never change (checked every pass all the same)

std::atomic<quint64> g_values{0};

void onMessage(mosquitto*, void*, const mosquitto_message*) { g_values.fetch_add(1); }

struct Figure {
    bool ok = false;
    double cpuMs = 0;  // CPU of the host in the window
    double values = 0;
    double seconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: tessal-mqtt-cost BUILD_DIR [--seconds N] [--rounds N]\n");
        return 1;
    }
    const QString build = args[1];
    int seconds = 5, rounds = 3;
    QStringList lineArgs{"--baud", "19200", "--silence-ms", "25"};
    QProcess help;
    help.start(build + "/tessal-host", {"--help"});
    help.waitForFinished(10000);
    if (help.readAllStandardOutput().contains("--interval"))
        lineArgs = QStringList{"--baud", "19200", "--interval", "100"};
    for (int i = 2; i + 1 < args.size(); i += 2) {
        if (args[i] == "--seconds") seconds = args[i + 1].toInt();
        if (args[i] == "--rounds") rounds = args[i + 1].toInt();
        if (args[i] == "--ramps") g_ramps = args[i + 1].toInt();
        if (args[i] == "--line") lineArgs = args[i + 1].split(' ', Qt::SkipEmptyParts);
    }
    QTemporaryDir work;
    int port = 0;
    QProcess broker;
    if (!startBenchBroker(work, &broker, &port)) return 1;
    QProcess sim;
    const QString pty = work.filePath("plc");
    if (!startBenchSim(&sim, build,
                       {"--link", pty, "--live", "--quiet", "--max-seconds",
                        QString::number(60 + rounds * 4 * (seconds + 3))})) {
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }

    // Ten labels on the ramp (word 10, one step every 10 ms) and thirty constant registers.
    QJsonArray vars;
    for (int i = 0; i < g_ramps; ++i)
        vars.append(QJsonObject{{"label", QStringLiteral("Ramp.%1").arg(i)},
                                {"area", 3},
                                {"address", "20"},
                                {"count", 1},
                                {"type", "int16"},
                                {"scale", 0.1},
                                {"unit", "%"}});
    for (int i = 0; i < g_constants; ++i)
        vars.append(QJsonObject{{"label", QStringLiteral("Const.%1").arg(i)},
                                {"area", 3},
                                {"address", QString::number(60 + 2 * i)},
                                {"count", 1},
                                {"type", "uint16"}});
    const QString project = work.filePath("project.json");
    {
        QFile f(project);
        f.open(QIODevice::WriteOnly);
        f.write(QJsonDocument(QJsonObject{{"variables", vars}}).toJson());
    }

    mosquitto_lib_init();
    mosquitto* sub = mosquitto_new(nullptr, true, nullptr);
    mosquitto_message_callback_set(sub, onMessage);
    int rc = MOSQ_ERR_NO_CONN;
    for (int i = 0; i < 100 && rc != MOSQ_ERR_SUCCESS; ++i) {
        rc = mosquitto_connect(sub, "127.0.0.1", port, 30);
        if (rc != MOSQ_ERR_SUCCESS) QThread::msleep(50);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "cannot reach the broker\n");
        return 1;
    }
    mosquitto_subscribe(sub, nullptr, "bench/line/+", 1);
    mosquitto_loop_start(sub);

    const QStringList base = QStringList{"--library", build + "/libNorvad-Tessal.so",
                                         "--project", project,
                                         "--port",    pty,
                                         "--quiet"} +
                             lineArgs;
    const QString url = QStringLiteral("mqtt://127.0.0.1:%1/bench/line").arg(port);

    // One run: the host started, a second to settle, then the measured window.
    auto measure = [&](const QStringList& extra) {
        Figure f;
        QProcess host;
        host.setStandardOutputFile(QProcess::nullDevice());
        host.setStandardErrorFile(QProcess::nullDevice());
        host.start(build + "/tessal-host", base + extra);
        if (!host.waitForStarted(5000)) return f;
        QThread::msleep(1500);
        const qint64 pid = host.processId();
        QElapsedTimer clock;
        const quint64 v0 = g_values.load();
        const double c0 = processCpuSeconds(pid);
        clock.start();
        QThread::msleep(unsigned(seconds) * 1000);
        const double c1 = processCpuSeconds(pid);
        const quint64 v1 = g_values.load();
        f.seconds = clock.nsecsElapsed() / 1e9;
        host.terminate();
        host.waitForFinished(10000);
        if (c0 < 0 || c1 < 0) return f;
        f.ok = true;
        f.cpuMs = (c1 - c0) * 1e3;
        f.values = double(v1 - v0);
        return f;
    };

    std::printf(
        "== the MQTT gateway end to end: %d labels on a ramp, %d constant ones, host "
        "options %s, %d rounds of %d s\n",
        g_ramps, g_constants, lineArgs.join(' ').toLocal8Bit().constData(), rounds, seconds);
    std::vector<double> line, perValue[2], rate[2], increment[2];
    for (int r = 0; r < rounds; ++r) {
        const Figure bare = measure({});
        if (!bare.ok) {
            std::fprintf(stderr, "the host without --mqtt did not run\n");
            return 1;
        }
        line.push_back(bare.cpuMs / bare.seconds);
        for (int qos = 0; qos <= 1; ++qos) {
            const Figure f = measure(
                {"--mqtt", url, "--mqtt-interval-s", "0", "--mqtt-qos", QString::number(qos)});
            if (!f.ok || f.values <= 0) {
                std::fprintf(stderr, "the host with --mqtt (QoS %d) published nothing\n", qos);
                return 1;
            }
            perValue[qos].push_back(f.cpuMs * 1000 / f.values);
            rate[qos].push_back(f.values / f.seconds);
            increment[qos].push_back((f.cpuMs / f.seconds - bare.cpuMs / bare.seconds) * 1000 /
                                     (f.values / f.seconds));
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("polling alone (no --mqtt): %.1f ms CPU per second\n", median(line));
    bool missed = false;
    for (int qos = 0; qos <= 1; ++qos) {
        const double us = median(perValue[qos]);
        std::printf(
            "QoS %d: %.0f values/s, host CPU %.1f us per published value (all threads; target "
            "<= %.0f us: %s), of which %.1f us over polling alone\n",
            qos, median(rate[qos]), us, kTargetUs, us <= kTargetUs ? "met" : "MISSED",
            median(increment[qos]));
        missed = missed || us > kTargetUs;
    }
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(sub, false);
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();
    sim.terminate();
    sim.waitForFinished(5000);
    broker.terminate();
    broker.waitForFinished(5000);
    return missed ? 3 : 0;
}
