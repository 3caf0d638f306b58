// SPDX-License-Identifier: MIT
// A host's view of the library: only the public header, every export called through the shared
// library, the records and Qt values crossing the interface as a host passes them.
#include <gtest/gtest.h>

#include <norvad_tessal.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstring>
#include <vector>

#include "address_table.h"
#include "plc_reply.h"

namespace {

// The host keeps its settings record alive as long as the library holds the pointer.
ComInfo g_info;

QByteArray raw(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

struct Notification {
    int32_t arg, hostType, hostId, status;
};
std::vector<Notification> g_notes;
void NT_CALL onReadEnded(int32_t arg, int32_t hostType, int32_t hostId, int32_t status) {
    g_notes.push_back({arg, hostType, hostId, status});
}

ComInfo hostSettings() {
    ComInfo c{};
    c.maxBlockLength = 32;
    c.defaultStation = 1;
    c.retryLimit = 1;
    c.linkId = 1;
    c.writeMode = 2;
    c.callbackArg = 77;
    return c;
}

PlcVar hostVar(int32_t area, const char* text, int32_t address, int32_t count) {
    PlcVar v{};
    v.linkId = 1;
    v.area = area;
    v.addressText = QString::fromLatin1(text);
    v.address = address;
    v.station = 1;
    v.count = count;
    return v;
}

// Sends the pending request's frame to a "PLC" that answers with `reply`.
const PlcVar* exchange(const QByteArray& expectedFrame, const QByteArray& reply) {
    const PendingRequest* req = ComCommunication();
    EXPECT_NE(req, nullptr);
    if (!req) return nullptr;
    EXPECT_EQ(req->frame.toHex(' '), expectedFrame.toHex(' '));
    EXPECT_EQ(req->frameLength, req->frame.size());
    EXPECT_EQ(req->replyLength, reply.size());
    return DataCom(&reply, reply.size());
}

TEST(HostInterface, PollingLoopThroughTheLibrary) {
    g_info = hostSettings();
    g_info.hostField10 = 10;
    g_info.hostField13 = 13;
    SetComInfo(&g_info);
    EXPECT_EQ(g_info.hostField10, 0);
    EXPECT_EQ(g_info.hostField13, 0);
    RegistCallBackFuncIntf(onReadEnded, 5);
    FlashLocalRegister(1, 2, 3);
    EXPECT_EQ(g_info.maxBlockLength, 32);

    PlcVar cyclic = hostVar(1, "", 0, 1);
    EXPECT_EQ(AddListReadVar(&cyclic), 1);
    const QList<PlcVarDef> defs{{0, 3, 1, 0, QStringLiteral("0"), QStringLiteral("tank"), 2}};
    EXPECT_EQ(ReCreatReadVarList(&defs), 0);  // single-station mode answers 0

    const QString label = QStringLiteral("setpoint"), word10 = QStringLiteral("20");
    const QByteArray setpoint = raw({0x34, 0x12});
    EXPECT_EQ(SetRegisterData(&label, 3, &word10, 1, &setpoint, 1, 2, 9), 1);
    PlcVar coil = hostVar(1, "2.0", 16, 1);
    coil.direction = 1;
    coil.value = raw({1});
    EXPECT_EQ(AddListWriteVar(&coil, 0), 2);
    PlcVar once = hostVar(1, "1.0", 0, 8);
    once.hostType = 3;
    once.hostId = 44;
    EXPECT_EQ(AddListOnceReadVar(&once, 0), 1);
    EXPECT_EQ(once.address, 8);  // the host's record is updated in place
    EXPECT_EQ(once.count, 1);

    // Writes first, then the one-shot read, then the cyclic block.
    const QByteArray regWrite = withCrc(raw({0x01, 0x06, 0x9C, 0xAF, 0x12, 0x34}));
    const PlcVar* r = exchange(regWrite, regWrite);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->resultCode, 1);
    EXPECT_EQ(r->hostType, 2);
    EXPECT_EQ(r->hostId, 9);
    EXPECT_EQ(r->label, label);
    EXPECT_TRUE(r->value.isEmpty());

    const QByteArray coilWrite = withCrc(raw({0x01, 0x05, 0x00, 0x11, 0xFF, 0x00}));
    r = exchange(coilWrite, coilWrite);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->resultCode, 1);

