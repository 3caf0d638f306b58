// SPDX-License-Identifier: MIT
// Micro-benchmarks of the driver object, linked against tessal_core directly.
//
//   PollCycle          one ComCommunication + prepared good reply + DataCom, the host's hot loop
//   GetRegisterData    1000 words out of the image
//   SetRegisterData    1000 words into the image (writeMode 0) or onto writeList (writeMode 2)
//   ReCreatReadVarList rebuilding the cyclic list from 100 / 1000 / 10000 definitions
//   RebuildWholeMap    1024 definitions of the host's whole word map (words 0..25433) at
//                      maxBlockLength 1, single- and multi-station: time and heap peak of one call
//   StationLookup      element lookups with stationImage holding 1k / 10k / 100k elements
//
// Every benchmark reports heap allocations per iteration ("allocs") counted by alloc_counter.cpp;
// "news" is the part made through operator new. After the run the binary judges the targets (poll
// cycle time and allocations, multi : single-station ratios, heap per station-image element) and exits with 3 when one is
// missed.
#include "alloc_counter.h"
#include "driver/tessal_driver.h"
#include "protocol/checksums.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <malloc.h>
#include <unistd.h>

namespace {

constexpr int32_t kBitArea1 = 1;
constexpr int32_t kWordArea3 = 3;

// A driver object together with the settings record it points to (the record outlives it).
struct Rig {
    ComInfo info{};
    std::unique_ptr<NorvadTessal> driver;

    Rig(int32_t maxBlockLength, bool multiStation, int32_t writeMode = 2) {
        info.maxBlockLength = maxBlockLength;
        info.defaultStation = 1;
        info.retryLimit = 2;
        info.multiStation = multiStation ? 1 : 0;
        info.frameVariant = 0;
        info.linkId = 0;
        info.writeMode = writeMode;
        driver = std::make_unique<NorvadTessal>();
        driver->SetComInfo(&info);
    }
};

// Allocation counters over the timed loop of one benchmark run.
class AllocWindow {
public:
    AllocWindow() : all_(bench::heapAllocations()), news_(bench::newAllocations()) {}
    void report(benchmark::State& state) const {
        const double all = double(bench::heapAllocations() - all_);
        const double news = double(bench::newAllocations() - news_);
        state.counters["allocs"] = benchmark::Counter(all, benchmark::Counter::kAvgIterations);
        state.counters["news"] = benchmark::Counter(news, benchmark::Counter::kAvgIterations);
    }

private:
    uint64_t all_;
    uint64_t news_;
};

// The good RTU reply of a read: station, function, byte count, payload, CRC low byte first.
QByteArray readReply(int32_t station, int32_t function, int32_t payloadBytes) {
    QByteArray r;
    r.append(char(station));
    r.append(char(function));
    r.append(char(payloadBytes));
    for (int32_t i = 0; i < payloadBytes; ++i) r.append(char((i * 37 + 11) & 0xFF));
    const uint16_t crc = crc16(reinterpret_cast<const uint8_t*>(r.constData()), uint16_t(r.size()));
    r.append(char(crc & 0xFF));
    r.append(char(crc >> 8));
    return r;
}

PlcVar readEntry(int32_t area, int32_t address, int32_t count, int32_t station) {
    PlcVar v{};
    v.hostType = 0;
    v.hostId = -1;
    v.area = area;
    v.address = address;
    v.count = count;
    v.station = station;
    v.label = QStringLiteral("bench");
    v.addressText = QStringLiteral("0");
    return v;
}

// One poll cycle over a single cyclic block: (area 3, 125 words) or (area 1, 250 bytes = 2000
// coils). In multi-station mode the reply goes into stationImage page by page.
void BM_PollCycle(benchmark::State& state, int32_t area, int32_t count, bool multi) {
    Rig rig(count, multi);
    NorvadTessal& d = *rig.driver;
    const PlcVar entry = readEntry(area, 0, count, 1);
    d.AddListReadVar(&entry);
    const int32_t function = area == kWordArea3 ? 4 : 1;
    const int32_t payload = area == kWordArea3 ? 2 * count : count;
    const QByteArray reply = readReply(1, function, payload);
    const int32_t length = reply.size();

    // One checked cycle first: the prepared reply must be the one the request expects, and in
    // multi-station mode it allocates the station pages, so the timed loop sees the steady state.
    const PendingRequest* first = d.ComCommunication();
    if (!first || first->replyLength != length) {
        state.SkipWithError("request does not expect the prepared reply");
        return;
    }
    if (d.DataCom(&reply, length)->resultCode != 1) {
        state.SkipWithError("prepared reply not accepted");
        return;
    }

    int64_t failed = 0;
    AllocWindow window;
    for (auto _ : state) {
        PendingRequest* req = d.ComCommunication();
        benchmark::DoNotOptimize(req);
        PlcVar* res = d.DataCom(&reply, length);
        failed += res->resultCode != 1;
    }
    window.report(state);
    if (failed) state.SkipWithError("a cycle did not end with result 1");
    state.SetBytesProcessed(int64_t(state.iterations()) * payload);
}
BENCHMARK_CAPTURE(BM_PollCycle, InputRegisters125 / single, kWordArea3, 125, false);
BENCHMARK_CAPTURE(BM_PollCycle, InputRegisters125 / multi, kWordArea3, 125, true);
BENCHMARK_CAPTURE(BM_PollCycle, Coils2000 / single, kBitArea1, 250, false);
BENCHMARK_CAPTURE(BM_PollCycle, Coils2000 / multi, kBitArea1, 250, true);

constexpr int32_t kHostWords = 1000;

void BM_GetRegisterData(benchmark::State& state, bool multi) {
    Rig rig(16, multi);
    NorvadTessal& d = *rig.driver;
    const QString label = QStringLiteral("Tank.Level");
    const QString text = QStringLiteral("0");
    QByteArray values(2 * kHostWords, '\0');
    d.GetRegisterData(&label, kWordArea3, &text, 1, &values, kHostWords);  // a first read
    AllocWindow window;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            d.GetRegisterData(&label, kWordArea3, &text, 1, &values, kHostWords));
        benchmark::ClobberMemory();
    }
    window.report(state);
    state.SetItemsProcessed(int64_t(state.iterations()) * kHostWords);
}
BENCHMARK_CAPTURE(BM_GetRegisterData, words1000 / single, false);
BENCHMARK_CAPTURE(BM_GetRegisterData, words1000 / multi, true);

