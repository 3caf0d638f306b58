// SPDX-License-Identifier: MIT
// DataCom: result codes, lastResult, retries against retryLimit, giving up, the list step, the host
// callback, the purge after a give-up, the pass counter, partial success and malformed input.
#include "support/driver_fixture.h"
#include "support/fake_plc.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using fakeplc::ReplyMode;
using nt_test::bytes;
using nt_test::DriverFixture;
using nt_test::flatWord;
using nt_test::makeVar;

namespace {

struct Notification {
    int32_t arg, hostType, hostId, status;
    bool operator==(const Notification& o) const {
        return arg == o.arg && hostType == o.hostType && hostId == o.hostId && status == o.status;
    }
};
std::vector<Notification> g_notes;
void NT_CALL noteCallback(int32_t arg, int32_t hostType, int32_t hostId, int32_t status) {
    g_notes.push_back({arg, hostType, hostId, status});
}

class ReplyProcessing : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        g_notes.clear();
        info.callbackArg = 77;
        driver->RegistCallBackFuncIntf(noteCallback, 5);
    }
    fakeplc::Poll poll(ReplyMode mode = ReplyMode::Good) {
        fakeplc::Poll p = fakeplc::pollOnce(*driver, plc, mode);
        EXPECT_TRUE(p.sent);
        return p;
    }
    static PlcVar wordRead(int32_t address, int32_t station = 1, int32_t hostType = 0,
                           int32_t hostId = 0) {
        PlcVar v = makeVar(3, address, 1, station);
        v.hostType = hostType;
        v.hostId = hostId;
        return v;
    }
    static PlcVar wordWrite(int32_t address, int32_t station = 1, int value = 0x1234) {
        PlcVar w = makeVar(3, address, 1, station);
        w.direction = 1;
        w.value = bytes({value & 0xFF, value >> 8});
        return w;
    }
    fakeplc::FakePlc plc;
};

struct FailureCase {
    bool sameLink;
    int32_t hostType;
    ReplyMode mode;  // Corrupt: invalid, Silent: no reply, Short: wrong length
    int32_t expected;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << (c.sameLink ? "same link" : "other link") << ", hostType " << c.hostType << ", mode "
        << int(c.mode) << ", expected " << c.expected;
}
const FailureCase kFailureCases[] = {
    {true, 0, ReplyMode::Corrupt, 11},    {true, 0, ReplyMode::Silent, 41},
    {true, 0, ReplyMode::Short, 71},      {true, 3, ReplyMode::Corrupt, 14},
    {true, 3, ReplyMode::Silent, 44},     {true, 3, ReplyMode::Short, 74},
    {true, 11, ReplyMode::Corrupt, 22},   {true, 11, ReplyMode::Silent, 52},
    {true, 11, ReplyMode::Short, 82},     {true, 12, ReplyMode::Silent, 41},
    {true, -1, ReplyMode::Silent, 41},    {true, 12, ReplyMode::Corrupt, 11},
    {true, -1, ReplyMode::Short, 71},     {false, 0, ReplyMode::Corrupt, 111},
    {false, 0, ReplyMode::Silent, 141},   {false, 0, ReplyMode::Short, 171},
    {false, 3, ReplyMode::Silent, 144},   {false, 11, ReplyMode::Corrupt, 122},
    {false, 11, ReplyMode::Silent, 152},  {false, 11, ReplyMode::Short, 182},
    {false, 12, ReplyMode::Corrupt, 111}, {false, -1, ReplyMode::Silent, 141},
    {false, 100, ReplyMode::Short, 171},
};

// One row per fresh driver and fake PLC.
class FailureCodes : public ReplyProcessing, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureCodes, ByKindLinkAndHostType) {
    const FailureCase& c = GetParam();
    info.retryLimit = 0;
    PlcVar v = wordRead(10, 1, c.hostType);
    v.linkId = c.sameLink ? info.linkId : info.linkId + 1;
    driver->AddListReadVar(&v);
    EXPECT_EQ(poll(c.mode).resultCode, c.expected);
    EXPECT_EQ(driver->lastResult.resultCode, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, FailureCodes, ::testing::ValuesIn(kFailureCases));

struct RetryCase {
    int32_t limit;
    int zeros;
};
void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << "retryLimit " << c.limit << ", " << c.zeros << " retries";
}
const RetryCase kRetryCases[] = {{2, 2}, {1, 1}, {0, 0}, {-1, 0}, {-5, 0}};

