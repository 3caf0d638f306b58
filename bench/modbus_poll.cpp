// SPDX-License-Identifier: MIT
// A plain libmodbus RTU master that polls the same blocks as the driver, for the side-by-side
// comparison with tessal-host.
//
// The blocks are the driver's own (ReCreatReadVarList of the project file); each is read with
// modbus_read_input_bits (areas 0 and 2), modbus_read_bits (area 1) or
// modbus_read_input_registers (area 3) at the driver's Modbus data addresses. With --check the
// values read in the first pass are compared with the simulator's initial values (input register
// at offset o of station s = (s * 1000 + o) mod 65536; discrete input = 1 when (o * 7 + s) mod 3
// == 0; coils 0), and the first differences are printed on stderr.
//
// Usage: tessal-modbus-poll --project FILE --port DEVICE [--passes N] [--baud B]
//                           [--timeout-ms T] [--check]
// Prints one line: libmodbus: blocks B, passes N, transactions T, good G, failures F,
//                  seconds S, transactions/s X, value mismatches M
#include "driver_blocks.h"

#include <modbus/modbus.h>

#include <QString>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The simulator's discrete inputs form one table: data addresses 10001..10320 at offsets 0..319
// from 10001, every other address at its offset from 10321 (so area 0 from bit 320 on reads
// the same inputs as area 2).
int expectedBit(int area, int station, int bit) {
    if (area == 1) return 0;
    const int dataAddress = bench::readStartAddress(area, bit);
    const int offset = dataAddress >= 10001 && dataAddress <= 10320
                           ? dataAddress - 10001
                           : (dataAddress - 10321) & 0xFFFF;
    return (offset * 7 + station) % 3 == 0 ? 1 : 0;
}

void reportMismatch(long* mismatches, const PlcVar& b, int station, int k, int got, int want) {
    if (++*mismatches <= 5)
        std::fprintf(stderr, "station %d area %d element %d: read %d, expected %d\n", station,
                     b.area, b.address + k, got, want);
}

}  // namespace

int main(int argc, char** argv) {
    int baud = 19200;
    bool check = false;
    bench::PollArgs args;
    const auto extra = [&](char** v, int i, int argc) {
        if (!std::strcmp(v[i], "--check")) {
            check = true;
            return 1;
        }
        if (std::strcmp(v[i], "--baud") != 0 || i + 1 >= argc) return 0;
        baud = std::atoi(v[i + 1]);
        return 2;
    };
    if (!bench::parsePollArgs(argc, argv, "[--baud B] [--check]", extra, &args)) return 2;
    const bench::Project& project = args.project;
    const QString& projectPath = args.projectPath;
    const char* port = args.port;
    const int passes = args.passes;
    const int timeoutMs = args.timeoutMs;
    const QList<PlcVar> blocks = bench::driverBlocks(project);
    if (blocks.isEmpty()) {
        std::fprintf(stderr, "%s: no blocks to poll\n", qPrintable(projectPath));
        return 2;
    }

    modbus_t* ctx = modbus_new_rtu(port, baud, 'N', 8, 1);
    if (!ctx || modbus_connect(ctx) == -1) {
        std::fprintf(stderr, "cannot open %s: %s\n", port, modbus_strerror(errno));
        if (ctx) modbus_free(ctx);
        return 1;
    }
    modbus_set_response_timeout(ctx, timeoutMs / 1000, (timeoutMs % 1000) * 1000);

    std::vector<uint8_t> bits(2000);
    std::vector<uint16_t> regs(125);
    long transactions = 0, good = 0, failures = 0, mismatches = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass) {
        for (const PlcVar& b : blocks) {
            const int station = project.multiStation ? b.station : project.defaultStation;
            modbus_set_slave(ctx, station);
            const int address = bench::readStartAddress(b.area, b.address);
            ++transactions;
            int rc;
            if (b.area == 3) {
                rc = modbus_read_input_registers(ctx, address, b.count, regs.data());
            } else if (b.area == 1) {
                rc = modbus_read_bits(ctx, address, b.count * 8, bits.data());
            } else {
                rc = modbus_read_input_bits(ctx, address, b.count * 8, bits.data());
            }
            if (rc == -1) {
                ++failures;
                continue;
            }
            ++good;
            if (!check || pass != 0) continue;
            if (b.area == 3) {
                for (int k = 0; k < b.count; ++k) {
                    const int want = uint16_t(station * 1000 + b.address + k);
                    if (regs[k] != want) reportMismatch(&mismatches, b, station, k, regs[k], want);
                }
            } else {
                for (int k = 0; k < b.count * 8; ++k) {
                    const int want = expectedBit(b.area, station, b.address + k);
                    if (bits[k] != want) reportMismatch(&mismatches, b, station, k, bits[k], want);
                }
            }
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    modbus_close(ctx);
    modbus_free(ctx);

    std::printf(
        "libmodbus: blocks %d, passes %d, transactions %ld, good %ld, failures %ld, "
        "seconds %.3f, transactions/s %.1f, value mismatches %ld\n",
        blocks.size(), passes, transactions, good, failures, seconds,
        seconds > 0 ? good / seconds : 0.0, check ? mismatches : 0L);
    return good > 0 ? 0 : 1;
}
