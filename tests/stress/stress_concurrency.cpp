// SPDX-License-Identifier: MIT
// Concurrency stress: one thread runs the polling loop (ComCommunication, the fake PLC's answer,
// DataCom) while several host threads call GetRegisterData, SetRegisterData, AddListOnceReadVar,
// AddListWriteVar and ReCreatReadVarList for a bounded number of iterations. The fake PLC drops
// and corrupts replies now and then, so retries, give-ups and purges run concurrently with the host
// calls too.
//
// Built with ThreadSanitizer this finds data races and lock-order problems; in any build a
// watchdog turns a deadlock or a stalled loop into a failure. At the end, once the host threads
// have stopped, the queued work has drained and every block has been read once more without
// faults, the register image must equal the fake PLC's values for every cyclic variable.
//
// NT_STRESS_ITERATIONS overrides the iterations per host thread (default 20000).
#include <gtest/gtest.h>

#include "driver/tessal_driver.h"
#include "support/fake_plc.h"

#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kHostThreads = 4;
constexpr int kMaxRoundTrips = 5000000;
constexpr auto kWatchdogLimit = std::chrono::seconds(420);

int iterationsPerThread() {
    const char* env = std::getenv("NT_STRESS_ITERATIONS");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 20000;
}

// Fails the whole run (with a message) if the test has not finished in time: a deadlock or a
// stalled loop must not hang the suite.
class Watchdog {
public:
    explicit Watchdog(const char* what) : what_(what), thread_([this] { run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    std::atomic<long> roundTrips{0};
    std::atomic<long> hostCalls{0};

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, kWatchdogLimit, [this] { return done_; })) {
            std::fprintf(stderr,
                         "watchdog: %s did not finish within %lld s (round trips %ld, host calls "
                         "%ld): deadlock or stalled loop\n",
                         what_, static_cast<long long>(kWatchdogLimit.count()), roundTrips.load(),
                         hostCalls.load());
            std::fflush(stderr);
            std::abort();
        }
    }
    const char* what_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

PlcVarDef def(int area, const QString& text, int32_t count, int station) {
    PlcVarDef d{};
    d.area = uint8_t(area);
    d.station = uint8_t(station);
    d.addressText = text;
    d.label = QStringLiteral("v%1.%2").arg(area).arg(text);
    d.count = count;
    return d;
}

struct Layout {
    bool multiStation;
    std::vector<int> stations;
};

// The cyclic variables: every area, spread so that some share blocks and some do not.
QList<PlcVarDef> fullDefs(const Layout& l) {
    QList<PlcVarDef> defs;
    for (int s : l.stations) {
        defs << def(0, QStringLiteral("0.0"), 48, s) << def(0, QStringLiteral("20.3"), 5, s)
             << def(1, QStringLiteral("0.0"), 64, s) << def(2, QStringLiteral("1.0"), 24, s)
             << def(3, QStringLiteral("0"), 24, s) << def(3, QStringLiteral("60"), 10, s);
    }
    return defs;
}

// A smaller set the host threads switch to now and then.
QList<PlcVarDef> partialDefs(const Layout& l) {
    QList<PlcVarDef> defs;
    for (int s : l.stations)
        defs << def(3, QStringLiteral("8"), 6, s) << def(1, QStringLiteral("2.0"), 9, s);
    return defs;
}

std::atomic<int> g_notifications{0};
void NT_CALL onOnceReadEnded(int32_t, int32_t, int32_t, int32_t status) {
    if (status == 1 || status == 2) g_notifications.fetch_add(1, std::memory_order_relaxed);
}

struct Counters {
    std::atomic<long> gets{0}, sets{0}, onceReads{0}, writes{0}, rebuilds{0}, smallCalls{0};
};

