// SPDX-License-Identifier: MIT
// A minimal host: polls three words of station 1, writes one of them, and prints what it read.
//
//   minimal_host tcp://HOST:PORT      (e.g. against tessal-plcsim --listen tcp://127.0.0.1:0)
//
// The loop is the one of docs/HOST_API.md; a production host also matches each reply to its
// request and keeps the line quiet after a time-out ("What a host must do itself" there).
#include <norvad_tessal.h>

#include "tcp_line.h"

#include <cstdio>

namespace {

ComInfo info{};  // the driver keeps a pointer to it: it lives as long as the library is used

// [doc:pass]
// One polling pass as the driver counts it: it ends with the n + 1st good reply in a row for a
// read list of n blocks, queued writes and one-shot reads counted too (they go out first). So a
// pass without writes reads every block once and the first again; with writes its last blocks
// may wait for the next pass. A failed reply starts the count again.
bool pollOnePass(TcpLine& line) {
    info.cycleFinished = 0;  // the host starts the pass; the driver sets 1 when it has ended
    while (info.cycleFinished == 0) {
        PendingRequest* req = ComCommunication();
        if (!req) break;  // nothing to send now
        const QByteArray reply = line.exchange(req->frame, req->replyLength);
        PlcVar* result = DataCom(&reply, reply.size());  // req is not used after this; result
        const int32_t code = result->resultCode;         // holds until the next DataCom
        if (code == 1 || code == 100) {
            info.retryCount = 0;  // the retry limit counts per request
        } else if (code != 0) {   // 0: the same request goes out again
            std::fprintf(stderr, "%s: given up, result %d\n", qPrintable(result->label), code);
            return false;
        }
    }
    return true;
}
// [doc:pass]

}  // namespace

int main(int argc, char** argv) {
    TcpLine line;
    if (argc != 2 || !line.open(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "usage: minimal_host tcp://HOST:PORT (a reachable PLC)\n");
        return 2;
    }
    // [doc:setup]
    info.maxBlockLength = 16;  // words (or bytes of bits) per request
    info.defaultStation = 1;
    info.retryLimit = 2;
    info.writeMode = 2;  // SetRegisterData queues writes for the PLC
    SetComInfo(&info);

    QList<PlcVarDef> defs;  // words 10, 11 and 20 of area 3 (address texts count bytes)
    const char* const variables[][2] = {
        {"Tank.Level", "20"}, {"Tank.Temperature", "22"}, {"Tank.Setpoint", "40"}};
    for (const auto& v : variables) {
        PlcVarDef def{};
        def.area = 3;
        def.label = QString::fromLatin1(v[0]);
        def.addressText = QString::fromLatin1(v[1]);
        def.count = 1;
        defs.append(def);
    }
    ReCreatReadVarList(&defs);  // merged into one block read of words 10 to 20
    // [doc:setup]

    // [doc:write]
    const QString label = QStringLiteral("Tank.Setpoint"), setpoint = QStringLiteral("40");
    const QByteArray value("\xD2\x04", 2);                      // 1234, low byte first
    SetRegisterData(&label, 3, &setpoint, 1, &value, 1, 0, 0);  // queued on the write list
    // [doc:write]

    if (!pollOnePass(line)) return 1;

    for (const PlcVarDef& def : defs) {
        QByteArray words;
        GetRegisterData(&def.label, def.area, &def.addressText, 1, &words, 1);
        const int v = quint8(words.at(0)) | quint8(words.at(1)) << 8;
        std::printf("%s = %d\n", qPrintable(def.label), v);
    }
    return 0;
}
