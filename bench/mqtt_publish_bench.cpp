// SPDX-License-Identifier: MIT
// CPU per value of the MQTT bridge: formatting the payloads of a pass and handing them over to
// the bridge's queue and on to libmosquitto (whose network thread sends them to a real mosquitto
// broker started here). Every value of every pass changed; a value is counted as the bridge was
// handed it, sent or merged in the queue with a newer one (passes back to back offer more than a
// broker takes at QoS 1: "sent" says how many went out). Google Benchmark measures the CPU time
// of the calling thread: the polling loop's cost. The end to end cost is counted beside it from
// getrusage: "thread_us" is the calling thread's CPU per value (RUSAGE_THREAD), "process_us" the
// whole process's (RUSAGE_SELF: every thread, libmosquitto's network thread included, until it
// has sent everything), both over the same span.
#include "mqtt/mqtt_bridge.h"
#include "free_port.h"
#include "engine/pass_model.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

int g_port = 0;

// User + system CPU time in microseconds of the calling thread or the whole process.
double cpuUs(int who) {
    struct rusage u {};
    getrusage(who, &u);
    return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1e6 +
           double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec);
}

// A project of `n` variables, one in three a scaled int16, a float32 and a raw word.
host::Project project(int n) {
    host::Project p;
    for (int i = 0; i < n; ++i) {
        host::ProjectVariable v;
        v.label = QStringLiteral("Area%1.Value%2").arg(i / 10).arg(i);
        v.area = 3;
        v.address = QString::number(4 * i);
        v.bitOrWord = 2 * i;
        if (i % 3 == 0) {
            v.format.type = host::ValueType::Int16;
            v.format.scale = 0.1;
            v.format.unit = QStringLiteral("bar");
            v.count = 1;
        } else if (i % 3 == 1) {
            v.format.type = host::ValueType::Float32;
            v.count = 2;
        } else {
            v.count = 1;
        }
        p.variables.append(v);
    }
    return p;
}

// One pass of rows whose every value differs from the pass before.
void fillRows(const host::Project& p, int pass, QVector<host::ValueRow>* rows) {
    for (int i = 0; i < p.variables.size(); ++i) {
        const host::ProjectVariable& v = p.variables[i];
        host::ValueRow& r = (*rows)[i];
        r.label = v.label;
        r.area = 3;
        r.quality = host::Quality::Good;
        r.values.fill(0, v.count);
        r.values[0] = (pass * 7 + i) & 0x7FFF;
        if (v.format.typed()) {
            QByteArray image;
            for (int x : r.values) image.append(char(x & 0xFF)).append(char(x >> 8));
            r.typed = true;
            r.format = v.format;
            r.value = host::decodeValue(v.format, 3, v.count, image);
        }
    }
}

