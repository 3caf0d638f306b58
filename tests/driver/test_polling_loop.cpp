// SPDX-License-Identifier: MIT
// The host's polling loop run against the in-process fake PLC: cyclic blocks, writes and one-shot
// reads together, retries, give-ups with their purge, other links, both frame variants, and a
// realistic variable set rebuilt and polled for one full pass.
#include "support/driver_fixture.h"
#include "support/fake_plc.h"
#include "vars/address.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using fakeplc::FakePlc;
using fakeplc::ReplyMode;
using nt_test::bytes;
using nt_test::DriverFixture;

namespace {

struct Notification {
    int32_t hostType, hostId, status;
};
std::vector<Notification> g_notes;
void NT_CALL noteCallback(int32_t, int32_t hostType, int32_t hostId, int32_t status) {
    g_notes.push_back({hostType, hostId, status});
}

PlcVarDef def(int area, const QString& text, int32_t count, int station = 1) {
    PlcVarDef d{};
    d.area = uint8_t(area);
    d.station = uint8_t(station);
    d.addressText = text;
    d.count = count;
    return d;
}

QString bitText(int32_t bit) { return QString("%1.%2").arg(bit / 8).arg(bit % 8); }
QString wordText(int32_t word) { return QString::number(2 * word); }

// Fills a station's tables with a pattern of its own, so that stations and areas differ.
void fillPattern(FakePlc& plc, int station, uint32_t seed) {
    uint32_t x = seed;
    for (int a = 0; a < 65536; ++a) {
        x = x * 1664525u + 1013904223u;
        plc.setCoil(station, uint16_t(a), (x >> 13) & 1);
        plc.setDiscreteInput(station, uint16_t(a), (x >> 17) & 1);
        plc.setReg(station, uint16_t(a), uint16_t(x >> 8));
    }
}

class PollingLoop : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        g_notes.clear();
        driver->RegistCallBackFuncIntf(noteCallback, 0);
        plc = FakePlc();
    }

    // The image's view of (area, text, station, count) equals what the PLC holds there.
    void expectImageMatchesPlc(int area, const QString& text, int32_t count, int station,
                               int plcStation) {
        QByteArray values;
        ASSERT_EQ(get(area, text, values, count, station), 1);
        const int32_t address = convertAddress(area, text);
        if (area == 3) {
            ASSERT_EQ(values.size(), 2 * count);
            for (int k = 0; k < count; ++k) {
                const uint16_t image =
                    uint16_t(uint8_t(values[2 * k]) | uint8_t(values[2 * k + 1]) << 8);
                ASSERT_EQ(image, plc.word(plcStation, address + k))
                    << "station " << station << " word " << address + k;
            }
        } else {
            ASSERT_EQ(values.size(), count);
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(values.at(i) != 0, plc.bit(plcStation, area, address + i))
                    << "station " << station << " area " << area << " bit " << address + i;
        }
    }

    // Polls until the write and one-shot lists are empty (bounded).
    int drainUpperLists(int maxPolls = 500) {
        int polls = 0;
        while ((!driver->writeList.isEmpty() || !driver->onceReadList.isEmpty()) &&
               polls < maxPolls) {
            fakeplc::pollOnce(*driver, plc);
            ++polls;
        }
        return polls;
    }

    FakePlc plc;
};

// The same loop with either frame variant, one fresh driver and PLC per variant.
class PollingLoopVariant : public PollingLoop, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        PollingLoop::SetUp();
        info.frameVariant = GetParam();
    }
};

TEST_P(PollingLoopVariant, CyclicBlocksFillTheImage) {
    fillPattern(plc, 1, 11);
    const QList<PlcVarDef> defs = {def(0, "2.0", 20), def(1, "0.5", 9), def(2, "40.0", 16),
                                   def(3, "100", 5), def(3, "300", 12)};
    driver->ReCreatReadVarList(&defs);
    const int blocks = driver->cyclicReadList.size();
    EXPECT_EQ(fakeplc::runPass(*driver, plc, 100), blocks + 1);
    for (const PlcVarDef& d : defs) expectImageMatchesPlc(d.area, d.addressText, d.count, 1, 1);

    // New PLC values arrive with the next pass.
    fillPattern(plc, 1, 12);
    EXPECT_EQ(fakeplc::runPass(*driver, plc, 100), blocks + 1);
    for (const PlcVarDef& d : defs) expectImageMatchesPlc(d.area, d.addressText, d.count, 1, 1);
}

