// SPDX-License-Identifier: MIT
// Fuzz target: the simulator's frame splitting and the checks a request passes before libmodbus
// sees it. The input is a stream of pieces (raw bytes, Modbus requests with a right CRC, record
// frames with a right sum, each possibly cut short or spoiled) fed in chunks, with pauses of the
// line in between. Properties:
//   - every byte fed is taken in a frame, discarded or still buffered; a pause leaves nothing;
//   - the buffer never holds more than the longest frame after a look;
//   - a Modbus frame taken is 4..256 bytes with a right CRC, a record frame one with a right sum;
//   - a request the simulator lets through to libmodbus is of a served function and exactly as long
//     as its fields say (computed here from the standard's request forms), and libmodbus serves it
//     without reading past its end (it is placed right before an inaccessible page);
//   - a record frame's equivalent request passes that check too, unless it is answered as unsupported.
#include "framing.h"
#include "fuzz_check.h"
#include "record_frames.h"
#include "requests.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <modbus/modbus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// The length a served request must have, from its fields alone; 0 when its fields are out of range.
std::size_t servedLength(const Bytes& f) {
    const unsigned fc = f[1];
    if (fc >= 1 && fc <= 6) return 8;
    if ((fc != 15 && fc != 16) || f.size() < 7) return 0;
    const unsigned q = unsigned(f[4]) << 8 | f[5];
    if (fc == 15) return q >= 1 && q <= 1968 && f[6] == (q + 7) / 8 ? 9 + f[6] : 0;
    return q >= 1 && q <= 123 && f[6] == 2 * q ? 9 + f[6] : 0;
}

// libmodbus as the simulator runs it, on a request that ends right before an inaccessible page.
struct GuardedServer {
    GuardedServer() {
        page = std::size_t(sysconf(_SC_PAGESIZE));
        region = static_cast<uint8_t*>(
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        FUZZ_CHECK(region != MAP_FAILED && mprotect(region + page, page, PROT_NONE) == 0);
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
        ctx = modbus_new_rtu("plcsim", 19200, 'N', 8, 1);
        modbus_set_socket(ctx, fds[0]);
        modbus_set_response_timeout(ctx, 0,
                                    1);  // libmodbus sleeps that long before some exceptions
        mapping = modbus_mapping_new(65536, 65536, 65536, 65536);
        FUZZ_CHECK(ctx && mapping);
    }
    void serve(const Bytes& request) {
        uint8_t* at = region + page - request.size();
        std::memcpy(at, request.data(), request.size());
        modbus_reply(ctx, at, int(request.size()), mapping);
        uint8_t answer[512];
        while (recv(fds[1], answer, sizeof answer, MSG_DONTWAIT) > 0) {}
    }
    std::size_t page = 0;
    uint8_t* region = nullptr;
    int fds[2] = {-1, -1};
    modbus_t* ctx = nullptr;
    modbus_mapping_t* mapping = nullptr;
};

void checkLetThrough(const Bytes& f) {
    if (plcsim::refusal(f.data(), f.size()) != 0) return;
    FUZZ_CHECK(f.size() >= 4);
    FUZZ_CHECK(plcsim::isServedWrite(f[1]) || (f[1] >= 1 && f[1] <= 4));
    FUZZ_CHECK(servedLength(f) == f.size());
    static GuardedServer server;
    server.serve(f);
}

Bytes piece(FuzzedDataProvider& in) {
    static const uint8_t kFunctions[] = {1,  2,  3,  4,  5,  6,  7,  8,  11,   12,  15,
                                         16, 17, 20, 21, 22, 23, 24, 43, 0x65, 0x83};
    Bytes f;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {  // raw bytes
        const std::string raw = in.ConsumeRandomLengthString(300);
        return Bytes(raw.begin(), raw.end());
    }
    case 1:
    case 2: {  // a Modbus request with a right CRC
        f.push_back(in.ConsumeBool() ? 1 : in.ConsumeIntegral<uint8_t>());
        f.push_back(
            in.ConsumeBool()
                ? kFunctions[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kFunctions - 1)]
                : in.ConsumeIntegral<uint8_t>());
        const std::string body = in.ConsumeRandomLengthString(260);
        f.insert(f.end(), body.begin(), body.end());
        if ((f[1] == 15 || f[1] == 16) && f.size() >= 7 && in.ConsumeBool())
            f[6] = uint8_t(f.size() - 7);  // a byte count that fits the bytes
        plcsim::appendCrc(f);
        break;
    }
    default: {  // a record frame with a right sum
        f.resize(plcsim::kRecordHeaderLength);
        for (std::size_t i = 1; i < f.size(); ++i)
            f[i] = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint8_t>();
        f[2] = uint8_t(in.ConsumeIntegralInRange<int>(0, 2));
        f[6] = uint8_t(in.ConsumeIntegralInRange<int>(0, 4));
        const std::string value = in.ConsumeRandomLengthString(240);
        f.insert(f.end(), value.begin(), value.end());
        f.resize(std::min<std::size_t>(f.size(), 254));
        f[0] = uint8_t(f.size() + 1);
        unsigned sum = 0;
        for (uint8_t b : f) sum += b;
        f.push_back(uint8_t(sum));
        break;
    }
    }
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0 && !f.empty())
        f.resize(in.ConsumeIntegralInRange<std::size_t>(0, f.size() - 1));  // cut short
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0 && !f.empty())
        f[in.ConsumeIntegralInRange<std::size_t>(0, f.size() - 1)] ^=
            uint8_t(1u << in.ConsumeIntegralInRange<int>(0, 7));
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    plcsim::FrameSplitter splitter;
    std::size_t fed = 0, taken = 0;
    while (in.remaining_bytes() > 0) {
        const Bytes bytes = piece(in);
        // fed in chunks, as reads from the line deliver them
        std::size_t at = 0;
        while (at < bytes.size() || at == 0) {
            const std::size_t chunk =
                std::min(bytes.size() - at, in.ConsumeIntegralInRange<std::size_t>(1, 512));
            splitter.feed(bytes.data() + at, chunk);
            fed += chunk;
            at += chunk;
            const bool silent = in.ConsumeIntegralInRange<int>(0, 3) == 0;
            plcsim::Frame frame;
            while (splitter.next(silent, &frame)) {
                taken += frame.bytes.size();
                if (frame.kind == plcsim::FrameKind::Modbus) {
                    FUZZ_CHECK(frame.bytes.size() >= 4 &&
                               frame.bytes.size() <= plcsim::kMaxFrameLength);
                    FUZZ_CHECK(plcsim::crcMatches(frame.bytes.data(), frame.bytes.size()));
                    checkLetThrough(frame.bytes);
                } else {
                    FUZZ_CHECK(plcsim::isRecordFrame(frame.bytes));
                    bool unsupported = false;
                    const Bytes req = plcsim::toModbusRequest(plcsim::parseRecordFrame(frame.bytes),
                                                              &unsupported);
                    if (!unsupported) {
                        FUZZ_CHECK(plcsim::crcMatches(req.data(), req.size()));
                        FUZZ_CHECK(plcsim::refusal(req.data(), req.size()) == 0);
                        checkLetThrough(req);
                    }
                }
            }
            FUZZ_CHECK(splitter.buffered() <= plcsim::kMaxFrameLength);
            if (silent) FUZZ_CHECK(splitter.empty());
            FUZZ_CHECK(taken + splitter.discarded() + splitter.buffered() == fed);
            if (bytes.empty()) break;
        }
    }
    return 0;
}
