// SPDX-License-Identifier: MIT
// Micro-benchmarks of the simulator's frame splitting: how many bytes per second it cuts into
// requests, on back-to-back requests, on long writes arriving in small pieces, and on noise that
// never forms a frame (the worst case: every byte is looked at as the start of a request).
#include "framing.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes repeated(const Bytes& frame, std::size_t total) {
    Bytes out;
    while (out.size() + frame.size() <= total) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

void split(benchmark::State& state, const Bytes& stream, std::size_t piece) {
    plcsim::FrameSplitter splitter;
    plcsim::Frame frame;
    std::size_t frames = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            splitter.feed(stream.data() + at, std::min(piece, stream.size() - at));
            while (splitter.next(false, &frame)) ++frames;
        }
    }
    benchmark::DoNotOptimize(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void BM_SplitReadRequests(benchmark::State& state) {
    Bytes read{1, 4, 0x75, 0x95, 0, 10};
    plcsim::appendCrc(read);
    split(state, repeated(read, 64 * 1024), 512);
}

void BM_SplitLongWritesInPieces(benchmark::State& state) {
    Bytes write{1, 16, 0x9C, 0xA5, 0, 123, 246};
    for (int i = 0; i < 246; ++i) write.push_back(uint8_t(i * 7));
    plcsim::appendCrc(write);
    split(state, repeated(write, 64 * 1024), std::size_t(state.range(0)));
}

void BM_SplitNoise(benchmark::State& state) {
    std::mt19937 random(7);
    Bytes noise(64 * 1024);
    for (uint8_t& b : noise) b = uint8_t(random());
    split(state, noise, 512);
}

}  // namespace

BENCHMARK(BM_SplitReadRequests);
BENCHMARK(BM_SplitLongWritesInPieces)->Arg(16)->Arg(512);
BENCHMARK(BM_SplitNoise);
BENCHMARK_MAIN();
