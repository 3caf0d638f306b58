// SPDX-License-Identifier: MIT
// A one-shot read: two words of station 1 read once, the end reported by the host callback.
//
//   one_shot_read tcp://HOST:PORT
#include <norvad_tessal.h>

#include "tcp_line.h"

#include <cstdio>

namespace {

ComInfo info{};

// [doc:callback]
// Runs inside DataCom while the driver holds its list lock: it only notes the outcome.
volatile int32_t readStatus = 0;  // 1 read, 2 failed
void NT_CALL onReadEnded(int32_t /*callbackArg*/, int32_t hostType, int32_t hostId,
                         int32_t status) {
    if (hostType == 7 && hostId == 42) readStatus = status;
}
// [doc:callback]

}  // namespace

int main(int argc, char** argv) {
    TcpLine line;
    if (argc != 2 || !line.open(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "usage: one_shot_read tcp://HOST:PORT (a reachable PLC)\n");
        return 2;
    }
    info.maxBlockLength = 16;
    info.defaultStation = 1;
    info.retryLimit = 2;
    SetComInfo(&info);

    // [doc:once]
    RegistCallBackFuncIntf(onReadEnded, 0);
    PlcVar var{};
    var.hostType = 7;  // the host's key of the read, handed back to the callback
    var.hostId = 42;
    var.area = 3;
    var.addressText = QStringLiteral("100");  // word 50
    var.count = 2;
    if (AddListOnceReadVar(&var, 0) == 0) return 1;  // 0: the address text does not convert

    while (readStatus == 0) {
        PendingRequest* req = ComCommunication();
        if (!req) break;  // nothing left to send
        const QByteArray reply = line.exchange(req->frame, req->replyLength);
        DataCom(&reply, reply.size());
    }
    if (readStatus != 1) return 1;
    QByteArray words;  // 4 bytes: word 50, then word 51, each low byte first
    GetRegisterData(&var.label, 3, &var.addressText, 1, &words, 2);
    // [doc:once]
    for (int k = 0; k < 2; ++k)
        std::printf("word %d = %d\n", 50 + k,
                    quint8(words.at(2 * k)) | quint8(words.at(2 * k + 1)) << 8);
    return 0;
}