void hostThread(NorvadTessal& d, ComInfo& ci, const Layout& l, int index, int iterations,
                Counters& c, Watchdog& dog) {
    std::mt19937 rng(1000u + unsigned(index));
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int it = 0; it < iterations; ++it) {
        const int station = l.stations[size_t(pick(0, int(l.stations.size()) - 1))];
        const int op = pick(0, 99);
        if (op < 35) {
            const int area = pick(0, 3);
            const QString text = area == 3
                                     ? QString::number(2 * pick(0, 40))
                                     : QStringLiteral("%1.%2").arg(pick(0, 8)).arg(pick(0, 7));
            QByteArray values;
            d.GetRegisterData(nullptr, area, &text, station, &values, pick(1, 16));
            c.gets.fetch_add(1, std::memory_order_relaxed);
        } else if (op < 65) {
            const int area = pick(1, 3);
            const QString text = area == 3
                                     ? QString::number(2 * pick(0, 35))
                                     : QStringLiteral("%1.%2").arg(pick(0, 7)).arg(pick(0, 7));
            const int count = pick(1, 6);
            QByteArray values;
            for (int i = 0; i < 2 * count; ++i)
                values.append(char(area == 3 ? pick(0, 255) : pick(0, 1)));
            const QString label = QStringLiteral("w");
            d.SetRegisterData(&label, area, &text, station, &values, count, index, it);
            c.sets.fetch_add(1, std::memory_order_relaxed);
        } else if (op < 82) {
            PlcVar v{};
            v.hostType = index;
            v.hostId = pick(0, 20);
            v.linkId = 1;
            v.area = pick(0, 3);
            v.addressText = v.area == 3 ? QString::number(2 * pick(0, 40))
                                        : QStringLiteral("%1.%2").arg(pick(0, 8)).arg(pick(0, 7));
            v.station = station;
            v.count = pick(1, 20);
            d.AddListOnceReadVar(&v, 0);
            c.onceReads.fetch_add(1, std::memory_order_relaxed);
        } else if (op < 95) {
            PlcVar v{};
            v.hostType = index;
            v.hostId = it;
            v.direction = 1;
            v.linkId = 1;
            v.area = 3;
            v.address = pick(0, 30);
            v.addressText = QString::number(2 * v.address);
            v.station = station;
            v.count = 1;
            v.value = QByteArray(2, char(pick(0, 255)));
            d.AddListWriteVar(&v, pick(0, 1));
            c.writes.fetch_add(1, std::memory_order_relaxed);
        } else if (op < 98) {
            const QList<PlcVarDef> defs = pick(0, 2) ? fullDefs(l) : partialDefs(l);
            d.ReCreatReadVarList(&defs);
            c.rebuilds.fetch_add(1, std::memory_order_relaxed);
        } else {
            // The small calls a host may make from any thread: the same settings record (from one
            // thread: SetComInfo also clears two fields of the host's own record) and callback
            // handed over again, and the stored-only values.
            switch (pick(0, 2)) {
            case 0:
                if (index == 0) d.SetComInfo(&ci);
                break;
            case 1: d.RegistCallBackFuncIntf(onOnceReadEnded, index); break;
            default: d.FlashLocalRegister(index, it, 0); break;
            }
            c.smallCalls.fetch_add(1, std::memory_order_relaxed);
        }
        dog.hostCalls.fetch_add(1, std::memory_order_relaxed);
    }
}

// The fake PLC's answer with a fault now and then: every 13th request unanswered, every 29th
// corrupted (a write is still executed, as when its reply is lost on the line).
fakeplc::ReplyMode faultFor(long n) {
    if (n % 13 == 0) return fakeplc::ReplyMode::Silent;
    if (n % 29 == 0) return fakeplc::ReplyMode::Corrupt;
    return fakeplc::ReplyMode::Good;
}

