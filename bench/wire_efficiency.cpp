// SPDX-License-Identifier: MIT
// Wire efficiency of a polling pass: the driver's merged block reads against one request per
// variable (what a plain polling tool sends), for a realistic two-station project.
//
// Requests and bytes come from the driver itself: its rebuilt cyclicReadList, each block built
// into its RTU request (frameLength, replyLength). Line time per transaction is
//   (request bytes + reply bytes) x 11 bits / baud + 2 x inter-frame silence,
// the silence being 3.5 characters (fixed 1.75 ms above 19200 baud): one before the PLC may answer,
// one before the next request. The PLC's own reaction time is not included.
//
// Usage: tessal-wire-efficiency [--write-project FILE] [--project-block M] [--list-blocks]
//                               [--ceiling-baud B]
//   --write-project FILE  also write the two-station project (maxBlockLength M, default 32) in the
//                         project-file form of tessal-host, for the side-by-side run
//   --list-blocks         print the driver's blocks of that project (station, area, address, count)
//   --ceiling-baud B      print the line-time ceiling of that project's polling at B baud with
//                         10-bit characters (8N1, as the side-by-side run sets the line): the most
//                         transactions per second a real line can carry, one line
//                         "ceiling: ... transactions/s X"
#include "driver/tessal_driver.h"
#include "driver_blocks.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int kBitsPerChar = 11;  // start, 8 data, parity or second stop, stop
constexpr int kRtuReadRequest = 8;

struct Pass {
    int requests = 0;
    long requestBytes = 0;
    long replyBytes = 0;
    long bytes() const { return requestBytes + replyBytes; }
};

double silenceMs(int baud, int bitsPerChar = kBitsPerChar) {
    return baud > 19200 ? 1.75 : 3.5 * bitsPerChar * 1000.0 / baud;
}

double lineTimeMs(const Pass& p, int baud, int bitsPerChar = kBitsPerChar) {
    return p.bytes() * bitsPerChar * 1000.0 / baud +
           2.0 * p.requests * silenceMs(baud, bitsPerChar);
}

// One pass over the driver's blocks, with the frames the driver builds for them.
Pass mergedPass(const bench::Project& project, int* failures) {
    ComInfo info = bench::settingsOf(project);
    auto driver = std::make_unique<NorvadTessal>();
    driver->SetComInfo(&info);
    const QList<PlcVarDef> defs = bench::definitions(project);
    driver->ReCreatReadVarList(&defs);
    Pass pass;
    for (const PlcVar& block : driver->cyclicReadList) {
        driver->buildReadRequest(block);
        if (driver->requestQueue.isEmpty()) {
            ++*failures;
            continue;
        }
        const PendingRequest& req = driver->requestQueue.last();
        ++pass.requests;
        pass.requestBytes += req.frameLength;
        pass.replyBytes += req.replyLength;
        driver->requestQueue.clear();
    }
    return pass;
}

// One Modbus read per variable at its exact address: 8-byte request; the reply is station,
// function, byte count, data, CRC (bits packed 8 to a byte, words 2 bytes each).
Pass perVariablePass(const bench::Project& project) {
    Pass pass;
    for (const bench::ProjectVar& v : project.vars) {
        ++pass.requests;
        pass.requestBytes += kRtuReadRequest;
        pass.replyBytes += 5 + (v.area == 3 ? 2 * v.count : (v.count + 7) / 8);
    }
    return pass;
}

void printHeader() {
    std::printf("%-28s %8s %10s %10s %10s %11s %11s %11s\n", "", "requests", "req bytes",
                "rep bytes", "bytes", "ms @9600", "ms @19200", "ms @115200");
}

void printRow(const char* name, const Pass& p) {
    std::printf("%-28s %8d %10ld %10ld %10ld %11.1f %11.1f %11.1f\n", name, p.requests,
                p.requestBytes, p.replyBytes, p.bytes(), lineTimeMs(p, 9600), lineTimeMs(p, 19200),
                lineTimeMs(p, 115200));
}

}  // namespace

