// SPDX-License-Identifier: MIT
// The driver object: its state at construction, the settings hand-over, the callback
// registration and the two calls that only store or answer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/driver_fixture.h"

namespace {

using nt_test::bytes;
using nt_test::DriverFixture;
using nt_test::makeComInfo;
using nt_test::makeVar;

TEST(DriverObject, ConstructedState) {
    auto d = std::make_unique<NorvadTessal>();
    EXPECT_EQ(d->comInfo, nullptr);
    EXPECT_TRUE(d->cyclicReadList.isEmpty());
    EXPECT_TRUE(d->writeList.isEmpty());
    EXPECT_TRUE(d->onceReadList.isEmpty());
    EXPECT_TRUE(d->requestQueue.isEmpty());
    EXPECT_TRUE(d->stationImage.isEmpty());
    EXPECT_EQ(d->hostCallback, nullptr);
    EXPECT_EQ(d->callbackTag, 0);
    EXPECT_EQ(d->currentSource, 100);
    EXPECT_EQ(d->writeBurst, 0);
    EXPECT_EQ(d->onceReadBurst, 0);
    EXPECT_EQ(d->cycleCounter, 0);
    EXPECT_FALSE(d->commError);
    EXPECT_EQ(d->flashValues[0], 0);
    EXPECT_EQ(d->flashValues[1], 0);
    EXPECT_EQ(d->flashValues[2], 0);

    const PlcVar& r = d->lastResult;
    EXPECT_EQ(r.hostType | r.hostId | r.direction | r.frameVariant | r.linkId | r.resultCode, 0);
    EXPECT_EQ(r.area | r.address | r.station | r.count | r.param1 | r.param2, 0);
    EXPECT_TRUE(r.label.isEmpty());
    EXPECT_TRUE(r.addressText.isEmpty());
    EXPECT_TRUE(r.value.isEmpty());

    // The whole flat image is zero, the bytes past the last bit address included.
    for (int a = 0; a < kBitAreaCount; ++a)
        for (int i = 0; i < kBitAreaBytes; ++i) ASSERT_EQ(d->bitAreas[a][i], 0) << a << ":" << i;
    for (int i = 0; i < kWordAreaWords; ++i) ASSERT_EQ(d->wordArea[i], 0) << i;

    // Both mutexes are free after construction.
    EXPECT_TRUE(d->listMutex.tryLock());
    d->listMutex.unlock();
    EXPECT_TRUE(d->imageMutex.tryLock());
    d->imageMutex.unlock();
}

TEST(DriverObject, SetComInfoClearsOnlyTheTwoHostFields) {
    auto d = std::make_unique<NorvadTessal>();
    ComInfo c{};
    int32_t* field = reinterpret_cast<int32_t*>(&c);
    const int n = int(sizeof(ComInfo) / sizeof(int32_t));
    auto fill = [&] {
        for (int i = 0; i < n; ++i) field[i] = 1000 + i;
    };
    auto expectFilledExceptCleared = [&] {
        for (int i = 0; i < n; ++i) {
            const bool cleared = (i == 10 || i == 13);
            EXPECT_EQ(field[i], cleared ? 0 : 1000 + i) << "field " << i;
        }
    };
    fill();
    d->SetComInfo(&c);
    EXPECT_EQ(d->comInfo, &c);
    expectFilledExceptCleared();

    // A second call with the same record clears the same two fields again, nothing else.
    fill();
    d->SetComInfo(&c);
    expectFilledExceptCleared();
    EXPECT_TRUE(d->writeList.isEmpty());
    EXPECT_EQ(d->currentSource, 100);

    // Another record replaces the first; the first is not touched any more.
    ComInfo other = makeComInfo();
    other.hostField10 = 5;
    other.hostField13 = 6;
    fill();
    d->SetComInfo(&other);
    EXPECT_EQ(d->comInfo, &other);
    EXPECT_EQ(other.hostField10, 0);
    EXPECT_EQ(other.hostField13, 0);
    EXPECT_EQ(c.hostField10, 1010);
    EXPECT_EQ(c.hostField13, 1013);
}

TEST(DriverObject, WithoutSettingsTheDriverUsesAZeroedRecordOfItsOwn) {
    auto d = std::make_unique<NorvadTessal>();
    // Zeroed settings: maxBlockLength 0 counts as 1 and defaultStation is 0.
    auto expectOneWordPiecesOnStationZero = [&] {
        d->onceReadList.clear();
        PlcVar v = nt_test::makeVarText(3, QStringLiteral("20"), 2, 7);
        ASSERT_EQ(d->AddListOnceReadVar(&v, 0), 2);
        EXPECT_EQ(d->onceReadList.at(0).address, 10);
        EXPECT_EQ(d->onceReadList.at(1).address, 11);
        EXPECT_EQ(d->onceReadList.at(0).count, 1);
        EXPECT_EQ(d->onceReadList.at(0).station, 0);
        EXPECT_EQ(v.station, 0);
    };
    {
        SCOPED_TRACE("before SetComInfo");
        expectOneWordPiecesOnStationZero();
    }

    ComInfo host = makeComInfo();
    d->SetComInfo(&host);
    d->SetComInfo(nullptr);
    {
        SCOPED_TRACE("after SetComInfo(nullptr)");
        expectOneWordPiecesOnStationZero();
    }
    // The host's earlier record is no longer written.
    ASSERT_NE(d->ComCommunication(), nullptr);
    EXPECT_EQ(host.repliesNeeded, 0);
    const QByteArray none;
    d->DataCom(&none, 0);
    EXPECT_EQ(host.retryCount, 0);
    EXPECT_EQ(host.cycleFinished, 0);
}

TEST(DriverObject, QueryFinishFlagAlwaysAnswersOne) {
    auto d = std::make_unique<NorvadTessal>();
    EXPECT_EQ(d->QueryFinishFlag(), 1);  // before any settings
    ComInfo c = makeComInfo();
    c.cycleFinished = 0;
    d->SetComInfo(&c);
    EXPECT_EQ(d->QueryFinishFlag(), 1);
    c.cycleFinished = 1;
    EXPECT_EQ(d->QueryFinishFlag(), 1);
}

TEST_F(DriverFixture, FlashLocalRegisterOnlyStoresItsArguments) {
    PlcVar v = makeVar(3, 4, 1);
    driver->AddListReadVar(&v);
    const ComInfo before = info;
    driver->FlashLocalRegister(-7, 0x7fffffff, 3);
    EXPECT_EQ(driver->flashValues[0], -7);
    EXPECT_EQ(driver->flashValues[1], 0x7fffffff);
    EXPECT_EQ(driver->flashValues[2], 3);
    EXPECT_EQ(std::memcmp(&before, &info, sizeof info), 0);
    EXPECT_EQ(driver->cyclicReadList.size(), 1);
    EXPECT_TRUE(driver->requestQueue.isEmpty());
    EXPECT_EQ(driver->currentSource, 100);
}

struct CallbackCall {
    int which;
    int32_t arg, hostType, hostId, status;
};
std::vector<CallbackCall> g_calls;
void firstCallback(int32_t a, int32_t t, int32_t i, int32_t s) {
    g_calls.push_back({1, a, t, i, s});
}
void secondCallback(int32_t a, int32_t t, int32_t i, int32_t s) {
    g_calls.push_back({2, a, t, i, s});
}

TEST_F(DriverFixture, OnlyTheLastRegisteredCallbackIsCalled) {
    g_calls.clear();
    driver->RegistCallBackFuncIntf(firstCallback, 11);
    driver->RegistCallBackFuncIntf(secondCallback, 22);
    EXPECT_EQ(driver->hostCallback, &secondCallback);
    EXPECT_EQ(driver->callbackTag, 22);

    // A one-shot read to the broadcast station expects no reply, so an empty reply ends it well.
    info.callbackArg = 99;
    PlcVar v = makeVar(3, 0, 1, 0);
    v.hostType = 4;
    v.hostId = 1234;
    ASSERT_EQ(driver->AddListOnceReadVar(&v, 1), 1);
    ASSERT_NE(driver->ComCommunication(), nullptr);
    const QByteArray none;
    PlcVar* r = driver->DataCom(&none, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->resultCode, 1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].which, 2);
    EXPECT_EQ(g_calls[0].arg, 99);
    EXPECT_EQ(g_calls[0].hostType, 4);
    EXPECT_EQ(g_calls[0].hostId, 1234);
    EXPECT_EQ(g_calls[0].status, 1);
}