    g_notes.clear();
    r = exchange(withCrc(raw({0x01, 0x01, 0x00, 0x09, 0x00, 0x08})),
                 withCrc(raw({0x01, 0x01, 0x01, 0xA5})));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->resultCode, 1);
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0].arg, 77);
    EXPECT_EQ(g_notes[0].hostType, 3);
    EXPECT_EQ(g_notes[0].hostId, 44);
    EXPECT_EQ(g_notes[0].status, 1);

    r = exchange(withCrc(raw({0x01, 0x04, 0x75, 0x95, 0x00, 0x02})),
                 withCrc(raw({0x01, 0x04, 0x04, 0x12, 0x34, 0x56, 0x78})));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->resultCode, 1);
    EXPECT_EQ(r->label, QStringLiteral("tank"));
    EXPECT_EQ(r->hostId, -1);
    EXPECT_EQ(g_info.cycleFinished, 1);

    // The image, read through the library into the host's own buffers.
    const QString word0 = QStringLiteral("0"), byte1 = QStringLiteral("1.0"),
                  coil16 = QStringLiteral("2.0");
    QByteArray values = raw({0x7E, 0x7E, 0x7E, 0x7E, 0x7E});
    EXPECT_EQ(GetRegisterData(&label, 3, &word0, 1, &values, 2), 1);
    EXPECT_EQ(values, raw({0x34, 0x12, 0x78, 0x56, 0x7E}));
    EXPECT_EQ(GetRegisterData(&label, 3, &word10, 1, &values, 1), 1);
    EXPECT_EQ(values.left(2), setpoint);
    QByteArray bits;
    EXPECT_EQ(GetRegisterData(&label, 1, &byte1, 1, &bits, 8), 1);
    EXPECT_EQ(bits, raw({1, 0, 1, 0, 0, 1, 0, 1}));
    EXPECT_EQ(GetRegisterData(&label, 1, &coil16, 1, &bits, 1), 1);
    EXPECT_EQ(bits.left(1), raw({1}));

    // No reply: one retry, then the request is given up with the no-reply code.
    const PendingRequest* req = ComCommunication();
    ASSERT_NE(req, nullptr);
    r = DataCom(nullptr, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->resultCode, 0);
    EXPECT_EQ(ComCommunication(), req);  // the same request again
    const QByteArray nothing;
    r = DataCom(&nothing, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->resultCode, 41);
    EXPECT_EQ(g_info.retryCount, 0);
    EXPECT_EQ(DataCom(&nothing, 0)->resultCode, 1);  // nothing pending

    EXPECT_EQ(QueryFinishFlag(), 1);
}

TEST(HostInterface, AddressTableThroughTheExport) {
    for (const AddressCase& c : kAddressCases) {
        const QString text = QString::fromLatin1(c.text);
        EXPECT_EQ(PLCAddressChangeIntef(c.area, &text), c.expected)
            << "area " << c.area << " text \"" << c.text << "\"";
    }
    EXPECT_EQ(PLCAddressChangeIntef(0, nullptr), -1);
    EXPECT_EQ(PLCAddressChangeIntef(3, nullptr), -1);
}

TEST(HostInterface, QueryFinishFlagIsOneWhateverThePassState) {
    EXPECT_EQ(QueryFinishFlag(), 1);
    g_info = hostSettings();
    SetComInfo(&g_info);
    g_info.cycleFinished = 0;
    EXPECT_EQ(QueryFinishFlag(), 1);
}

// Null pointers where the host passes records, texts and buffers are answered, never followed.
TEST(HostInterface, NullPointersAreAnsweredNotFollowed) {
    g_info = hostSettings();
    SetComInfo(&g_info);
    PlcVar w = hostVar(3, "", 0, 1);
    w.direction = 1;
    w.value = raw({0, 0});
    const int32_t writes = AddListWriteVar(&w, 1);
    EXPECT_EQ(AddListWriteVar(nullptr, 0), writes);
    EXPECT_EQ(AddListWriteVar(nullptr, 1), writes);
    PlcVar r = hostVar(3, "", 0, 1);
    const int32_t reads = AddListReadVar(&r);
    EXPECT_EQ(AddListReadVar(nullptr), reads);
    const int32_t onceReads = AddListOnceReadVar(&r, 1);
    EXPECT_EQ(AddListOnceReadVar(nullptr, 0), onceReads);
    EXPECT_EQ(AddListOnceReadVar(nullptr, 1), onceReads);
    EXPECT_EQ(ReCreatReadVarList(nullptr), 0);
    EXPECT_EQ(AddListReadVar(&r), reads + 1);  // the cyclic list was left alone

    const QString label, text = QStringLiteral("0.0");
    QByteArray values = raw({9});
    EXPECT_EQ(GetRegisterData(&label, 1, nullptr, 1, &values, 1), 0);
    EXPECT_EQ(values, raw({9}));
    EXPECT_EQ(GetRegisterData(&label, 1, &text, 1, nullptr, 1), 0);
    EXPECT_EQ(GetRegisterData(nullptr, 1, &text, 1, &values, 1), 1);
    EXPECT_EQ(SetRegisterData(&label, 1, nullptr, 1, &values, 1, 0, 0), 0);
    // A null buffer is an empty one: the bit is queued as 0, under an empty label.
    const int32_t queued = SetRegisterData(nullptr, 1, &text, 1, nullptr, 1, 0, 0);
    EXPECT_EQ(queued, writes + 1);

    // A null reply is an empty one of the given length: here a wrong-length reply to the
    // 8-byte echo of the first write, retried once and then given up (which empties the lists).
    ASSERT_NE(ComCommunication(), nullptr);
    EXPECT_EQ(DataCom(nullptr, 3)->resultCode, 0);
    ASSERT_NE(ComCommunication(), nullptr);
    EXPECT_EQ(DataCom(nullptr, 3)->resultCode, 71);
    EXPECT_EQ(AddListWriteVar(nullptr, 0), 0);
    EXPECT_EQ(DataCom(nullptr, 5)->resultCode, 1);  // nothing pending

    // Settings withdrawn: the driver works on a zeroed record of its own and leaves ours alone.
    SetComInfo(nullptr);
    g_info.writeMode = 2;
    EXPECT_EQ(SetRegisterData(&label, 3, &text, 1, &values, 1, 0, 0), 1);  // image only now
    EXPECT_EQ(AddListWriteVar(nullptr, 0), 0);
    const ComInfo before = g_info;
    for (int i = 0; i < 3 && ComCommunication(); ++i) DataCom(nullptr, 0);
    EXPECT_EQ(std::memcmp(&before, &g_info, sizeof g_info), 0);
}

}  // namespace
