// SPDX-License-Identifier: MIT
// A host on a serial port: polls three words and a coil of station 1 through the driver, switches
// the coil on, and prints what it read after two passes.
//
//   serial_host DEVICE [BAUD [none|even|odd]]     (e.g. /dev/ttyUSB0 19200 even; against the
//                                                  simulator: tessal-plcsim --link plc-line,
//                                                  then serial_host plc-line)
//
// The line (serial_line.h) keeps the RTU timing; the loop is the one of docs/HOST_API.md, with
// the result codes a serial host sees. A production host also matches each reply to its request
// and keeps the line quiet after a time-out ("What a host must do itself" there).
#include <norvad_tessal.h>

#include "serial_line.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

ComInfo info{};  // the driver keeps a pointer to it: it lives as long as the library is used

// One pass as the driver counts it (docs/HOST_API.md, "The polling loop"); false when a request
// was given up. Every failed reply, retried or not, starts the driver's count again, so on a line
// that fails now and then the flag alone may never end a pass: the pass also ends after
// kMaxRequestsPerPass requests (tessal-host ends it once its first block has come round again).
constexpr int kMaxRequestsPerPass = 64;
bool pollOnePass(SerialLine& line) {
    info.cycleFinished = 0;
    for (int requests = 0; info.cycleFinished == 0 && requests < kMaxRequestsPerPass; ++requests) {
        PendingRequest* req = ComCommunication();
        if (!req) break;
        // replyLength: the length of a good reply, 0 for a broadcast (no reply), -1 for "any
        // length" (the line then ends the reply at a silence).
        const QByteArray reply = line.exchange(req->frame, req->replyLength);
        PlcVar* result = DataCom(&reply, reply.size());
        const int32_t code = result->resultCode;
        if (code == 1 || code == 100) {
            info.retryCount = 0;  // the retry limit counts per request
        } else if (code != 0) {   // 0: the same request goes out again (a retry)
            std::fprintf(stderr, "%s: given up, result %d\n", qPrintable(result->label), code);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // Qt SerialPort's notifiers want one
    const qint32 baud = argc > 2 ? std::atoi(argv[2]) : 19200;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    if (argc > 3 && std::strcmp(argv[3], "even") == 0) parity = QSerialPort::EvenParity;
    if (argc > 3 && std::strcmp(argv[3], "odd") == 0) parity = QSerialPort::OddParity;
    SerialLine line;
    if (argc < 2 || argc > 4 || baud <= 0 ||
        !line.open(QString::fromLocal8Bit(argv[1]), baud, parity)) {
        std::fprintf(stderr,
                     "usage: serial_host DEVICE [BAUD [none|even|odd]] (a port that opens)\n");
        return 2;
    }

    info.maxBlockLength = 16;
    info.defaultStation = 1;
    info.retryLimit = 2;
    info.writeMode = 2;
    SetComInfo(&info);

    // Words 10 and 11 make one block, word 30 another (too far for 16 words), the coil a third.
    QList<PlcVarDef> defs;
    const struct {
        const char* label;
        int32_t area;
        const char* address;
    } variables[] = {{"Tank.Level", 3, "20"},
                     {"Tank.Temperature", 3, "22"},
                     {"Pump1.Speed", 3, "60"},
                     {"Pump1.Run", 1, "0.0"}};
    for (const auto& v : variables) {
        PlcVarDef def{};
        def.area = v.area;
        def.label = QString::fromLatin1(v.label);
        def.addressText = QString::fromLatin1(v.address);
        def.count = 1;
        defs.append(def);
    }
    ReCreatReadVarList(&defs);

    // The coil on: one byte per bit, 1 for on. Writes go out first in the next pass.
    const QString run = QStringLiteral("Pump1.Run"), coil = QStringLiteral("0.0");
    const QByteArray on("\x01", 1);
    SetRegisterData(&run, 1, &coil, 1, &on, 1, 0, 0);

    for (int pass = 0; pass < 2; ++pass)
        if (!pollOnePass(line)) return 1;

    for (const PlcVarDef& def : defs) {
        QByteArray bytes;
        GetRegisterData(&def.label, def.area, &def.addressText, 1, &bytes, 1);
        const int v =
            def.area == 3 ? quint8(bytes.at(0)) | quint8(bytes.at(1)) << 8 : quint8(bytes.at(0));
        std::printf("%s = %d\n", qPrintable(def.label), v);
    }
    return 0;
}
