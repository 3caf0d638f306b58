// SPDX-License-Identifier: MIT
#include "support/driver_fixture.h"

namespace nt_test {

ComInfo makeComInfo() {
    // Value-initialisation zeroes the fields not assigned below, so multiStation and writeMode
    // stay 0 without being named.
    ComInfo c{};
    c.maxBlockLength = 32;
    c.defaultStation = 1;
    c.retryLimit = 2;
    c.linkId = 1;
    return c;
}

PlcVar makeVar(int32_t area, int32_t address, int32_t count, int32_t station) {
    PlcVar v{};
    v.linkId = 1;
    v.area = area;
    v.address = address;
    v.station = station;
    v.count = count;
    return v;
}

PlcVar makeVarText(int32_t area, const QString& addressText, int32_t count, int32_t station) {
    PlcVar v = makeVar(area, 0, count, station);
    v.addressText = addressText;
    return v;
}

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    // Keeps the low eight bits: 0xFF is stored as the byte FF even where char is signed.
    for (int b : values) out.append(static_cast<char>(b));
    return out;
}

int flatBit(const NorvadTessal& d, int32_t area, int32_t bitAddress) {
    // The range check has to come before the array access.
    if (area < 0 || area >= kBitAreaCount || bitAddress < 0 || bitAddress >= kBitAreaBits)
        return -1;
    // Bits are packed lowest first: bit address 19 is byte 2, shifted right by 3.
    return (d.bitAreas[area][bitAddress / 8] >> (bitAddress % 8)) & 1;
}

int flatWord(const NorvadTessal& d, int32_t wordAddress) {
    if (wordAddress < 0 || wordAddress >= kWordAreaWords) return -1;
    return d.wordArea[wordAddress];
}

QByteArray blockValue(const NorvadTessal& d, int32_t station, int32_t area, int32_t baseAddress) {
    if (area == kWordArea) {
        const uint16_t w = d.stationImage.word(station, baseAddress);
        // A word of 0x1234 gives the bytes 34 12.
        return bytes({w & 0xFF, w >> 8});
    }
    // Asked first, so an emptied byte gives an empty array, which a test can tell from a stored
    // zero byte.
    if (d.stationImage.bitByteEmptied(station, area, baseAddress)) return QByteArray();
    return bytes({d.stationImage.bitByte(station, area, baseAddress)});
}

void DriverFixture::SetUp() {
    driver = std::make_unique<NorvadTessal>();
    info = makeComInfo();
    // The record handed over is the fixture's member, not a local, so its address stays valid for
    // the whole case.
    driver->SetComInfo(&info);
}

int32_t DriverFixture::get(int32_t area, const QString& addressText, QByteArray& values,
                           int32_t count, int32_t station) {
    const QString label;
    return driver->GetRegisterData(&label, area, &addressText, station, &values, count);
}

int32_t DriverFixture::set(int32_t area, const QString& addressText, const QByteArray& values,
                           int32_t count, int32_t station, int32_t hostType, int32_t hostId,
                           const QString& label) {
    // The driver takes the label first; set() takes it last so that it can have a default.
    return driver->SetRegisterData(&label, area, &addressText, station, &values, count, hostType,
                                   hostId);
}

void expectRequest(const PendingRequest& r, const char* frameHex, int32_t replyLength,
                   int32_t payloadOffset, int32_t payloadLength) {
    // fromHex skips characters that are not hex digits, so frameHex may be written with spaces
    // between the bytes.
    const QByteArray expected = QByteArray::fromHex(frameHex);
    EXPECT_EQ(r.frame.toHex(' '), expected.toHex(' '));
    // EXPECT rather than ASSERT: a wrong frame still lets the length and payload mismatches be
    // reported in the same run.
    EXPECT_EQ(r.frameLength, expected.size());
    EXPECT_EQ(r.replyLength, replyLength);
    EXPECT_EQ(r.payloadOffset, payloadOffset);
    EXPECT_EQ(r.payloadLength, payloadLength);
}

}  // namespace nt_test