// writeMode 0 changes the image only; writeMode 2 cuts the words into writes of maxBlockLength
// (16) words and queues them. writeList is emptied outside the timed part of each iteration, so
// every call queues the same 63 fresh writes.
void BM_SetRegisterData(benchmark::State& state, bool multi, int32_t writeMode) {
    Rig rig(16, multi, writeMode);
    NorvadTessal& d = *rig.driver;
    const QString label = QStringLiteral("Recipe");
    const QString text = QStringLiteral("0");
    QByteArray values(2 * kHostWords, '\0');
    for (int i = 0; i < values.size(); ++i) values[i] = char(i * 13);
    d.SetRegisterData(&label, kWordArea3, &text, 1, &values, kHostWords, 0, 1);
    d.writeList.clear();
    AllocWindow window;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            d.SetRegisterData(&label, kWordArea3, &text, 1, &values, kHostWords, 0, 1));
        if (writeMode == 2) {
            state.PauseTiming();
            d.writeList.clear();
            state.ResumeTiming();
        }
    }
    window.report(state);
    state.SetItemsProcessed(int64_t(state.iterations()) * kHostWords);
}
BENCHMARK_CAPTURE(BM_SetRegisterData, words1000 / image / single, false, 0);
BENCHMARK_CAPTURE(BM_SetRegisterData, words1000 / image / multi, true, 0);
BENCHMARK_CAPTURE(BM_SetRegisterData, words1000 / queue / single, false, 2);
BENCHMARK_CAPTURE(BM_SetRegisterData, words1000 / queue / multi, true, 2);

// A project of n variables over all four areas (and four stations), in a scattered order: most
// variables sit close to a neighbour so that merging has work to do, some far apart.
QList<PlcVarDef> makeDefinitions(int n, bool multi) {
    std::mt19937 rng(12345);
    QList<PlcVarDef> defs;
    defs.reserve(n);
    const int span = std::max(64, n * 2);  // address range grows with the project
    for (int i = 0; i < n; ++i) {
        PlcVarDef def{};
        def.area = uint8_t(rng() % 4);
        def.station = uint8_t(multi ? 1 + rng() % 4 : 1);
        const int pos = int(rng() % span);
        if (def.area == kWordArea3) {
            def.addressText = QString::number(2 * pos);  // byte number of word pos
            def.count = 1 + int(rng() % 4);
        } else {
            def.addressText =
                QString::number(pos / 8) + QLatin1Char('.') + QString::number(pos % 8);
            def.count = 1 + int(rng() % 16);
        }
        def.label = QStringLiteral("V%1").arg(i);
        defs.append(def);
    }
    return defs;
}

