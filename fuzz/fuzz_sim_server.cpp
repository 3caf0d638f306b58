// SPDX-License-Identifier: MIT
// Fuzz target: the simulator's serve path after framing. A line that replays the input (chunks of
// raw bytes, well-formed requests for served and other stations, broadcasts, record frames, a
// master that goes away) feeds one Server with the input's fault settings; its answers are
// collected. Properties, besides ASan/UBSan:
//   - every request for a served station is dropped or answered, once; without echo every bytes
//     sent are one answer, and an answer fails its CRC exactly when a fault corrupted it;
//   - an answer is an RTU frame of at most 256 bytes for the request's station;
//   - the mirrors hold: a holding register that holds a value shows it in the input register it
//     mirrors, a coil from 321 on in the discrete input 10000 above it, and the area-0 inputs
//     10001..10320 keep their initial values.
#include "address_map.h"
#include "framing.h"
#include "fuzz_check.h"
#include "line.h"
#include "server.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

const std::vector<int> kStations = {1, 2};

// Replays chunks; ends the serving loop once they are all delivered.
class ReplayLine : public plcsim::Line {
public:
    struct Chunk {
        Bytes bytes;
        bool masterGone = false;
    };
    std::vector<Chunk> chunks;
    std::vector<Bytes> sent;
    volatile std::sig_atomic_t stop = 0;

    std::size_t receive(uint8_t* buffer, std::size_t capacity, int, bool* masterChanged) override {
        while (next_ < chunks.size()) {
            Chunk& c = chunks[next_];
            if (c.masterGone) {
                c.masterGone = false;
                *masterChanged = true;
            }
            const std::size_t n = std::min(capacity, c.bytes.size() - offset_);
            std::copy(c.bytes.begin() + std::ptrdiff_t(offset_),
                      c.bytes.begin() + std::ptrdiff_t(offset_ + n), buffer);
            offset_ += n;
            if (offset_ == c.bytes.size()) {
                ++next_;
                offset_ = 0;
            }
            if (n > 0 || *masterChanged) return n;
        }
        stop = 1;
        return 0;
    }
    void send(const uint8_t* bytes, std::size_t count) override {
        sent.emplace_back(bytes, bytes + count);
    }

private:
    std::size_t next_ = 0, offset_ = 0;
};

// An address near the places the mirrors care about.
uint16_t address(FuzzedDataProvider& in) {
    static const uint16_t kBases[] = {0,     1,     319,   320,   321,   10000, 10001,
                                      10320, 10321, 30100, 30101, 40100, 40101, 65535};
    const uint16_t base = kBases[in.ConsumeIntegralInRange<std::size_t>(0, 13)];
    return in.ConsumeBool() ? base : uint16_t(base + in.ConsumeIntegralInRange<int>(-3, 40));
}

Bytes request(FuzzedDataProvider& in) {
    static const uint8_t kFunctions[] = {1, 2, 3, 4, 5, 6, 15, 16, 7, 8, 17, 23, 43};
    Bytes f;
    const uint8_t roll = in.ConsumeIntegral<uint8_t>();
    f.push_back(roll < 160 ? 1 : roll < 200 ? 2 : roll < 230 ? 0 : in.ConsumeIntegral<uint8_t>());
    const uint8_t fc = kFunctions[in.ConsumeIntegralInRange<std::size_t>(0, 12)];
    f.push_back(fc);
    const uint16_t a = address(in);
    f.push_back(uint8_t(a >> 8));
    f.push_back(uint8_t(a));
    if (fc == 15 || fc == 16) {
        const int q = in.ConsumeIntegralInRange<int>(0, fc == 15 ? 2000 : 125);
        f.push_back(uint8_t(q >> 8));
        f.push_back(uint8_t(q));
        const int bytes = fc == 15 ? (q + 7) / 8 : 2 * q;
        f.push_back(uint8_t(in.ConsumeIntegralInRange<int>(0, 15) == 0 ? bytes + 1 : bytes));
        for (int i = 0; i < bytes && f.size() < 254; ++i)
            f.push_back(in.ConsumeIntegral<uint8_t>());
    } else if (fc == 5) {
        const uint16_t v = in.ConsumeBool() ? 0xFF00 : in.ConsumeBool() ? 0 : 0x1234;
        f.push_back(uint8_t(v >> 8));
        f.push_back(uint8_t(v));
    } else if (fc <= 6) {
        const uint16_t v = fc == 6 ? in.ConsumeIntegral<uint16_t>()
                                   : uint16_t(in.ConsumeIntegralInRange<int>(0, 2001));
        f.push_back(uint8_t(v >> 8));
        f.push_back(uint8_t(v));
    } else {
        const std::string body = in.ConsumeRandomLengthString(20);
        f.insert(f.end(), body.begin(), body.end());
    }
    plcsim::appendCrc(f);
    return f;
}