class RetryLimit : public ReplyProcessing, public ::testing::WithParamInterface<RetryCase> {};

// Same-link request, no reply, hostType 3: limit 2 gives 0, 0, 44.
TEST_P(RetryLimit, RetriesUpToTheLimitThenGivesUp) {
    const RetryCase& c = GetParam();
    info.retryLimit = c.limit;
    PlcVar v = wordRead(10, 1, 3);
    driver->AddListOnceReadVar(&v, 1);
    for (int i = 0; i < c.zeros; ++i) {
        const fakeplc::Poll p = poll(ReplyMode::Silent);
        EXPECT_EQ(p.resultCode, 0);
        EXPECT_EQ(info.retryCount, i + 1);
        EXPECT_EQ(driver->requestQueue.size(), 1);
        EXPECT_EQ(driver->onceReadList.size(), 1);
        EXPECT_TRUE(driver->commError);
    }
    const fakeplc::Poll last = poll(ReplyMode::Silent);
    EXPECT_EQ(last.resultCode, 44);
    EXPECT_EQ(info.retryCount, 0);
    EXPECT_TRUE(driver->requestQueue.isEmpty());
    EXPECT_TRUE(driver->onceReadList.isEmpty());
    EXPECT_EQ(last.result.address, 10);
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0], (Notification{77, 3, 0, 2}));
}

INSTANTIATE_TEST_SUITE_P(Rows, RetryLimit, ::testing::ValuesIn(kRetryCases));

TEST_F(ReplyProcessing, RetryAllowanceIsNotRestoredByASuccess) {
    info.retryLimit = 2;
    PlcVar a = wordRead(1), b = wordRead(2);
    driver->AddListReadVar(&a);
    driver->AddListReadVar(&b);
    EXPECT_EQ(poll(ReplyMode::Silent).resultCode, 0);  // retryCount 1
    EXPECT_EQ(poll().resultCode, 1);
    EXPECT_EQ(info.retryCount, 1);
    EXPECT_EQ(poll(ReplyMode::Corrupt).resultCode, 0);   // retryCount 2
    EXPECT_EQ(poll(ReplyMode::Corrupt).resultCode, 11);  // 3 > 2: given up after one resend
    EXPECT_EQ(info.retryCount, 0);
}

TEST_F(ReplyProcessing, ResendIsTheSameRequestAndKeepsLastResult) {
    PlcVar w = wordWrite(30);
    w.label = "first";
    driver->AddListWriteVar(&w, 1);
    PlcVar r = wordRead(40);
    driver->AddListReadVar(&r);
    ASSERT_EQ(poll().resultCode, 1);  // the write finishes
    const fakeplc::Poll retry = poll(ReplyMode::Short);
    EXPECT_EQ(retry.resultCode, 0);
    EXPECT_EQ(driver->lastResult.label, QString("first"));  // still the write's record
    EXPECT_EQ(driver->lastResult.address, 30);
    EXPECT_EQ(driver->ComCommunication()->frame, retry.request.frame);
}

TEST_F(ReplyProcessing, LastResultIsTheServedEntryWithoutItsValue) {
    PlcVar w = wordWrite(30, 1, 0xBEEF);
    w.hostType = 4;
    w.hostId = 1234;
    w.label = "valve";
    w.addressText = "60";
    w.param1 = 9;
    w.param2 = -3;
    driver->AddListWriteVar(&w, 1);
    const fakeplc::Poll p = poll();
    EXPECT_EQ(p.resultCode, 1);
    const PlcVar& last = driver->lastResult;
    EXPECT_EQ(&last, driver->DataCom(nullptr, 0));  // empty queue: the same record comes back
    EXPECT_TRUE(last.value.isEmpty());
    EXPECT_EQ(last.hostType, 4);
    EXPECT_EQ(last.hostId, 1234);
    EXPECT_EQ(last.direction, 1);
    EXPECT_EQ(last.label, QString("valve"));
    EXPECT_EQ(last.addressText, QString("60"));
    EXPECT_EQ(last.area, 3);
    EXPECT_EQ(last.address, 30);
    EXPECT_EQ(last.station, 1);
    EXPECT_EQ(last.param1, 9);
    EXPECT_EQ(last.param2, -3);
    EXPECT_TRUE(driver->writeList.isEmpty());
    EXPECT_EQ(plc.word(1, 30), 0xBEEF);
}