void BM_ReCreatReadVarList(benchmark::State& state, bool multi) {
    const int n = int(state.range(0));
    Rig rig(32, multi);
    NorvadTessal& d = *rig.driver;
    const QList<PlcVarDef> defs = makeDefinitions(n, multi);
    d.ReCreatReadVarList(&defs);
    AllocWindow window;
    for (auto _ : state) benchmark::DoNotOptimize(d.ReCreatReadVarList(&defs));
    window.report(state);
    state.counters["blocks"] = double(d.cyclicReadList.size());
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK_CAPTURE(BM_ReCreatReadVarList, single, false)
    ->ArgName("vars")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReCreatReadVarList, multi, true)
    ->ArgName("vars")
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// The worst project for a rebuild that cuts before it merges: 1024 definitions that each cover the
// whole word map at maxBlockLength 1, 25434 blocks in all. A rebuild whose cost follows the
// definitions and the blocks does it in milliseconds; "peakMB" is the most heap the call held above
// what was held before it.
void BM_RebuildWholeMap(benchmark::State& state, bool multi) {
    constexpr int kDefinitions = 1024;
    constexpr int32_t kWords = 25434;
    Rig rig(1, multi);
    NorvadTessal& d = *rig.driver;
    QList<PlcVarDef> defs;
    for (int i = 0; i < kDefinitions; ++i) {
        PlcVarDef def{};
        def.area = uint8_t(kWordArea3);
        def.station = 1;
        def.addressText = QStringLiteral("0");
        def.label = QStringLiteral("Map%1").arg(i);
        def.count = kWords;
        defs.append(def);
    }
    double peak = 0;
    AllocWindow window;
    for (auto _ : state) {
        state.PauseTiming();
        d.cyclicReadList.clear();
        const int64_t before = bench::heapBytesInUse();
        bench::resetHeapPeak();
        state.ResumeTiming();
        benchmark::DoNotOptimize(d.ReCreatReadVarList(&defs));
        peak = std::max(peak, double(bench::heapPeakBytes() - before) / (1024.0 * 1024.0));
    }
    window.report(state);
    state.counters["blocks"] = double(d.cyclicReadList.size());
    state.counters["peakMB"] = peak;
    if (d.cyclicReadList.size() != kWords) state.SkipWithError("not one block per word");
}
BENCHMARK_CAPTURE(BM_RebuildWholeMap, single, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RebuildWholeMap, multi, true)->Unit(benchmark::kMillisecond);

// Distinct (station, area, address) elements, mixed as a real station map is: 16 stations, all
// four areas, bit-area bytes 8 bits apart, words one apart.
struct ElementKey {
    int32_t station, area, address;
};
ElementKey elementKey(int i) {
    const int32_t area = (i / 16) % 4;
    const int32_t slot = i / 64;
    return ElementKey{1 + i % 16, area, area == kWordArea3 ? slot : slot * 8};
}

// stationImage holding `elements` stored elements, and at least 100000 probe keys over all of
// them: picked at random (random), or as the image itself walks them (runs): 125 consecutive
// addresses of one station and area, as one reply of 125 words or 125 bytes is stored or one host
// read is served, each run starting at a random element.
struct FilledImage {
    static constexpr size_t kProbes = 100000;
    static constexpr int kRun = 125;
    Rig rig{16, true};
    std::vector<ElementKey> probes;
    FilledImage(int elements, bool runs) {
        StationImage& image = rig.driver->stationImage;
        std::vector<ElementKey> keys;
        keys.reserve(elements);
        for (int i = 0; i < elements; ++i) {
            const ElementKey k = elementKey(i);
            if (k.area == kWordArea3)
                image.setWord(k.station, k.address, uint16_t(i | 1));
            else
                image.storeBitByte(k.station, k.area, k.address, uint8_t(i | 1));
            keys.push_back(k);
        }
        std::mt19937 rng(99);
        probes.reserve(kProbes + kRun);
        if (!runs) {
            while (probes.size() < kProbes) probes.push_back(keys[rng() % unsigned(elements)]);
            return;
        }
        std::sort(keys.begin(), keys.end(), [](const ElementKey& a, const ElementKey& b) {
            return std::tie(a.station, a.area, a.address) < std::tie(b.station, b.area, b.address);
        });
        const int starts = std::max(1, elements - kRun);
        while (probes.size() < kProbes) {
            const int first = int(rng() % unsigned(starts));
            for (int j = 0; j < kRun && first + j < elements; ++j)
                probes.push_back(keys[first + j]);
        }
    }
};

