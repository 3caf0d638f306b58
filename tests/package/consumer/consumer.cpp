// SPDX-License-Identifier: MIT
// An HMI's smallest use of the installed library: it sees only <norvad_tessal.h> and Qt Core, polls
// one block of two registers, answers it as a PLC would and reads the values back from the image.
// Prints "consumer ok" and exits 0 when the whole round trip holds.
#include <norvad_tessal.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdio>

namespace {

ComInfo g_info;  // kept by pointer in the library

int fail(const char* what) {
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

QByteArray withCrc(QByteArray frame) {
    quint16 crc = 0xFFFF;
    for (char ch : frame) {
        crc ^= static_cast<quint8>(ch);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return frame.append(char(crc & 0xFF)).append(char(crc >> 8));
}

}  // namespace

int main() {
    g_info.maxBlockLength = 16;
    g_info.defaultStation = 1;
    g_info.retryLimit = 1;
    g_info.writeMode = 2;
    SetComInfo(&g_info);

    PlcVarDef def{};
    def.area = 3;
    def.addressText = QStringLiteral("20");
    def.label = QStringLiteral("Tank.Level");
    def.count = 2;
    const QList<PlcVarDef> defs{def};
    ReCreatReadVarList(&defs);

    const PendingRequest* request = ComCommunication();
    if (!request) return fail("no request");
    const QByteArray& frame = request->frame;
    if (frame.size() != 8 || frame.at(0) != 1 || frame.at(1) != 4 ||
        withCrc(frame.left(6)) != frame)
        return fail("the request is not a CRC-closed read of input registers from station 1");
    if (request->replyLength != 9) return fail("unexpected reply length");

    const QByteArray reply = withCrc(QByteArray::fromHex("010404002a0bb8"));
    const PlcVar* result = DataCom(&reply, reply.size());
    if (!result || result->resultCode != 1) return fail("the reply was not taken");

    QByteArray values;
    const QString label = QStringLiteral("Tank.Level");
    GetRegisterData(&label, 3, &def.addressText, 1, &values, 2);
    if (values != QByteArray::fromHex("2a00b80b"))
        return fail("the image does not hold the reply's values");

    std::puts("consumer ok");
    return 0;
}