void runStress(const Layout& layout) {
    const int iterations = iterationsPerThread();
    Watchdog dog(layout.multiStation ? "multi-station stress" : "single-station stress");

    auto d = std::make_unique<NorvadTessal>();
    ComInfo ci{};
    ci.maxBlockLength = 8;
    ci.defaultStation = layout.stations.front();
    ci.retryLimit = 2;
    ci.multiStation = layout.multiStation ? 1 : 0;
    ci.linkId = 1;
    ci.writeMode = 2;
    d->SetComInfo(&ci);
    d->RegistCallBackFuncIntf(onOnceReadEnded, 0);

    fakeplc::FakePlc plc;
    std::mt19937 rng(7);
    for (int s : layout.stations) {
        for (int b = 0; b < 256; ++b) {
            plc.setBit(s, 0, b, rng() & 1);
            plc.setBit(s, 2, b, rng() & 1);
            plc.setCoil(s, uint16_t(1 + b), rng() & 1);
        }
        for (int w = 0; w < 128; ++w) plc.setWord(s, w, uint16_t(rng()));
    }
    const QList<PlcVarDef> defs = fullDefs(layout);
    d->ReCreatReadVarList(&defs);

    // Phase 1: polling and host threads at the same time.
    Counters counters;
    std::atomic<bool> hostsDone{false};
    long faults = 0;
    std::thread poller([&] {
        long n = 0;
        while (!hostsDone.load(std::memory_order_acquire) && n < kMaxRoundTrips) {
            ++n;
            const fakeplc::ReplyMode mode = faultFor(n);
            if (fakeplc::pollOnce(*d, plc, mode).sent && mode != fakeplc::ReplyMode::Good) ++faults;
            dog.roundTrips.store(n, std::memory_order_relaxed);
        }
    });
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t)
        hosts.emplace_back(hostThread, std::ref(*d), std::ref(ci), std::cref(layout), t, iterations,
                           std::ref(counters), std::ref(dog));
    for (std::thread& t : hosts) t.join();
    hostsDone.store(true, std::memory_order_release);
    poller.join();
    const long concurrentTrips = dog.roundTrips.load();
    ASSERT_LT(concurrentTrips, kMaxRoundTrips) << "the polling loop never saw the hosts finish";

    // Phase 2: the final read list, the queued work drained, then one fault-free pass.
    d->ReCreatReadVarList(&defs);
    int drain = 0;
    while ((!d->writeList.isEmpty() || !d->onceReadList.isEmpty()) && drain < 100000) {
        fakeplc::pollOnce(*d, plc, fakeplc::ReplyMode::Good);
        ++drain;
    }
    ASSERT_TRUE(d->writeList.isEmpty() && d->onceReadList.isEmpty()) << "queued work did not drain";
    // Nothing but cyclic reads is left: one round of the rotation reads every block once.
    // (cycleFinished is no guide here: good replies to the drained writes count towards a pass.)
    for (int i = 0, blocks = d->cyclicReadList.size(); i < blocks; ++i) {
        const fakeplc::Poll p = fakeplc::pollOnce(*d, plc, fakeplc::ReplyMode::Good);
        ASSERT_TRUE(p.sent);
        ASSERT_EQ(p.resultCode, 1);
    }

    for (const PlcVarDef& v : defs) {
        const int station = v.station;
        QByteArray got;
        ASSERT_EQ(d->GetRegisterData(nullptr, v.area, &v.addressText, station, &got, v.count), 1);
        if (v.area == 3) {
            const int first = v.addressText.toInt() / 2;
            for (int k = 0; k < v.count; ++k) {
                const int word = uint8_t(got[2 * k]) | uint8_t(got[2 * k + 1]) << 8;
                ASSERT_EQ(word, plc.word(station, first + k))
                    << "station " << station << " word " << first + k;
            }
        } else {
            const QStringList parts = v.addressText.split(QLatin1Char('.'));
            const int first = parts[0].toInt() * 8 + parts[1].toInt();
            for (int i = 0; i < v.count; ++i) {
                ASSERT_EQ(int(got[i]), int(plc.bit(station, v.area, first + i)))
                    << "station " << station << " area " << v.area << " bit " << first + i;
            }
        }
    }
    EXPECT_GT(counters.sets.load(), 0);
    EXPECT_GT(concurrentTrips, 0);
    std::printf(
        "stress %s: %d host threads x %d iterations (%ld reads, %ld writes, %ld queued "
        "writes, %ld one-shot reads, %ld rebuilds, %ld small calls), %ld round trips during them "
        "with %ld "
        "faults, %d one-shot notifications\n",
        layout.multiStation ? "multi-station" : "single-station", kHostThreads, iterations,
        counters.gets.load(), counters.sets.load(), counters.writes.load(),
        counters.onceReads.load(), counters.rebuilds.load(), counters.smallCalls.load(),
        concurrentTrips, faults, g_notifications.load());
}

}  // namespace

TEST(Stress, SingleStationPollingWithConcurrentHostCalls) { runStress(Layout{false, {1}}); }

TEST(Stress, MultiStationPollingWithConcurrentHostCalls) { runStress(Layout{true, {1, 2, 5}}); }