// Lookups of stored elements, one at a time; nothing is created.
void BM_StationLookup(benchmark::State& state, bool runs) {
    FilledImage filled(int(state.range(0)), runs);
    const StationImage& image = filled.rig.driver->stationImage;
    const std::size_t pages = image.pageCount();
    size_t next = 0;
    int64_t missing = 0;
    AllocWindow window;
    for (auto _ : state) {
        const ElementKey& k = filled.probes[next];
        const uint32_t v = k.area == kWordArea3 ? image.word(k.station, k.address)
                                                : image.bitByte(k.station, k.area, k.address);
        missing += v == 0;
        benchmark::DoNotOptimize(v);
        if (++next == filled.probes.size()) next = 0;
    }
    window.report(state);
    if (missing || image.pageCount() != pages) state.SkipWithError("a stored element was lost");
}
BENCHMARK_CAPTURE(BM_StationLookup, random, false)
    ->ArgName("elements")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000);
BENCHMARK_CAPTURE(BM_StationLookup, runs, true)
    ->ArgName("elements")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000);

// ---- Multi-station image at plant scale -----------------------------------------------------
// 247 stations, each with 10000 words of area 3 and 8000 coils of area 1, read once through
// GetRegisterData (which is how a host first meets its stations) and then written through
// SetRegisterData (writeMode 0: the image alone). The heap the image grows by is measured with
// mallinfo2 around each phase and reported per element.
constexpr int kPlantStations = 247;
constexpr int32_t kPlantWords = 10000;
constexpr int32_t kPlantCoils = 8000;

size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

struct Plant {
    Rig rig{16, true, 0};
    double readBytesPerElement = 0;
    double writtenBytesPerElement = 0;
    Plant() {
        NorvadTessal& d = *rig.driver;
        const QString label, words = QStringLiteral("0"), coils = QStringLiteral("0.0");
        const double elements = double(kPlantStations) * (kPlantWords + kPlantCoils);
        QByteArray w(2 * kPlantWords, '\0'), c(kPlantCoils, '\0');
        const size_t before = heapInUse();
        for (int s = 1; s <= kPlantStations; ++s) {
            d.GetRegisterData(&label, kWordArea3, &words, s, &w, kPlantWords);
            d.GetRegisterData(&label, kBitArea1, &coils, s, &c, kPlantCoils);
        }
        const size_t afterRead = heapInUse();
        for (int i = 0; i < w.size(); ++i) w[i] = char(i * 7 + 1);
        for (int i = 0; i < c.size(); ++i) c[i] = char(i % 3 == 0);
        for (int s = 1; s <= kPlantStations; ++s) {
            d.SetRegisterData(&label, kWordArea3, &words, s, &w, kPlantWords, 0, 0);
            d.SetRegisterData(&label, kBitArea1, &coils, s, &c, kPlantCoils, 0, 0);
        }
        const size_t afterWrite = heapInUse();
        readBytesPerElement = double(afterRead > before ? afterRead - before : 0) / elements;
        writtenBytesPerElement = double(afterWrite > before ? afterWrite - before : 0) / elements;
    }
    static Plant& get() {
        static Plant plant;
        return plant;
    }
};

// The heap of the station image per element: after the first reads, and once every element holds
// a written value. Timed is nothing; the figures are counters.
void BM_StationImageHeap(benchmark::State& state) {
    Plant& plant = Plant::get();
    for (auto _ : state) benchmark::DoNotOptimize(&plant);
    state.counters["readB/elem"] = plant.readBytesPerElement;
    state.counters["writtenB/elem"] = plant.writtenBytesPerElement;
}
BENCHMARK(BM_StationImageHeap)->Iterations(1);