// `paceMs` > 0: the passes come that far apart (outside the measured time), as the gateway hands
// values over after a pass, at most every 2 ms; then every message costs the network thread a
// wake-up of its own, which a run of passes back to back shares out among many.
void publishChangedValues(benchmark::State& state, int paceMs) {
    const int n = static_cast<int>(state.range(0));
    const host::Project p = project(n);
    host::MqttOptions o;
    QString error;
    host::parseMqttUrl(QStringLiteral("mqtt://127.0.0.1:%1/bench/line").arg(g_port), &o, &error);
    o.intervalS = 0;
    o.clientId = QStringLiteral("tessal-bench-%1").arg(n);
    host::WriteQueue writes;
    host::MqttBridge bridge(o, p, writes, [](const QString&) {});
    if (!bridge.start(&error)) {
        state.SkipWithError(error.toLocal8Bit().constData());
        return;
    }
    for (int i = 0; i < 200 && !bridge.connected(); ++i) QThread::msleep(10);
    if (!bridge.connected()) {
        state.SkipWithError("no broker");
        return;
    }
    // The rows of a few passes, made beforehand: only the bridge's work is measured.
    QVector<QVector<host::ValueRow>> passes(8, QVector<host::ValueRow>(n));
    for (int k = 0; k < passes.size(); ++k) fillRows(p, k, &passes[k]);
    host::PollStats stats;
    const quint64 before = bridge.published();
    const double thread0 = cpuUs(RUSAGE_THREAD), process0 = cpuUs(RUSAGE_SELF);
    int k = 0, sinceRest = 0;
    for (auto _ : state) {
        bridge.afterPass(passes[k], stats);
        k = (k + 1) % passes.size();
        if (paceMs > 0) {
            state.PauseTiming();
            QThread::msleep(static_cast<unsigned long>(paceMs));
            state.ResumeTiming();
        } else if ((sinceRest += n) >= 4000) {
            // Let the network thread keep up now and then, outside the measured time.
            sinceRest = 0;
            state.PauseTiming();
            QThread::msleep(20);
            state.ResumeTiming();
        }
    }
    const double values = double(state.iterations()) * n;
    const double sent = double(bridge.published() - before);
    // The network thread sends what is still queued (QoS 1: and takes the broker's
    // acknowledgements): wait until the process has gone idle; sleeping costs no CPU.
    for (double last = cpuUs(RUSAGE_SELF), i = 0; i < 600; ++i) {
        QThread::msleep(100);
        const double now = cpuUs(RUSAGE_SELF);
        if (now - last < 1000) break;  // under 1 % of a core for 100 ms
        last = now;
    }
    const double threadUs = cpuUs(RUSAGE_THREAD) - thread0;
    const double processUs = cpuUs(RUSAGE_SELF) - process0;
    if (values > 0) {
        state.counters["thread_us"] = threadUs / values;
        state.counters["process_us"] = processUs / values;
    }
    state.counters["values"] = values;
    state.counters["sent"] = sent;
    // CPU time per value (the rate is taken over the measured CPU time).
    state.counters["cpu_per_value"] =
        benchmark::Counter(values, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<int64_t>(values));
    bridge.stop();
}
void BM_PublishChangedValues(benchmark::State& state) { publishChangedValues(state, 0); }
BENCHMARK(BM_PublishChangedValues)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
void BM_PublishPaced(benchmark::State& state) { publishChangedValues(state, 2); }
BENCHMARK(BM_PublishPaced)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

// A pass in which nothing changed: what every pass costs the polling loop with --mqtt on top of
// reading the values (the change check of every variable; nothing is published).
void BM_PassWithoutChanges(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const host::Project p = project(n);
    host::MqttOptions o;
    QString error;
    host::parseMqttUrl(QStringLiteral("mqtt://127.0.0.1:%1/bench/same").arg(g_port), &o, &error);
    o.clientId = QStringLiteral("tessal-bench-same-%1").arg(n);
    host::WriteQueue writes;
    host::MqttBridge bridge(o, p, writes, [](const QString&) {});
    if (!bridge.start(&error)) {
        state.SkipWithError(error.toLocal8Bit().constData());
        return;
    }
    for (int i = 0; i < 200 && !bridge.connected(); ++i) QThread::msleep(10);
    QVector<host::ValueRow> rows(n);
    fillRows(p, 0, &rows);
    host::PollStats stats;
    bridge.afterPass(rows, stats);  // the first pass publishes; the rest find nothing changed
    for (auto _ : state) bridge.afterPass(rows, stats);
    state.SetItemsProcessed(state.iterations() * n);
    bridge.stop();
}
BENCHMARK(BM_PassWithoutChanges)->Arg(8)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_port = freeLoopbackPort();
    const QString conf = dir.filePath(QStringLiteral("mosquitto.conf"));
    {
        FILE* f = std::fopen(conf.toLocal8Bit().constData(), "w");
        std::fprintf(f, "listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n", g_port);
        std::fclose(f);
    }
    QProcess broker;
    broker.setStandardOutputFile(QProcess::nullDevice());
    broker.setStandardErrorFile(QProcess::nullDevice());
    broker.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), conf});
    if (!broker.waitForStarted(5000)) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return 1;
    }
    QThread::msleep(300);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    broker.terminate();
    broker.waitForFinished(5000);
    return 0;
}