TEST_F(ReplyProcessing, EmptyQueueChangesNothing) {
    PlcVar r = wordRead(40);
    driver->AddListReadVar(&r);
    poll();
    info.cycleFinished = 0;
    info.retryCount = 1;
    const int32_t counter = driver->cycleCounter, source = driver->currentSource;
    PlcVar* last = driver->DataCom(nullptr, 0);
    QByteArray junk = bytes({1, 2, 3});
    last = driver->DataCom(&junk, 3);
    EXPECT_EQ(last->resultCode, 1);
    EXPECT_EQ(last->address, 40);
    EXPECT_EQ(driver->cycleCounter, counter);
    EXPECT_EQ(driver->currentSource, source);
    EXPECT_EQ(info.retryCount, 1);
    EXPECT_EQ(info.cycleFinished, 0);
    EXPECT_EQ(driver->cyclicReadList.size(), 1);
}

TEST_F(ReplyProcessing, ListStepBySource) {
    PlcVar w = wordWrite(1), o = wordRead(2), c1 = wordRead(3), c2 = wordRead(4);
    driver->AddListWriteVar(&w, 1);
    driver->AddListOnceReadVar(&o, 1);
    driver->AddListReadVar(&c1);
    driver->AddListReadVar(&c2);

    EXPECT_EQ(poll().result.address, 1);
    EXPECT_TRUE(driver->writeList.isEmpty());
    EXPECT_EQ(poll().result.address, 2);
    EXPECT_TRUE(driver->onceReadList.isEmpty());
    EXPECT_EQ(poll().result.address, 3);
    ASSERT_EQ(driver->cyclicReadList.size(), 2);
    EXPECT_EQ(driver->cyclicReadList[0].address, 4);
    EXPECT_EQ(driver->cyclicReadList[1].address, 3);
}

TEST_F(ReplyProcessing, RequestWithoutASourceMovesNoList) {
    // A request the scheduler did not build (currentSource still 100) is answered, nothing moves.
    PlcVar c = wordRead(3);
    driver->AddListReadVar(&c);
    driver->buildReadRequest(c);
    const QByteArray reply = plc.answer(driver->requestQueue.first().frame);
    PlcVar* last = driver->DataCom(&reply, reply.size());
    EXPECT_EQ(last->resultCode, 1);
    EXPECT_EQ(last->address, 0);  // lastResult keeps its construction values
    EXPECT_TRUE(driver->requestQueue.isEmpty());
    EXPECT_EQ(driver->cyclicReadList.size(), 1);
}

TEST_F(ReplyProcessing, OneShotReadNotifiesWhenItsLastEntryIsServed) {
    info.maxBlockLength = 2;
    PlcVar v = makeVar(3, 0, 4);  // 4 words in blocks of 2: two entries of one key
    v.addressText = "20";
    v.hostType = 6;
    v.hostId = 61;
    ASSERT_EQ(driver->AddListOnceReadVar(&v, 0), 2);
    PlcVar other = wordRead(90, 1, 6, 62);
    driver->AddListOnceReadVar(&other, 1);

    poll();
    EXPECT_TRUE(g_notes.empty());
    poll();
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0], (Notification{77, 6, 61, 1}));
    poll();
    ASSERT_EQ(g_notes.size(), 2u);
    EXPECT_EQ(g_notes[1], (Notification{77, 6, 62, 1}));
}

TEST_F(ReplyProcessing, CallbackOnlyForSameLinkAndOnlyWhenRegistered) {
    PlcVar other = wordRead(1, 1, 2, 21);
    other.linkId = info.linkId + 5;
    driver->AddListOnceReadVar(&other, 1);
    EXPECT_EQ(poll().resultCode, 100);
    EXPECT_TRUE(g_notes.empty());
    EXPECT_TRUE(driver->onceReadList.isEmpty());

    driver->RegistCallBackFuncIntf(nullptr, 0);
    PlcVar same = wordRead(2, 1, 2, 22);
    driver->AddListOnceReadVar(&same, 1);
    EXPECT_EQ(poll().resultCode, 1);
    EXPECT_TRUE(g_notes.empty());
    EXPECT_TRUE(driver->onceReadList.isEmpty());
}

// The host may read the image from its callback: only the list lock is held while it runs.
NorvadTessal* g_driver = nullptr;
bool g_listLocked = false, g_imageFree = false;
void NT_CALL probeLocks(int32_t, int32_t, int32_t, int32_t) {
    g_listLocked = !g_driver->listMutex.tryLock();
    if (!g_listLocked) g_driver->listMutex.unlock();
    g_imageFree = g_driver->imageMutex.tryLock();
    if (g_imageFree) g_driver->imageMutex.unlock();
}