// A sweep over the plant: every call reads the 10000 words of the next station. The single-station
// row reads the same count of words out of the flat image.
void BM_WordSweep(benchmark::State& state, bool multi) {
    Rig single(16, false, 0);
    NorvadTessal& d = multi ? *Plant::get().rig.driver : *single.driver;
    const QString label, text = QStringLiteral("0");
    QByteArray values(2 * kPlantWords, '\0');
    int station = 1;
    AllocWindow window;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            d.GetRegisterData(&label, kWordArea3, &text, station, &values, kPlantWords));
        benchmark::ClobberMemory();
        if (++station > kPlantStations) station = 1;
    }
    window.report(state);
    state.SetItemsProcessed(int64_t(state.iterations()) * kPlantWords);
}
BENCHMARK_CAPTURE(BM_WordSweep, words10000 / single, false);
BENCHMARK_CAPTURE(BM_WordSweep, words10000 / multi, true);

// A poll cycle while cyclicReadList holds many blocks: the served block goes to the end of the
// list after each reply, which must not cost more as the list grows.
void BM_PollCycleLongList(benchmark::State& state) {
    const int blocks = int(state.range(0));
    Rig rig(1, false);
    NorvadTessal& d = *rig.driver;
    for (int i = 0; i < blocks; ++i) {
        const PlcVar entry = readEntry(kWordArea3, i, 1, 1);
        d.AddListReadVar(&entry);
    }
    const QByteArray reply = readReply(1, 4, 2);
    int64_t failed = 0;
    AllocWindow window;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.ComCommunication());
        failed += d.DataCom(&reply, reply.size())->resultCode != 1;
    }
    window.report(state);
    if (failed) state.SkipWithError("a cycle did not end with result 1");
}
BENCHMARK(BM_PollCycleLongList)->ArgName("blocks")->Arg(100)->Arg(44000)->Arg(108000);

// One SetRegisterData call in writeMode 2 that queues `count` writes (one per bit, or one per word
// at maxBlockLength 1); writeList is emptied outside the timed part. Reported per element, so a
// cost that grows with the list's length shows as a larger figure at the larger count.
void BM_QueuedWriteCall(benchmark::State& state, int32_t area) {
    const int32_t count = int32_t(state.range(0));
    Rig rig(1, false, 2);
    NorvadTessal& d = *rig.driver;
    const QString label, text = area == kWordArea3 ? QStringLiteral("0") : QStringLiteral("0.0");
    QByteArray values(area == kWordArea3 ? 2 * count : count, '\1');
    AllocWindow window;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.SetRegisterData(&label, area, &text, 1, &values, count, 0, 1));
        state.PauseTiming();
        d.writeList.clear();
        state.ResumeTiming();
    }
    window.report(state);
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
BENCHMARK_CAPTURE(BM_QueuedWriteCall, bits, kBitArea1)
    ->ArgName("count")
    ->Arg(64)
    ->Arg(65536)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_QueuedWriteCall, words, kWordArea3)
    ->ArgName("count")
    ->Arg(64)
    ->Arg(65536)
    ->Unit(benchmark::kMicrosecond);

// Console output as usual; the runs that have targets are kept and judged after the run.
class TargetReporter : public benchmark::ConsoleReporter {
public:
    explicit TargetReporter(OutputOptions options) : ConsoleReporter(options) {}
    struct Figure {
        double ns = 0;
        double allocs = 0;
        std::map<std::string, double> counters;
    };
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            Figure f;
            f.ns = run.GetAdjustedCPUTime() * nsPerUnit(run.time_unit);
            const auto a = run.counters.find("allocs");
            if (a != run.counters.end()) f.allocs = a->second.value;
            for (const auto& c : run.counters) f.counters[c.first] = c.second.value;
            figures[run.benchmark_name()] = f;
        }
    }
    const Figure* find(const std::string& name) const {
        const auto it = figures.find(name);
        return it == figures.end() ? nullptr : &it->second;
    }

private:
    static double nsPerUnit(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1;
        }
    }
    std::map<std::string, Figure> figures;
};