int main(int argc, char** argv) {
    QString projectOut;
    int projectBlock = 32;
    bool listBlocks = false;
    int ceilingBaud = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--write-project") && i + 1 < argc) {
            projectOut = QString::fromLocal8Bit(argv[++i]);
        } else if (!std::strcmp(argv[i], "--project-block") && i + 1 < argc) {
            projectBlock = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--list-blocks")) {
            listBlocks = true;
        } else if (!std::strcmp(argv[i], "--ceiling-baud") && i + 1 < argc) {
            ceilingBaud = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--write-project FILE] [--project-block M] [--list-blocks] "
                         "[--ceiling-baud B]\n",
                         argv[0]);
            return 2;
        }
    }

    int failures = 0;
    const QVector<int> twoStations{1, 2};
    const bench::Project base = bench::realisticProject(twoStations, 16);
    int perArea[4] = {0, 0, 0, 0};
    for (const bench::ProjectVar& v : base.vars) ++perArea[v.area];
    std::printf(
        "Wire efficiency: %d variables on 2 stations (area 0: %d, area 1: %d, area 2: %d, "
        "area 3: %d), one polling pass\n",
        base.vars.size(), perArea[0], perArea[1], perArea[2], perArea[3]);
    std::printf(
        "Line time: 11-bit characters, 2 inter-frame silences per transaction "
        "(3.5 characters; 1.75 ms above 19200 baud), PLC reaction time not included\n\n");
    printHeader();
    const Pass single = perVariablePass(base);
    printRow("one request per variable", single);
    Pass merged16;
    for (int m : {8, 16, 32, 64, 125}) {
        const Pass merged = mergedPass(bench::realisticProject(twoStations, m), &failures);
        if (m == 16) merged16 = merged;
        char name[64];
        std::snprintf(name, sizeof name, "driver blocks, maxBlock %d", m);
        printRow(name, merged);
    }
    std::printf(
        "\nAt maxBlockLength 16 the driver needs %.1f%% of the requests and %.1f%% of the "
        "line time (19200 baud) of one request per variable: %.1fx faster passes.\n",
        100.0 * merged16.requests / single.requests,
        100.0 * lineTimeMs(merged16, 19200) / lineTimeMs(single, 19200),
        lineTimeMs(single, 19200) / lineTimeMs(merged16, 19200));

    std::printf(
        "\nGrowth with stations (the same plant section per station, maxBlockLength 16; "
        "blocks never span stations):\n");
    std::printf("%8s %10s %14s %14s %16s %16s\n", "stations", "variables", "driver reqs",
                "per-var reqs", "driver ms@19200", "per-var ms@19200");
    for (int n : {1, 2, 4, 8, 16}) {
        QVector<int> stations;
        for (int s = 1; s <= n; ++s) stations.append(s);
        const bench::Project p = bench::realisticProject(stations, 16);
        const Pass merged = mergedPass(p, &failures);
        const Pass plain = perVariablePass(p);
        std::printf("%8d %10d %14d %14d %16.1f %16.1f\n", n, p.vars.size(), merged.requests,
                    plain.requests, lineTimeMs(merged, 19200), lineTimeMs(plain, 19200));
    }

    if (listBlocks) {
        std::printf(
            "\nBlocks of the two-station project at maxBlockLength %d "
            "(bit areas: address in bits, count in bytes):\n",
            projectBlock);
        for (const PlcVar& b :
             bench::driverBlocks(bench::realisticProject(twoStations, projectBlock)))
            std::printf("  station %d area %d address %d count %d (%s)\n", b.station, b.area,
                        b.address, b.count, qPrintable(b.label));
    }
    if (ceilingBaud > 0) {
        const Pass p = mergedPass(bench::realisticProject(twoStations, projectBlock), &failures);
        const double ms = lineTimeMs(p, ceilingBaud, 10);
        std::printf(
            "\nceiling: maxBlock %d, requests %d, bytes %ld, baud %d, 10-bit characters, "
            "ms per pass %.1f, transactions/s %.1f\n",
            projectBlock, p.requests, p.bytes(), ceilingBaud, ms,
            ms > 0 ? p.requests * 1000.0 / ms : 0.0);
    }
    if (!projectOut.isEmpty()) {
        QString error;
        if (!bench::writeProjectFile(bench::realisticProject(twoStations, projectBlock), projectOut,
                                     &error)) {
            std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(projectOut),
                         qPrintable(error));
            return 1;
        }
    }
    if (failures) {
        std::fprintf(stderr, "%d blocks built no request\n", failures);
        return 1;
    }
    return 0;
}