TEST_F(ReplyProcessing, CallbackRunsUnderTheListLockOnly) {
    g_driver = driver.get();
    g_listLocked = g_imageFree = false;
    driver->RegistCallBackFuncIntf(probeLocks, 0);
    PlcVar o = wordRead(3);
    driver->AddListOnceReadVar(&o, 1);
    EXPECT_EQ(poll().resultCode, 1);
    EXPECT_TRUE(g_listLocked);
    EXPECT_TRUE(g_imageFree);
    // Both locks are free again once DataCom has returned.
    EXPECT_TRUE(driver->listMutex.tryLock());
    driver->listMutex.unlock();
}

TEST_F(ReplyProcessing, GivenUpEntryOfASplitReadGetsNoNotification) {
    info.retryLimit = 0;
    info.maxBlockLength = 1;
    PlcVar v = makeVar(3, 0, 3);
    v.addressText = "0";
    v.hostId = 5;
    ASSERT_EQ(driver->AddListOnceReadVar(&v, 0), 3);
    EXPECT_EQ(poll(ReplyMode::Silent).resultCode, 41);
    EXPECT_TRUE(g_notes.empty());
    EXPECT_TRUE(driver->onceReadList.isEmpty());  // single-station purge took the rest
}

TEST_F(ReplyProcessing, SingleStationPurgeDropsAllQueuedWritesAndOneShotReads) {
    info.retryLimit = 0;
    PlcVar c = wordRead(1), c2 = wordRead(2);
    driver->AddListReadVar(&c);
    driver->AddListReadVar(&c2);
    for (int i = 0; i < 3; ++i) {
        PlcVar o = wordRead(10 + i, 1 + i, 0, i);
        driver->AddListOnceReadVar(&o, 1);
    }
    // A cyclic request goes out first only if the upper lists are over their limits.
    driver->writeBurst = driver->onceReadBurst = 5;
    PlcVar w = wordWrite(20, 2);
    driver->AddListWriteVar(&w, 1);
    const fakeplc::Poll p = poll(ReplyMode::Corrupt);
    EXPECT_EQ(p.resultCode, 11);
    EXPECT_EQ(p.request.var.address, 1);
    EXPECT_TRUE(driver->writeList.isEmpty());
    EXPECT_TRUE(driver->onceReadList.isEmpty());
    EXPECT_TRUE(g_notes.empty());
    ASSERT_EQ(driver->cyclicReadList.size(), 2);
    EXPECT_EQ(driver->cyclicReadList[1].address, 1);
}

TEST_F(ReplyProcessing, MultiStationPurgeSparesOtherStations) {
    info.multiStation = 1;
    info.retryLimit = 0;
    PlcVar c = wordRead(1, 5), c2 = wordRead(2, 6);
    driver->AddListReadVar(&c);
    driver->AddListReadVar(&c2);
    PlcVar w5a = wordWrite(10, 5), w6a = wordWrite(11, 6), w5b = wordWrite(12, 5),
           w6b = wordWrite(13, 6);
    for (PlcVar* w : {&w5a, &w6a, &w5b, &w6b}) driver->AddListWriteVar(w, 1);
    PlcVar o5 = wordRead(20, 5, 0, 1), o6 = wordRead(21, 6, 0, 2);
    driver->AddListOnceReadVar(&o5, 1);
    driver->AddListOnceReadVar(&o6, 1);
    driver->writeBurst = driver->onceReadBurst = 5;

    EXPECT_EQ(poll(ReplyMode::Silent).resultCode, 41);
    ASSERT_EQ(driver->writeList.size(), 2);
    EXPECT_EQ(driver->writeList[0].address, 11);
    EXPECT_EQ(driver->writeList[1].address, 13);
    ASSERT_EQ(driver->onceReadList.size(), 1);
    EXPECT_EQ(driver->onceReadList[0].station, 6);
    ASSERT_EQ(driver->cyclicReadList.size(), 2);
    EXPECT_EQ(driver->cyclicReadList[0].station, 6);
    EXPECT_EQ(driver->cyclicReadList[1].station, 5);
}