// The targets: a single-station poll cycle well under 2 us with no allocation beyond the request
// record (its list node and its frame bytes: 2), the ratios below, and at most 4 bytes of heap per
// element of the station image. Returns whether all that were measured are met.
bool judgeTargets(const TargetReporter& r) {
    bool met = true;
    std::printf("\ntargets:\n");
    for (const char* name :
         {"BM_PollCycle/InputRegisters125/single", "BM_PollCycle/Coils2000/single"}) {
        const TargetReporter::Figure* f = r.find(name);
        if (!f) continue;
        const bool fast = f->ns < 2000;
        const bool lean = f->allocs <= 2.0 + 1e-9;
        met = met && fast && lean;
        std::printf("  %-40s %7.0f ns per cycle (< 2000: %s), %.2f allocations (<= 2: %s)\n", name,
                    f->ns, fast ? "met" : "MISSED", f->allocs, lean ? "met" : "MISSED");
    }
    // Ratios of two runs: multi-station against single-station, a long list against a short one.
    // `scale` divides the ratio where the two runs do different amounts of work (whole calls of
    // 65536 and 64 queued elements are compared per element).
    struct Ratio {
        const char* what;
        std::string slow, fast;
        double limit;
        double scale;
    };
    const Ratio ratios[] = {
        {"poll cycle 125 registers, multi : single", "BM_PollCycle/InputRegisters125/multi",
         "BM_PollCycle/InputRegisters125/single", 1.5, 1},
        {"poll cycle 2000 coils, multi : single", "BM_PollCycle/Coils2000/multi",
         "BM_PollCycle/Coils2000/single", 1.5, 1},
        {"word read (10000 words), multi : single", "BM_WordSweep/words10000/multi",
         "BM_WordSweep/words10000/single", 2.5, 1},
        {"poll cycle, 108000 : 100 blocks", "BM_PollCycleLongList/blocks:108000",
         "BM_PollCycleLongList/blocks:100", 2.0, 1},
        {"queued bit write per element, 65536 : 64", "BM_QueuedWriteCall/bits/count:65536",
         "BM_QueuedWriteCall/bits/count:64", 2.0, 1024},
        {"queued word write per element, 65536 : 64", "BM_QueuedWriteCall/words/count:65536",
         "BM_QueuedWriteCall/words/count:64", 2.0, 1024},
    };
    for (const Ratio& q : ratios) {
        const TargetReporter::Figure* slow = r.find(q.slow);
        const TargetReporter::Figure* fast = r.find(q.fast);
        if (!slow || !fast || fast->ns <= 0) continue;
        const double ratio = slow->ns / fast->ns / q.scale;
        const double limit = q.limit;
        const bool ok = ratio <= limit;
        met = met && ok;
        std::printf("  %-48s %6.2f (%.1f ns : %.1f ns) (<= %.2f: %s)\n", q.what, ratio, slow->ns,
                    fast->ns, limit, ok ? "met" : "MISSED");
    }
    // The whole-map rebuild: within 100 ms and 64 MB of heap at its peak.
    for (const char* name : {"BM_RebuildWholeMap/single", "BM_RebuildWholeMap/multi"}) {
        const TargetReporter::Figure* f = r.find(name);
        if (!f) continue;
        const auto it = f->counters.find("peakMB");
        const double mb = it == f->counters.end() ? 0 : it->second;
        const bool fast = f->ns < 100e6;
        const bool small = mb <= 64;
        met = met && fast && small;
        std::printf("  %-40s %7.1f ms per call (< 100: %s), %.1f MB heap peak (<= 64: %s)\n", name,
                    f->ns / 1e6, fast ? "met" : "MISSED", mb, small ? "met" : "MISSED");
    }
    if (const TargetReporter::Figure* heap = r.find("BM_StationImageHeap/iterations:1")) {
        for (const char* phase : {"readB/elem", "writtenB/elem"}) {
            const auto it = heap->counters.find(phase);
            if (it == heap->counters.end()) continue;
            const bool ok = it->second <= 4.0;
            met = met && ok;
            std::printf("  station image heap, %-27s %6.2f bytes per element (<= 4: %s)\n", phase,
                        it->second, ok ? "met" : "MISSED");
        }
    }
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!bench::countsMalloc())
        std::printf("note: only operator new is counted on this C library\n");
    // Colours only on a terminal; counters as table columns.
    const int color = isatty(fileno(stdout)) ? benchmark::ConsoleReporter::OO_Color : 0;
    TargetReporter reporter(
        benchmark::ConsoleReporter::OutputOptions(benchmark::ConsoleReporter::OO_Tabular | color));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const bool met = judgeTargets(reporter);
    std::fflush(stdout);
    return met ? 0 : 3;
}
