// SPDX-License-Identifier: MIT
// The MQTT bridge at the line's own pace: tessal-host polling tessal-plcsim (--live) over a pty
// with --silence-ms 0, once without --mqtt, once with it (a real mosquitto broker), and once with
// a broker that is not there, in rounds taken in turn; then the latency from a register change in
// the simulator to its message at a subscriber.
//
// Usage: tessal-gateway-bench BUILD_DIR [--rounds N] [--passes N] [--latency-s N]
// Prints one line per figure; exits 3 when a target is missed (rate within 5 %, latency within one
// polling pass + 5 ms), 1 when something failed.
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// It has to be started before anything reads it: readyUs in main and the arrival stamps taken in
// onMessage are compared directly, which works only because both come from this one timer.
QElapsedTimer g_clock;  // one steady clock for the simulator's start and the arrivals

// Takes a copy, so sorting leaves the caller's list in round order. An even count gives the mean
// of the two middle values: {1, 2, 3, 10} gives 2.5. An empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Picks a measured value by nearest rank and never interpolates. For 10 values and p = 0.99 the
// index is 0.99 * 9 + 0.5 = 9.41, cut to 9, so with few samples p99 is simply the largest one.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5));
    return v[i];
}

struct Run {
    bool ok = false;
    double rate = 0;  // good replies per polling second
    double passMs = 0;
};

// A missing file, broken JSON or absent stats all end in ok = false, because Qt's JSON getters
// then return 0 and the test on secs and passes catches it before the divisions. 2000 passes in 40
// s give passMs = 20.
Run readRun(const QString& valuesFile) {
    Run r;
    QFile f(valuesFile);
    if (!f.open(QIODevice::ReadOnly)) return r;
    const QJsonObject stats = QJsonDocument::fromJson(f.readAll()).object()["stats"].toObject();
    const double secs = stats["seconds"].toDouble();
    const double passes = stats["passes"].toDouble();
    if (secs <= 0 || passes <= 0) return r;
    r.ok = true;
    r.rate = stats["repliesGood"].toDouble() / secs;
    r.passMs = secs * 1000 / passes;
    return r;
}

// The subscriber of the latency run: every Level message with its arrival time.
struct Arrival {
    qint64 atUs;
    int value;
};
// Guards g_arrivals, which mosquitto's network thread fills while main owns the process.
std::mutex g_mutex;
std::vector<Arrival> g_arrivals;