TEST_F(ReplyProcessing, PassEndsOneGoodSameLinkReplyAfterTheListLength) {
    for (int i = 0; i < 3; ++i) {
        PlcVar c = wordRead(i);
        driver->AddListReadVar(&c);
    }
    info.cycleFinished = 0;
    for (int i = 1; i <= 3; ++i) {
        poll();
        EXPECT_EQ(info.cycleFinished, 0) << i;
        EXPECT_EQ(driver->cycleCounter, i);
    }
    poll();
    EXPECT_EQ(info.cycleFinished, 1);
    EXPECT_EQ(driver->cycleCounter, 0);
    poll();  // a finished pass is not counted until the host clears the flag
    EXPECT_EQ(driver->cycleCounter, 0);
    EXPECT_EQ(info.cycleFinished, 1);
}

TEST_F(ReplyProcessing, PassCounterCountsWritesNotOtherLinksAndRestartsOnFailure) {
    PlcVar c = wordRead(0), c2 = wordRead(1);
    driver->AddListReadVar(&c);
    driver->AddListReadVar(&c2);
    PlcVar w = wordWrite(5);
    PlcVar foreign = wordRead(6);
    foreign.linkId = info.linkId + 1;
    driver->AddListWriteVar(&w, 1);
    driver->AddListOnceReadVar(&foreign, 1);
    info.cycleFinished = 0;

    poll();  // write, same link: counted
    EXPECT_EQ(driver->cycleCounter, 1);
    poll();  // one-shot read, other link: not counted
    EXPECT_EQ(driver->cycleCounter, 1);
    poll(ReplyMode::Short);  // failure with a retry left: counter and flag restart
    EXPECT_EQ(driver->cycleCounter, 0);
    info.cycleFinished = 1;
    poll(ReplyMode::Silent);
    EXPECT_EQ(info.cycleFinished, 0);
}

TEST_F(ReplyProcessing, PartialSuccessRetiresTheRequestButNoList) {
    PlcVar w = wordWrite(5), c = wordRead(9);
    w.label = "w";
    driver->AddListWriteVar(&w, 1);
    driver->AddListReadVar(&c);
    PendingRequest* req = driver->ComCommunication();
    ASSERT_NE(req, nullptr);
    info.repliesNeeded = 2;
    info.cycleFinished = 0;
    const QByteArray reply = plc.answer(req->frame);
    PlcVar* last = driver->DataCom(&reply, reply.size());
    EXPECT_EQ(last->resultCode, 1);
    EXPECT_EQ(last->label, QString());  // not filled from the write entry
    EXPECT_EQ(info.repliesDone, 1);
    EXPECT_TRUE(driver->requestQueue.isEmpty());
    EXPECT_EQ(driver->writeList.size(), 1);
    EXPECT_EQ(driver->cycleCounter, 0);
    EXPECT_FALSE(driver->commError);

    // The entry is still first: the next call builds it again and resets the reply counters.
    req = driver->ComCommunication();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->var.address, 5);
    EXPECT_EQ(info.repliesNeeded, 1);
    EXPECT_EQ(info.repliesDone, 0);
}

// A good reply to a request of another link, on a fresh driver per row.
struct OtherLinkCase {
    const char* name;
    int32_t param1, repliesDoneBefore, code, stored;
};
void PrintTo(const OtherLinkCase& c, std::ostream* os) {
    *os << c.name << " (param1 " << c.param1 << ", repliesDone " << c.repliesDoneBefore << ")";
}
const OtherLinkCase kOtherLinkCases[] = {
    {"param1_0_not_stored", 0, 0, 100, 0},
    {"param1_7_not_stored", 7, 0, 100, 0},
    {"param1_minus1_stored", -1, 0, 1, 0x4321},
    {"param1_minus1_after_an_earlier_reply", -1, 1, 100, 0x4321},
};

class OtherLinkReply : public ReplyProcessing,
                       public ::testing::WithParamInterface<OtherLinkCase> {};

TEST_P(OtherLinkReply, IsStoredOnlyWithParam1MinusOne) {
    const OtherLinkCase& c = GetParam();
    plc.setWord(1, 50, 0x4321);
    PlcVar v = wordRead(50);
    v.linkId = 9;
    v.param1 = c.param1;
    driver->AddListReadVar(&v);
    info.cycleFinished = 0;
    PendingRequest* req = driver->ComCommunication();
    ASSERT_NE(req, nullptr);
    info.repliesDone = c.repliesDoneBefore;
    info.repliesNeeded = 0;  // so that the list step runs in both rows
    const QByteArray reply = plc.answer(req->frame);
    EXPECT_EQ(driver->DataCom(&reply, reply.size())->resultCode, c.code);
    EXPECT_EQ(flatWord(*driver, 50), c.stored);
    EXPECT_EQ(driver->cycleCounter, 0);
    EXPECT_FALSE(driver->commError);
}

