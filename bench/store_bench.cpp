// SPDX-License-Identifier: MIT
// Store and forward measured (--store): the JSON bridge fed passes of 100 changed values every
// 100 ms (1000 changed values a second), as the polling loop hands them over, against a real
// mosquitto that it reaches through a relay; the relay is cut for the outage and restored.
//
//   1. live latency without a catch-up: from the hand-over of a pass to the arrival of its probe
//      value at a subscriber of its own (median and 99th percentile);
//   2. the outage: every change made meanwhile goes to the store; disk bytes per stored change
//      (database and write-ahead log over the changes held);
//   3. the catch-up: the rate at which the stored changes go out (at --rate) while the live
//      values go on, and the live latency meanwhile, against 1.;
//   4. every change of the outage delivered on its history topic, in order, with its own time;
//   5. the CPU of the whole process per published value with the store enabled and the broker
//      up, against the same without the store (rounds taken in turn, median of the ratios).
//
// Usage: tessal-store-bench [--outage-s N] [--rate N] [--rounds N] [--quick]
//   --outage-s  the outage (default 600: ten minutes); --quick: 20 s and fewer rounds
//   --rate      --store-rate of the catch-up (default 5000)
// Prints one line per figure; exits 3 when a change is missing or out of order, or the CPU ratio
// exceeds 1.1; 1 when something failed.
#include "bench_broker.h"
#include "broker_relay.h"
#include "free_port.h"

#include "engine/gateway_stats.h"
#include "mqtt/mqtt_bridge.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <mosquitto.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kVariables = 100;  // changed every pass
constexpr int kPassMs = 100;     // 1000 changed values a second
constexpr double kCpuRatioTarget = 1.1;

double cpuUs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1e6 +
           double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec);
}
qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }
qint64 nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Variable 0 is the probe (the pass number), the others the values that change.
host::Project project() {
    host::Project p;
    for (int i = 0; i < kVariables; ++i) {
        host::ProjectVariable v;
        v.label =
            i == 0 ? QStringLiteral("Probe") : QStringLiteral("Area%1/Value%2").arg(i / 10).arg(i);
        v.area = 3;
        v.address = QString::number(2 * i);
        v.bitOrWord = i;
        v.count = 1;
        v.format.type = host::ValueType::Int32;
        v.count = 2;
        p.variables.append(v);
    }
    return p;
}

// The rows of pass `n`: every value differs from the pass before.
void fillRows(const host::Project& p, qint64 n, qint64 changedMs, QVector<host::ValueRow>* rows) {
    rows->resize(p.variables.size());
    for (int i = 0; i < p.variables.size(); ++i) {
        host::ValueRow& r = (*rows)[i];
        r.label = p.variables[i].label;
        r.area = 3;
        r.quality = host::Quality::Good;
        r.typed = true;
        r.format = p.variables[i].format;
        const qint64 v = n * 7 + i;
        r.values = {int((v >> 16) & 0xFFFF), int(v & 0xFFFF)};
        r.value.array = false;
        r.value.elements = {host::EngValue::ofInt(v)};
        r.changedMs = changedMs;
    }
}