TEST_P(PollingLoopVariant, WritesAndOneShotReadsInterleaveWithCyclicPolling) {
    info.writeMode = 2;
    info.maxBlockLength = 4;
    fillPattern(plc, 1, 21);
    const QList<PlcVarDef> defs = {def(3, "0", 4), def(1, "0.0", 8)};
    driver->ReCreatReadVarList(&defs);

    // Ten words in blocks of four, and three coils: 3 + 3 writes.
    QByteArray words;
    for (int i = 0; i < 10; ++i) words += bytes({0x10 + i, 0xA0 + i});
    EXPECT_EQ(set(3, "0", words, 10, 1, 2, 20), 3);
    EXPECT_EQ(set(1, "0.2", bytes({1, 0, 1}), 3, 1, 2, 21), 6);
    PlcVar once = nt_test::makeVarText(3, "100", 9);  // words 50..58: 3 entries
    once.hostType = 4;
    once.hostId = 40;
    EXPECT_EQ(driver->AddListOnceReadVar(&once, 0), 3);

    const int polls = drainUpperLists();
    EXPECT_EQ(polls, 10);  // five writes, three one-shot reads, one cyclic, one write
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0].hostType, 4);
    EXPECT_EQ(g_notes[0].hostId, 40);
    EXPECT_EQ(g_notes[0].status, 1);

    for (int i = 0; i < 10; ++i) EXPECT_EQ(plc.word(1, i), 0xA010 + 0x101 * i) << i;
    EXPECT_TRUE(plc.bit(1, 1, 2));
    EXPECT_FALSE(plc.bit(1, 1, 3));
    EXPECT_TRUE(plc.bit(1, 1, 4));
    expectImageMatchesPlc(3, "100", 9, 1, 1);

    // A full pass afterwards reads the written values back from the PLC.
    EXPECT_GT(fakeplc::runPass(*driver, plc, 100), 0);
    expectImageMatchesPlc(3, "0", 10, 1, 1);
    expectImageMatchesPlc(1, "0.0", 8, 1, 1);
}

INSTANTIATE_TEST_SUITE_P(Frames, PollingLoopVariant, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return std::string(row.param == 0 ? "rtu" : "record");
                         });

TEST_F(PollingLoop, RetriesThenSuccess) {
    info.retryLimit = 2;
    plc.setWord(1, 7, 0x0BAD);
    PlcVar c = nt_test::makeVar(3, 7, 1);
    driver->AddListReadVar(&c);
    plc.schedule({ReplyMode::Silent, ReplyMode::Corrupt, ReplyMode::Good});
    EXPECT_EQ(fakeplc::pollOnce(*driver, plc).resultCode, 0);
    EXPECT_EQ(fakeplc::pollOnce(*driver, plc).resultCode, 0);
    EXPECT_EQ(nt_test::flatWord(*driver, 7), 0);
    EXPECT_EQ(fakeplc::pollOnce(*driver, plc).resultCode, 1);
    EXPECT_EQ(nt_test::flatWord(*driver, 7), 0x0BAD);
    EXPECT_EQ(plc.framesSeen(), 3);
}