Bytes piece(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: {
        const std::string raw = in.ConsumeRandomLengthString(40);
        return Bytes(raw.begin(), raw.end());
    }
    case 1: {  // a record frame with a right sum
        Bytes f(21, 0);
        for (std::size_t i = 1; i < f.size(); ++i)
            f[i] = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint8_t>();
        f[2] = uint8_t(in.ConsumeIntegralInRange<int>(0, 2));
        f[4] = uint8_t(in.ConsumeIntegralInRange<int>(0, 3));
        f[6] = uint8_t(in.ConsumeIntegralInRange<int>(0, 4));
        const std::string value = in.ConsumeRandomLengthString(40);
        f.insert(f.end(), value.begin(), value.end());
        f[0] = uint8_t(f.size() + 1);
        unsigned sum = 0;
        for (uint8_t b : f) sum += b;
        f.push_back(uint8_t(sum));
        return f;
    }
    default: {
        Bytes f = request(in);
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
            f[in.ConsumeIntegralInRange<std::size_t>(0, f.size() - 1)] ^= 0x10;
        return f;
    }
    }
}

// The mirror rules over the whole tables. Left out of the coverage feedback: the loops would
// only cost time.
__attribute__((no_sanitize("coverage"))) bool mirrorsHold(const plcsim::AddressMap& map,
                                                          int station) {
    const modbus_mapping_t* m = map.mapping(station);
    for (int h = 0; h < plcsim::kTableSize; ++h) {
        if (m->tab_registers[h] != 0 &&
            m->tab_input_registers[uint16_t(h - 10000)] != m->tab_registers[h])
            return false;
        if (m->tab_bits[h] != 0 && (h < 1 || h >= 321) &&
            m->tab_input_bits[uint16_t(h + 10000)] != m->tab_bits[h])
            return false;
    }
    for (uint16_t a = 10001; a <= 10320; ++a)
        if (m->tab_input_bits[a] != plcsim::initialDiscreteInput(station, a)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    plcsim::ServerOptions options;
    options.quiet = true;
    options.echo = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    options.faults.dropEvery = in.ConsumeIntegralInRange<int>(0, 4);
    options.faults.corruptEvery = in.ConsumeIntegralInRange<int>(0, 4);
    options.faults.exceptionEvery = in.ConsumeIntegralInRange<int>(0, 4);
    // Either every look comes after a pause, or none does: the loop runs on the real clock.
    options.frameGapMs = in.ConsumeBool() ? 0 : 1000000;

    ReplayLine line;
    const int chunks = in.ConsumeIntegralInRange<int>(1, 24);
    for (int i = 0; i < chunks && in.remaining_bytes() > 0; ++i) {
        ReplayLine::Chunk c;
        for (int k = in.ConsumeIntegralInRange<int>(1, 4); k > 0; --k) {
            const Bytes p = piece(in);
            c.bytes.insert(c.bytes.end(), p.begin(), p.end());
        }
        c.masterGone = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        line.chunks.push_back(c);
    }

    // One map for the whole run, as the simulator keeps one for all its masters (making the tables
    // costs more than serving an input); the mirror properties hold for whatever it holds.
    static plcsim::AddressMap map(kStations);
    plcsim::Server server(line, map, options);
    std::string error;
    FUZZ_CHECK(server.init(&error));
    server.run(std::chrono::steady_clock::now() + std::chrono::seconds(5), &line.stop);
    FUZZ_CHECK(line.stop == 1);  // everything was delivered within the time

    const plcsim::ServerStats& s = server.stats();
    FUZZ_CHECK(s.answered + s.dropped == s.requests);
    if (!options.echo) {
        FUZZ_CHECK(line.sent.size() == s.answered);
        uint64_t badCrc = 0;
        for (const Bytes& answer : line.sent) {
            FUZZ_CHECK(answer.size() >= 5 && answer.size() <= plcsim::kMaxFrameLength);
            FUZZ_CHECK(map.serves(answer[0]));
            if (!plcsim::crcMatches(answer.data(), answer.size())) ++badCrc;
            if (answer[1] & 0x80) FUZZ_CHECK(answer.size() == 5);
        }
        FUZZ_CHECK(badCrc == s.corrupted);
    } else {
        FUZZ_CHECK(line.sent.size() == s.answered + s.requests);
    }

    for (int station : kStations) FUZZ_CHECK(mirrorsHold(map, station));
    return 0;
}