// A subscriber of its own (libmosquitto, its own thread): every value message as it came, read
// at once (label, whether on the history topic, value, time, arrival).
class Sub {
public:
    struct Got {
        int variable;
        bool history;
        qint64 value;
        qint64 tsMs;
        qint64 atUs;
    };
    Sub(int port, const char* filter, const QHash<QByteArray, int>& variables)
        : filter_(filter), variables_(variables) {
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int) {
            mosquitto_subscribe(m, nullptr, static_cast<Sub*>(self)->filter_.constData(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Sub*>(self)->subscribed_ = true;
        });
        mosquitto_message_callback_set(mosq_,
                                       [](mosquitto*, void* self, const mosquitto_message* m) {
                                           static_cast<Sub*>(self)->take(m);
                                       });
        mosquitto_connect(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
        for (int i = 0; i < 500 && !subscribed_; ++i) QThread::msleep(10);
    }
    ~Sub() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    bool ready() const { return subscribed_; }
    std::vector<Got> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }
    size_t historyCount() const { return history_.load(); }

private:
    void take(const mosquitto_message* m) {
        const qint64 at = nowUs();
        QByteArray topic(m->topic);
        topic.remove(0, int(sizeof "bench/line/") - 1);
        const bool history = topic.endsWith("/history");
        if (history) topic.chop(int(sizeof "/history") - 1);
        const int v = variables_.value(topic, -1);
        if (v < 0) return;  // the status topics
        const QJsonObject o =
            QJsonDocument::fromJson(QByteArray(static_cast<const char*>(m->payload), m->payloadlen))
                .object();
        const Got g{
            v, history, o.value("value").toVariant().toLongLong(),
            QDateTime::fromString(o.value("ts").toString(), Qt::ISODateWithMs).toMSecsSinceEpoch(),
            at};
        std::lock_guard<std::mutex> lock(mutex_);
        got_.push_back(g);
        if (history) history_.fetch_add(1);
    }
    QByteArray filter_;
    QHash<QByteArray, int> variables_;
    mosquitto* mosq_ = nullptr;
    std::atomic<bool> subscribed_{false};
    std::atomic<size_t> history_{0};
    std::mutex mutex_;
    std::vector<Got> got_;
};

host::MqttOptions options(int port, const char* prefix) {
    host::MqttOptions o;
    QString error;
    host::parseMqttUrl(QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(port).arg(prefix), &o, &error);
    o.intervalS = 0;
    return o;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[size_t(std::min<double>(double(v.size() - 1), p * double(v.size() - 1)))];
}

// The passes: one every kPassMs on a thread of its own, each with its send time by pass number.
class Feeder {
public:
    Feeder(host::MqttBridge& bridge, const host::Project& p) : bridge_(bridge), p_(p) {}
    ~Feeder() { stop(); }
    void start() {
        stop_ = false;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Pass number -> when it was handed over (steady µs), and whether the bridge was connected.
    struct Pass {
        qint64 n;
        qint64 sentUs;
        qint64 changedMs;
        bool connected;
    };
    std::vector<Pass> passes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return passes_;
    }
    qint64 next() const { return next_; }

private:
    void run() {
        QVector<host::ValueRow> rows;
        host::PollStats stats;
        qint64 due = nowUs();
        while (!stop_) {
            const qint64 n = next_++;
            const qint64 changed = nowMs();
            fillRows(p_, n, changed, &rows);
            const bool connected = bridge_.connected();
            const qint64 sent = nowUs();
            bridge_.afterPass(rows, stats);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                passes_.push_back(Pass{n, sent, changed, connected});
            }
            due += kPassMs * 1000;
            const qint64 wait = due - nowUs();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
        }
    }
    host::MqttBridge& bridge_;
    const host::Project& p_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<qint64> next_{1};
    std::mutex mutex_;
    std::vector<Pass> passes_;
};

// The latencies (ms) of the probe values that arrived live, for the passes in [from, to).
std::vector<double> latencies(const std::vector<Sub::Got>& probes,
                              const std::vector<Feeder::Pass>& passes, qint64 from, qint64 to) {
    QHash<qint64, qint64> sent;
    for (const Feeder::Pass& p : passes)
        if (p.n >= from && p.n < to) sent.insert(p.n * 7, p.sentUs);
    std::vector<double> out;
    for (const Sub::Got& g : probes) {
        if (g.history || g.variable != 0) continue;
        const auto it = sent.constFind(g.value);
        if (it != sent.constEnd()) out.push_back(double(g.atUs - it.value()) / 1000.0);
    }
    return out;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QThread::msleep(20);
    }
    return true;
}