void onMessage(mosquitto*, void*, const mosquitto_message* m) {
    // The time is taken before the JSON is parsed, so that parsing does not count as latency.
    const qint64 at = g_clock.nsecsElapsed() / 1000;
    const QJsonObject o =
        QJsonDocument::fromJson(QByteArray(static_cast<const char*>(m->payload), m->payloadlen))
            .object();
    // Messages with another quality, or with none, carry no usable level and would spoil the
    // comparison with the previous value in main.
    if (o["quality"].toString() != QLatin1String("good")) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_arrivals.push_back({at, o["value"].toInt()});
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    g_clock.start();
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(
            stderr,
            "usage: tessal-gateway-bench BUILD_DIR [--rounds N] [--passes N] [--latency-s N]\n");
        return 1;
    }
    const QString build = args[1];
    int rounds = 7, passes = 2000, latencyS = 22;  // 22 s: one whole rise of the level
    for (int i = 2; i + 1 < args.size(); i += 2) {
        if (args[i] == "--rounds")
            rounds = args[i + 1].toInt();
        else if (args[i] == "--passes")
            passes = args[i + 1].toInt();
        else if (args[i] == "--latency-s")
            latencyS = args[i + 1].toInt();
    }
    // Declared before the processes, so it is destroyed after them: on an early return QProcess
    // first kills its child, and only then does the directory with the pty link and the JSON files
    // go.
    QTemporaryDir work;
    const QString host = build + "/tessal-host";
    const QString lib = build + "/libNorvad-Tessal.so";

    int port = 0;
    QProcess broker;
    if (!startBenchBroker(work, &broker, &port)) return 1;

    QProcess sim;
    const QString pty = work.filePath("plc");
    const bool ready =
        startBenchSim(&sim, build, {"--link", pty, "--live", "--quiet", "--max-seconds", "900"});
    // Read straight after the start returns, ahead of the check, because it is the zero point for
    // the simulator's level curve. Any time spent before this line would shift every latency by
    // the same amount.
    const qint64 readyUs = g_clock.nsecsElapsed() / 1000;
    if (!ready) {
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }

    // The demo's plant: level, temperature, pressure, a counter, two door inputs, a few more.
    const QJsonArray vars{
        QJsonObject{{"label", "Tank.Level"},
                    {"area", 3},
                    {"address", "20"},
                    {"count", 1},
                    {"type", "int16"}},
        QJsonObject{{"label", "Tank.Temperature"},
                    {"area", 3},
                    {"address", "22"},
                    {"count", 1},
                    {"type", "int16"},
                    {"scale", 0.1},
                    {"unit", "degC"}},
        QJsonObject{{"label", "Tank.Pressure"},
                    {"area", 3},
                    {"address", "24"},
                    {"count", 1},
                    {"type", "uint16"},
                    {"unit", "mbar"}},
        QJsonObject{{"label", "Batch.Counter"},
                    {"area", 3},
                    {"address", "100"},
                    {"count", 2},
                    {"type", "uint32"}},
        QJsonObject{{"label", "Door.Closed"},
                    {"area", 0},
                    {"address", "0.0"},
                    {"count", 1},
                    {"type", "bool"}},
        QJsonObject{{"label", "Door.Locked"},
                    {"area", 0},
                    {"address", "0.1"},
                    {"count", 1},
                    {"type", "bool"}},
        QJsonObject{{"label", "Recipe"}, {"area", 3}, {"address", "200"}, {"count", 8}},
        QJsonObject{{"label", "Pumps"}, {"area", 1}, {"address", "0.0"}, {"count", 8}},
    };
    const QString project = work.filePath("project.json");
    {
        // The inner block closes the file, which flushes it to disk before the first host process
        // opens it.
        QFile f(project);
        f.open(QIODevice::WriteOnly);
        f.write(QJsonDocument(QJsonObject{{"variables", vars}}).toJson());
    }
    const QString values = work.filePath("values.json");
    // Shared by all host runs. It holds no --passes: hostRun adds that, while the latency run goes
    // without and is ended by terminate().
    const QStringList base{"--library",    lib, "--project",    project, "--port", pty, "--quiet",
                           "--silence-ms", "0", "--values-out", values};
    const QString mqtt = QStringLiteral("mqtt://127.0.0.1:%1/bench/line").arg(port);
    // Chosen while the broker already holds its own port, so the two cannot be the same and
    // connections here find no listener.
    const QString absent = QStringLiteral("mqtt://127.0.0.1:%1/bench/line").arg(freeLoopbackPort());

    auto hostRun = [&](const QStringList& extra) {
        // Without this, a run that dies early would be credited with the figures of the run before
        // it.
        QFile::remove(values);
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(host, base + QStringList{"--passes", QString::number(passes)} + extra);
        p.waitForFinished(300000);
        return readRun(values);
    };

    std::vector<double> plain, withMqtt, withAbsent, ratio, ratioAbsent;
    bool failed = false;
    for (int r = 0; r < rounds; ++r) {
        // Whatever the order of the runs, a is the one without --mqtt, b has the broker and c the
        // absent broker, so the ratios below always divide by a.
        Run a, b, c;
        // The order turns from round to round, so that no contender always runs first.
        if (r % 2 == 0) {
            a = hostRun({});
            b = hostRun({"--mqtt", mqtt});
            c = hostRun({"--mqtt", absent});
        } else {
            c = hostRun({"--mqtt", absent});
            b = hostRun({"--mqtt", mqtt});
            a = hostRun({});
        }
        if (!a.ok || !b.ok || !c.ok) {
            failed = true;
            break;
        }
        plain.push_back(a.rate);
        withMqtt.push_back(b.rate);
        withAbsent.push_back(c.rate);
        // Dividing within a round compares runs made close together, so a slow drift of the
        // machine largely cancels out. Rates of 100 and 96 in one round, then 80 and 77 in a later
        // one, give 0.960 and 0.963.
        ratio.push_back(b.rate / a.rate);
        ratioAbsent.push_back(c.rate / a.rate);
    }
    if (failed) {
        std::fprintf(stderr, "a tessal-host run failed\n");
        return 1;
    }
    std::printf(
        "polling rate, %d variables, %d passes per run, %d rounds (median good replies/s):\n",
        vars.size(), passes, rounds);
    std::printf("  without --mqtt           %9.1f/s\n", median(plain));
    std::printf(
        "  with --mqtt (broker)     %9.1f/s   ratio %.3f (median of the per-round ratios)\n",
        median(withMqtt), median(ratio));
    std::printf("  with --mqtt (no broker)  %9.1f/s   ratio %.3f\n", median(withAbsent),
                median(ratioAbsent));

    // Latency: Tank.Level rises by 1 every 10 ms in the first 10 s of every 20 s; value v appears
    // at 20000 k + 10 v ms after READY.
    mosquitto_lib_init();
    mosquitto* sub = mosquitto_new("tessal-gateway-bench", true, nullptr);
    // Set before the network thread starts, so no message can arrive without a handler.
    mosquitto_message_callback_set(sub, onMessage);
    if (mosquitto_connect(sub, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "no broker\n");
        return 1;
    }
    mosquitto_subscribe(sub, nullptr, "bench/line/Tank.Level", 0);
    mosquitto_loop_start(sub);
    QFile::remove(values);
    QProcess live;
    live.setStandardOutputFile(QProcess::nullDevice());
    live.setStandardErrorFile(QProcess::nullDevice());
    live.start(host, base + QStringList{"--mqtt", mqtt, "--mqtt-interval-s", "0"});
    // Only this thread sleeps; arrivals are collected on mosquitto's thread. 20 s cover every
    // phase of the level's cycle once, wherever the run begins, and the other 2 s leave room for
    // the host's start.
    QThread::msleep(static_cast<unsigned long>(latencyS) * 1000);
    live.terminate();
    live.waitForFinished(10000);
    // Forced, because the client has not been disconnected and the network thread would otherwise
    // not end. It must be gone before mosquitto_destroy frees the client.
    mosquitto_loop_stop(sub, true);
    const Run liveRun = readRun(values);

    std::vector<double> latencies;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Starts at 1 because a change needs a predecessor: the first message may report a level
        // that had been standing for some time.
        for (size_t i = 1; i < g_arrivals.size(); ++i) {
            const Arrival& a = g_arrivals[i];
            if (a.value <= g_arrivals[i - 1].value || a.value >= 1000)
                continue;  // the rising half only
            const qint64 sinceReadyMs = (a.atUs - readyUs) / 1000;
            // Rebuilds the moment the simulator reached this value. With readyUs = 2000000, value
            // 350 and arrival at 25503000, sinceReadyMs is 23503, so k = 1 and the change was at
            // 2000000 + 20000000 + 3500000 = 25500000, a latency of 3 ms. The 10 s after the peak
            // keep a late message in its own cycle.
            const qint64 changeUs =
                readyUs + (sinceReadyMs / 20000) * 20000000LL + qint64(a.value) * 10000;
            if (a.atUs >= changeUs) latencies.push_back((a.atUs - changeUs) / 1000.0);
        }
    }
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();
    // A change that just misses its poll waits about one full pass for the next; the 5 ms are for
    // everything after that.
    const double limit = liveRun.passMs + 5;
    std::printf(
        "latency from a change in the simulator to its message at a subscriber (%zu changes of %zu "
        "messages):\n",
        latencies.size(), g_arrivals.size());
    std::printf(
        "  median %.2f ms, p99 %.2f ms; one polling pass %.3f ms, limit pass + 5 ms = %.2f ms\n",
        median(latencies), percentile(latencies, 0.99), liveRun.passMs, limit);
    sim.terminate();
    sim.waitForFinished(5000);
    broker.terminate();
    broker.waitForFinished(5000);

    int rc = 0;
    // Only the run with a real broker is judged; the ratio without one is printed for information.
    // Exactly 0.95 still passes.
    if (median(ratio) < 0.95) {
        std::printf("target missed: the rate with --mqtt is %.3f of the rate without\n",
                    median(ratio));
        rc = 3;
    }
    // No measured change at all counts as a miss, since percentile would return 0 and pass.
    if (latencies.empty() || percentile(latencies, 0.99) > limit) {
        std::printf("target missed: latency p99 above one pass + 5 ms\n");
        rc = 3;
    }
    if (rc == 0) std::printf("gateway targets met\n");
    return rc;
}