TEST_F(PollingLoop, GiveUpPurgesAndPollingGoesOn) {
    info.retryLimit = 1;
    info.writeMode = 2;
    fillPattern(plc, 1, 31);
    const QList<PlcVarDef> defs = {def(3, "0", 2), def(3, "200", 2)};
    driver->ReCreatReadVarList(&defs);
    PlcVar once = nt_test::makeVarText(3, "50", 1);
    once.hostId = 9;
    driver->AddListOnceReadVar(&once, 0);
    set(3, "60", bytes({1, 2}), 1);
    set(3, "62", bytes({3, 4}), 1);
    const uint16_t word31 = plc.word(1, 31);

    // The first write fails twice: given up, the other write and the one-shot read are dropped.
    plc.schedule({ReplyMode::Short, ReplyMode::Short});
    EXPECT_EQ(fakeplc::pollOnce(*driver, plc).resultCode, 0);
    const fakeplc::Poll gaveUp = fakeplc::pollOnce(*driver, plc);
    EXPECT_EQ(gaveUp.resultCode, 71);
    EXPECT_EQ(gaveUp.result.address, 30);
    EXPECT_TRUE(driver->writeList.isEmpty());
    EXPECT_TRUE(driver->onceReadList.isEmpty());
    EXPECT_TRUE(g_notes.empty());  // dropped one-shot reads are not notified
    EXPECT_EQ(info.cycleFinished, 0);

    // Cyclic polling carries on and completes its pass.
    EXPECT_EQ(fakeplc::runPass(*driver, plc, 100), 3);
    expectImageMatchesPlc(3, "0", 2, 1, 1);
    expectImageMatchesPlc(3, "200", 2, 1, 1);
    EXPECT_EQ(plc.word(1, 31), word31);  // the dropped write never went out
}

TEST_F(PollingLoop, OneShotReadGivenUpNotifiesFailure) {
    info.retryLimit = 0;
    PlcVar once = nt_test::makeVarText(1, "3.0", 8);
    once.hostType = 2;
    once.hostId = 77;
    driver->AddListOnceReadVar(&once, 0);
    EXPECT_EQ(fakeplc::pollOnce(*driver, plc, ReplyMode::Corrupt).resultCode, 13);
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0].hostId, 77);
    EXPECT_EQ(g_notes[0].status, 2);
}

TEST_F(PollingLoop, MultiStationGiveUpSparesOtherStations) {
    info.multiStation = 1;
    info.retryLimit = 1;
    info.writeMode = 2;
    fillPattern(plc, 2, 41);
    fillPattern(plc, 3, 42);
    plc.setOffline(3, true);
    const QList<PlcVarDef> defs = {def(3, "0", 4, 3), def(3, "0", 4, 2), def(0, "0.0", 16, 2)};
    EXPECT_EQ(driver->ReCreatReadVarList(&defs), 3);
    set(3, "100", bytes({0x11, 0x11}), 1, 3);
    set(3, "100", bytes({0x22, 0x22}), 1, 2);
    set(3, "102", bytes({0x33, 0x33}), 1, 3);
    set(3, "102", bytes({0x44, 0x44}), 1, 2);
    PlcVar once3 = nt_test::makeVarText(3, "20", 1, 3), once2 = nt_test::makeVarText(3, "20", 1, 2);
    once3.hostId = 3;
    once2.hostId = 2;
    driver->AddListOnceReadVar(&once3, 0);
    driver->AddListOnceReadVar(&once2, 0);

    // Station 3's write is tried twice and given up: station 3's queue goes, station 2's stays.
    EXPECT_EQ(fakeplc::pollOnce(*driver, plc).resultCode, 0);
    EXPECT_EQ(fakeplc::pollOnce(*driver, plc).resultCode, 41);
    ASSERT_EQ(driver->writeList.size(), 2);
    EXPECT_EQ(driver->writeList[0].station, 2);
    EXPECT_EQ(driver->writeList[1].station, 2);
    ASSERT_EQ(driver->onceReadList.size(), 1);
    EXPECT_EQ(driver->onceReadList[0].station, 2);

    drainUpperLists();
    EXPECT_EQ(plc.word(2, 50), 0x2222);
    EXPECT_EQ(plc.word(2, 51), 0x4444);
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0].hostId, 2);

    // Station 3 stays silent; station 2's blocks keep landing.
    for (int i = 0; i < 12; ++i) fakeplc::pollOnce(*driver, plc);
    expectImageMatchesPlc(3, "0", 4, 2, 2);
    expectImageMatchesPlc(0, "0.0", 16, 2, 2);
    QByteArray silent;
    get(3, "0", silent, 4, 3);
    EXPECT_EQ(silent, QByteArray(8, 0));
}