// One CPU round: `passes` passes of changed values, each handed over once the last has left the
// bridge's queue (the broker up and taking everything: no value merged, none stored); the
// process's CPU per value published until idle.
double cpuPerValue(int port, bool withStore, int passes, const QString& storePath) {
    const host::Project p = project();
    host::MqttOptions o = options(port, withStore ? "bench/cpu-store" : "bench/cpu");
    host::WriteQueue writes;
    host::MqttBridge bridge(o, p, writes, [](const QString&) {});
    host::GatewayStats stats;
    if (withStore) {
        std::unique_ptr<host::ChangeStore> store(new host::ChangeStore);
        QString error;
        QFile::remove(storePath);
        if (!store->open(storePath, QStringLiteral("json bench/cpu-store"), host::StoreBounds(),
                         &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return -1;
        }
        bridge.setStore(std::move(store), host::ForwardOptions(), &stats.store);
    }
    bridge.countInto(&stats.broker);
    QString error;
    if (!bridge.start(&error) || !waitFor([&] { return bridge.connected(); }, 10000)) return -1;
    std::vector<QVector<host::ValueRow>> rows(8);
    for (size_t k = 0; k < rows.size(); ++k) fillRows(p, qint64(k), nowMs(), &rows[k]);
    host::PollStats ps;
    bridge.afterPass(rows[0], ps);
    QThread::msleep(200);
    const quint64 before = bridge.published();
    const double cpu0 = cpuUs();
    const quint64 merged0 = stats.broker.merged.load();
    for (int k = 1; k <= passes; ++k) {
        bridge.afterPass(rows[size_t(k) % rows.size()], ps);
        // Sleeping costs no CPU: the pace is the broker's.
        for (int i = 0; i < 5000 && stats.broker.waiting.load() > 0; ++i) QThread::usleep(200);
    }
    if (stats.broker.merged.load() != merged0)
        std::fprintf(stderr, "(the CPU round merged %llu values: the broker fell behind)\n",
                     static_cast<unsigned long long>(stats.broker.merged.load() - merged0));
    // Until the process went idle: the acknowledgements are part of the cost.
    for (double last = cpuUs(), i = 0; i < 600; ++i) {
        QThread::msleep(100);
        const double now = cpuUs();
        if (now - last < 1000) break;
        last = now;
    }
    const double values = double(bridge.published() - before);
    const double us = cpuUs() - cpu0;
    bridge.stop();
    return values > 0 ? us / values : -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    int outageS = 600, rate = 5000, rounds = 9, baselineS = 20;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--quick")
            outageS = 20, rounds = 5, baselineS = 5;
        else if (args[i] == "--outage-s" && i + 1 < args.size())
            outageS = args[++i].toInt();
        else if (args[i] == "--rate" && i + 1 < args.size())
            rate = args[++i].toInt();
        else if (args[i] == "--rounds" && i + 1 < args.size())
            rounds = args[++i].toInt();
        else {
            std::fprintf(
                stderr,
                "usage: tessal-store-bench [--outage-s N] [--rate N] [--rounds N] [--quick]\n");
            return 1;
        }
    }
    mosquitto_lib_init();
    QTemporaryDir work;
    QProcess broker;
    int port = 0;
    // No bound on a subscriber's queue: the figures count every message.
    if (!startBenchBroker(work, &broker, &port, QStringLiteral("max_queued_messages 0\n")))
        return 1;
    QThread::msleep(300);
    int failed = 0, missed = 0;

    {
        const host::Project p = project();
        QHash<QByteArray, int> variables;
        for (int i = 0; i < p.variables.size(); ++i)
            variables.insert(p.variables[i].label.toUtf8(), i);
        gateway_e2e::BrokerRelay relay(port);
        // Everything the line publishes, live and late; the probe on a connection of its own.
        Sub everything(port, "bench/line/#", variables);
        Sub probe(port, "bench/line/Probe", variables);
        if (!everything.ready() || !probe.ready()) {
            std::fprintf(stderr, "the subscribers did not connect\n");
            return 1;
        }
        const QString storePath = work.filePath(QStringLiteral("line.store"));
        host::MqttOptions o = options(relay.port(), "bench/line");
        host::WriteQueue writes;
        host::MqttBridge bridge(o, p, writes, [](const QString& l) {
            std::fprintf(stderr, "  (bridge) %s\n", qPrintable(l));
        });
        host::GatewayStats stats;
        {
            std::unique_ptr<host::ChangeStore> store(new host::ChangeStore);
            QString error;
            if (!store->open(storePath, QStringLiteral("json bench/line"), host::StoreBounds(),
                             &error)) {
                std::fprintf(stderr, "%s\n", qPrintable(error));
                return 1;
            }
            host::ForwardOptions f;
            f.ratePerS = rate;
            bridge.setStore(std::move(store), f, &stats.store);
        }
        QString error;
        if (!bridge.start(&error) || !waitFor([&] { return bridge.connected(); }, 10000)) {
            std::fprintf(stderr, "the bridge did not connect: %s\n", qPrintable(error));
            return 1;
        }
        Feeder feeder(bridge, p);
        feeder.start();

        // 1. Live latency without a catch-up.
        QThread::sleep(unsigned(baselineS));
        const qint64 baselineTo = feeder.next();

        // 2. The outage.
        relay.cut();
        waitFor([&] { return !bridge.connected(); }, 10000);
        QElapsedTimer outage;
        outage.start();
        while (outage.elapsed() < qint64(outageS) * 1000) QThread::msleep(100);
        // Everything of the outage written before the figure is taken.
        waitFor([&] { return stats.store.stored.load() >= stats.store.waiting.load(); }, 10000);
        QThread::msleep(500);
        const quint64 held = stats.store.waiting.load();
        const qint64 bytes = QFileInfo(storePath).size() + QFileInfo(storePath + "-wal").size();

        // 3. The catch-up, live values going on.
        relay.restore();
        // From the reconnection (the back-off of a long outage is 30 s): what waits then.
        QElapsedTimer back;
        back.start();
        waitFor([&] { return bridge.connected(); }, 60000);
        const double backS = back.elapsed() / 1000.0;
        QElapsedTimer catchUp;
        catchUp.start();
        const quint64 waiting = stats.store.waiting.load();
        const qint64 catchUpFrom = feeder.next();
        const bool emptied = waitFor([&] { return stats.store.waiting.load() == 0; },
                                     int(std::max<qint64>(600000, qint64(waiting) * 4000 / rate)));
        const double catchUpS = catchUp.elapsed() / 1000.0;
        const qint64 catchUpTo = feeder.next();
        feeder.stop();
        waitFor([&] { return everything.historyCount() >= waiting; }, 60000);
        QThread::msleep(1000);
        const std::vector<Feeder::Pass> passes = feeder.passes();
        const std::vector<Sub::Got> probes = probe.all();
        const std::vector<Sub::Got> got = everything.all();
        bridge.stop();

        // 4. No change lost: every value of every pass came, live or late; what came late came
        // in order, each with the time it changed.
        QHash<qint64, qint64> timeOfPass;  // variable i of pass n holds n * 7 + i
        for (const Feeder::Pass& ps : passes) timeOfPass.insert(ps.n, ps.changedMs);
        std::vector<QSet<qint64>> seen(size_t(p.variables.size()));
        std::vector<qint64> lastLate(size_t(p.variables.size()), -1);
        quint64 delivered = 0, wrongOrder = 0, wrongTime = 0;
        for (const Sub::Got& g : got) {
            seen[size_t(g.variable)].insert(g.value);
            if (!g.history) continue;
            ++delivered;
            if (g.value <= lastLate[size_t(g.variable)]) ++wrongOrder;
            lastLate[size_t(g.variable)] = g.value;
            if (timeOfPass.value((g.value - g.variable) / 7, -1) != g.tsMs) ++wrongTime;
        }
        quint64 missing = 0;
        for (const Feeder::Pass& ps : passes)
            for (int i = 0; i < p.variables.size(); ++i)
                if (!seen[size_t(i)].contains(ps.n * 7 + i)) ++missing;
        std::printf(
            "outage: %d s at %d changed values a second (%d values every %d ms); the "
            "bridge was back %.1f s after the broker (its back-off)\n",
            outageS, kVariables * 1000 / kPassMs, kVariables, kPassMs, backS);
        std::printf(
            "stored: %llu changes; delivered late on their history topics: %llu, out of "
            "order %llu, with another time than their own %llu; changes missing (neither "
            "live nor late): %llu of %llu handed over\n",
            static_cast<unsigned long long>(waiting), static_cast<unsigned long long>(delivered),
            static_cast<unsigned long long>(wrongOrder), static_cast<unsigned long long>(wrongTime),
            static_cast<unsigned long long>(missing),
            static_cast<unsigned long long>(passes.size() * size_t(p.variables.size())));
        std::printf(
            "disk per stored change: %.1f bytes (%.1f MiB of database and log for %llu "
            "changes)\n",
            held ? double(bytes) / double(held) : 0.0, double(bytes) / 1048576.0,
            static_cast<unsigned long long>(held));
        std::printf(
            "catch-up: %llu changes in %.1f s from the reconnection: %.0f changes a second "
            "(--store-rate %d), the live values going on%s\n",
            static_cast<unsigned long long>(waiting), catchUpS,
            catchUpS > 0 ? double(waiting) / catchUpS : 0.0, rate,
            emptied ? "" : " (the store did not empty)");
        const std::vector<double> calm = latencies(probes, passes, 2, baselineTo);
        const std::vector<double> busy = latencies(probes, passes, catchUpFrom, catchUpTo);
        const double calm50 = percentile(calm, 0.5), busy50 = percentile(busy, 0.5);
        std::printf(
            "live latency, hand-over to subscriber: median %.2f ms (99th %.2f ms) without "
            "a catch-up, %.2f ms (99th %.2f ms) during it: ratio %.2f\n",
            calm50, percentile(calm, 0.99), busy50, percentile(busy, 0.99),
            calm50 > 0 ? busy50 / calm50 : 0.0);
        if (!emptied || missing > 0 || wrongOrder > 0 || wrongTime > 0 || delivered < waiting)
            ++missed;
    }

    // 5. CPU per published value, broker up, with and without the store.
    std::vector<double> ratios, with, without;
    const int cpuPasses = 500;
    for (int r = 0; r < rounds; ++r) {
        const QString path = work.filePath(QStringLiteral("cpu.store"));
        const bool storeFirst = r % 2 == 1;
        const double a = cpuPerValue(port, storeFirst, cpuPasses, path);
        const double b = cpuPerValue(port, !storeFirst, cpuPasses, path);
        const double s = storeFirst ? a : b, n = storeFirst ? b : a;
        if (s <= 0 || n <= 0) {
            ++failed;
            continue;
        }
        with.push_back(s);
        without.push_back(n);
        ratios.push_back(s / n);
    }
    const double ratio = percentile(ratios, 0.5);
    std::printf(
        "CPU per published value, broker up (the whole process, %d values a round, %d "
        "rounds in turn): %.2f us with the store, %.2f us without: ratio %.3f (median of "
        "the rounds; target <= %.1f)\n",
        cpuPasses * kVariables, int(ratios.size()), percentile(with, 0.5), percentile(without, 0.5),
        ratio, kCpuRatioTarget);
    if (ratios.empty())
        ++failed;
    else if (ratio > kCpuRatioTarget)
        ++missed;

    broker.terminate();
    broker.waitForFinished(5000);
    mosquitto_lib_cleanup();
    if (failed) return 1;
    return missed ? 3 : 0;
}