INSTANTIATE_TEST_SUITE_P(Rows, OtherLinkReply, ::testing::ValuesIn(kOtherLinkCases),
                         [](const ::testing::TestParamInfo<OtherLinkCase>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(ReplyProcessing, AnyLengthRequestAcceptsAnyReplyButNotNone) {
    // replyLength -1 accepts any length, but no reply is still a failure.
    info.retryLimit = 0;
    PlcVar c = wordRead(50);
    driver->AddListReadVar(&c);
    PendingRequest* req = driver->ComCommunication();
    req->replyLength = -1;
    const QByteArray odd = QByteArray::fromHex("01 04 02 12 34 B4 47");  // one word, not the read's
    EXPECT_EQ(driver->DataCom(&odd, odd.size())->resultCode, 1);
    EXPECT_EQ(flatWord(*driver, 50), 0x1234);
    req = driver->ComCommunication();
    req->replyLength = -1;
    EXPECT_EQ(driver->DataCom(nullptr, 0)->resultCode, 41);
}

TEST_F(ReplyProcessing, BroadcastSucceedsOnSilenceOnly) {
    // Station 0: silence is the success, any bytes are a wrong length.
    info.retryLimit = 0;
    PlcVar b = wordWrite(7, 0);
    driver->AddListWriteVar(&b, 1);
    driver->AddListWriteVar(&b, 1);
    EXPECT_EQ(poll(ReplyMode::Silent).resultCode, 1);
    ASSERT_NE(driver->ComCommunication(), nullptr);
    const QByteArray echo = QByteArray::fromHex("00 06 9C AC 12 34 AB 1E");
    EXPECT_EQ(driver->DataCom(&echo, echo.size())->resultCode, 71);
}

// Malformed DataCom input, on a fresh driver per row.
struct MalformedCase {
    const char* name;
    bool nullReply;
    const char* reply;
    int32_t length;  // -2: the read's replyLength
    int32_t expected;
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
const MalformedCase kMalformedCases[] = {
    {"null_with_expected_length", true, "", -2, 11},
    {"null_with_no_length", true, "", 0, 41},
    {"length_beyond_buffer", false, "01 04 02", -2, 11},
    {"negative_length", false, "01 04 02 12 34 B4 47", -3, 71},
    {"most_negative_length", false, "", INT32_MIN, 71},
    {"huge_length", false, "01 04", INT32_MAX, 71},
};

class MalformedInput : public ReplyProcessing,
                       public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedInput, FailsLikeATruncatedReply) {
    const MalformedCase& c = GetParam();
    info.retryLimit = 0;
    PlcVar v = wordRead(50);
    driver->AddListReadVar(&v);
    PendingRequest* req = driver->ComCommunication();
    ASSERT_NE(req, nullptr);
    const int32_t length = c.length == -2 ? req->replyLength : c.length;
    const QByteArray reply = QByteArray::fromHex(c.reply);
    PlcVar* last = driver->DataCom(c.nullReply ? nullptr : &reply, length);
    EXPECT_EQ(last->resultCode, c.expected);
    EXPECT_EQ(flatWord(*driver, 50), 0);
    EXPECT_TRUE(driver->requestQueue.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rows, MalformedInput, ::testing::ValuesIn(kMalformedCases),
                         [](const ::testing::TestParamInfo<MalformedCase>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(ReplyProcessing, ImageKeepsEarlierValuesOnFailure) {
    info.retryLimit = 0;
    plc.setWord(1, 8, 0x0102);
    PlcVar c = wordRead(8);
    driver->AddListReadVar(&c);
    EXPECT_EQ(poll().resultCode, 1);
    plc.setWord(1, 8, 0x0304);
    EXPECT_EQ(poll(ReplyMode::Corrupt).resultCode, 11);
    EXPECT_EQ(flatWord(*driver, 8), 0x0102);
    EXPECT_TRUE(driver->commError);
    EXPECT_EQ(poll().resultCode, 1);
    EXPECT_EQ(flatWord(*driver, 8), 0x0304);
    EXPECT_FALSE(driver->commError);
}

}  // namespace