TEST_F(DriverFixture, LastResultCopiesTheServedWriteWithoutItsValue) {
    PlcVar w = makeVar(3, 9, 1, 0);  // broadcast: no reply expected
    w.direction = 1;
    w.hostType = 2;
    w.hostId = 77;
    w.param1 = 5;
    w.param2 = 6;
    w.label = QStringLiteral("pump");
    w.addressText = QStringLiteral("18");
    w.value = bytes({0x34, 0x12});
    ASSERT_EQ(driver->AddListWriteVar(&w, 0), 1);
    ASSERT_NE(driver->ComCommunication(), nullptr);
    const QByteArray none;
    const PlcVar* r = driver->DataCom(&none, 0);
    ASSERT_EQ(r, &driver->lastResult);
    EXPECT_EQ(r->resultCode, 1);
    EXPECT_TRUE(r->value.isEmpty());
    EXPECT_EQ(r->hostType, 2);
    EXPECT_EQ(r->hostId, 77);
    EXPECT_EQ(r->direction, 1);
    EXPECT_EQ(r->linkId, 1);
    EXPECT_EQ(r->label, QStringLiteral("pump"));
    EXPECT_EQ(r->addressText, QStringLiteral("18"));
    EXPECT_EQ(r->area, 3);
    EXPECT_EQ(r->address, 9);
    EXPECT_EQ(r->station, 0);
    EXPECT_EQ(r->count, 1);
    EXPECT_EQ(r->param1, 5);
    EXPECT_EQ(r->param2, 6);
    EXPECT_TRUE(driver->writeList.isEmpty());
}

}  // namespace