TEST_F(PollingLoop, OtherLinkRequestsAndParam1Storing) {
    info.retryLimit = 0;
    plc.setWord(1, 5, 0x5555);
    plc.setWord(1, 6, 0x6666);
    PlcVar keep = nt_test::makeVar(3, 5, 1), store = nt_test::makeVar(3, 6, 1);
    keep.linkId = store.linkId = 4;
    keep.hostType = store.hostType = 2;
    store.param1 = -1;
    driver->AddListOnceReadVar(&keep, 1);
    driver->AddListOnceReadVar(&store, 1);
    driver->AddListOnceReadVar(&keep, 1);

    EXPECT_EQ(fakeplc::pollOnce(*driver, plc).resultCode, 100);
    EXPECT_EQ(nt_test::flatWord(*driver, 5), 0);
    EXPECT_EQ(fakeplc::pollOnce(*driver, plc).resultCode, 1);
    EXPECT_EQ(nt_test::flatWord(*driver, 6), 0x6666);
    EXPECT_EQ(fakeplc::pollOnce(*driver, plc, ReplyMode::Silent).resultCode, 143);
    EXPECT_TRUE(g_notes.empty());
    EXPECT_EQ(driver->cycleCounter, 0);
}

// A realistic set of a few hundred variables over every area on two stations, generated
// deterministically: rebuilt, polled for one full pass, and every variable read back from the
// image equals what the PLC holds.
struct PassMode {
    int multi, variant, m;
};

void PrintTo(const PassMode& mode, std::ostream* os) {
    *os << (mode.multi ? "multi" : "single") << " variant " << mode.variant << " m " << mode.m;
}

class PollingLoopFullPass : public PollingLoop, public ::testing::WithParamInterface<PassMode> {};

TEST_P(PollingLoopFullPass, RebuiltVariableSetIsReadCompletelyInOnePass) {
    const PassMode& mode = GetParam();
    info.multiStation = mode.multi;
    info.frameVariant = mode.variant;
    info.maxBlockLength = mode.m;
    info.defaultStation = 1;
    fillPattern(plc, 1, 101);
    fillPattern(plc, 2, 202);

    QList<PlcVarDef> defs;
    uint32_t x = 7;
    auto next = [&x](uint32_t n) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % n;
    };
    for (int i = 0; i < 320; ++i) {
        const int area = i % 4;
        const int station = 1 + (i / 4) % 2;
        if (area == 3)
            defs.append(def(3, wordText(int32_t(next(3000))), 1 + int32_t(next(24)), station));
        else
            defs.append(def(area, bitText(int32_t(next(6000))), 1 + int32_t(next(70)), station));
    }
    driver->ReCreatReadVarList(&defs);
    const int blocks = driver->cyclicReadList.size();
    ASSERT_GT(blocks, 20);
    EXPECT_EQ(fakeplc::runPass(*driver, plc, 5000), blocks + 1);
    EXPECT_EQ(info.cycleFinished, 1);
    for (const PlcVarDef& d : defs) {
        // Single-station mode reads everything from the default station.
        const int station = mode.multi ? d.station : 1;
        expectImageMatchesPlc(d.area, d.addressText, d.count, station, station);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PollingLoopFullPass,
                         ::testing::Values(PassMode{1, 0, 16}, PassMode{1, 1, 16},
                                           PassMode{0, 0, 8}, PassMode{0, 1, 30}),
                         [](const ::testing::TestParamInfo<PassMode>& row) {
                             const PassMode& m = row.param;
                             return std::string(m.multi ? "multi" : "single") +
                                    (m.variant ? "_record" : "_rtu") + "_m" + std::to_string(m.m);
                         });

}  // namespace
