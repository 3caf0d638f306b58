// SPDX-License-Identifier: MIT
// The scheduler: what ComCommunication sends next. A waiting request goes out again unchanged;
// otherwise writes, then one-shot reads, then the cyclic list, with bursts of at most five.
#include "support/driver_fixture.h"
#include "support/fake_plc.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using nt_test::bytes;
using nt_test::DriverFixture;
using nt_test::makeVar;

namespace {

class Scheduler : public DriverFixture {
protected:
    // Writes at words 1.., one-shot reads at words 101.., cyclic reads at words 201..
    void queue(int writes, int onceReads, int cyclic) {
        for (int i = 1; i <= writes; ++i) {
            PlcVar w = makeVar(3, i, 1);
            w.direction = 1;
            w.value = bytes({i, 0});
            driver->AddListWriteVar(&w, 1);
        }
        for (int i = 1; i <= onceReads; ++i) {
            PlcVar o = makeVar(3, 100 + i, 1);
            o.hostId = i;
            driver->AddListOnceReadVar(&o, 1);
        }
        for (int i = 1; i <= cyclic; ++i) {
            PlcVar c = makeVar(3, 200 + i, 1);
            driver->AddListReadVar(&c);
        }
    }

    // n round trips answered well: "W3" a write of word 3, "O1" a one-shot read, "C2" a cyclic
    // read, "-" a call that returned nothing.
    std::string trace(int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            const fakeplc::Poll p = fakeplc::pollOnce(*driver, plc);
            if (!out.empty()) out += ' ';
            if (!p.sent) {
                out += '-';
                continue;
            }
            const char kind = "CWO"[driver->currentSource];
            out += kind + std::to_string(p.request.var.address % 100);
            EXPECT_EQ(p.resultCode, 1) << out;
        }
        return out;
    }

    fakeplc::FakePlc plc;
};

// One fresh driver per row: queued lists, and the order in which the calls serve them.
struct OrderCase {
    const char* name;
    int writes, onceReads, cyclic, calls;
    const char* expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name << " \"" << c.expected << '"'; }

const OrderCase kOrderCases[] = {
    // Five writes in a row, then the cyclic list gets its turn and both counters restart.
    {"writes_burst_then_cyclic", 7, 0, 2, 11, "W1 W2 W3 W4 W5 C1 W6 W7 C2 C1 C2"},
    // Five writes, five one-shot reads, one cyclic read; serving one-shot reads does not reset
    // the write counter, so the sixth write waits for the cyclic read.
    {"once_reads_keep_the_write_counter", 6, 6, 2, 16,
     "W1 W2 W3 W4 W5 O1 O2 O3 O4 O5 C1 W6 O6 C2 C1 C2"},
    // No cyclic list: after five of a kind one call returns nothing and resets the counters.
    {"writes_without_cyclic_list", 6, 0, 0, 8, "W1 W2 W3 W4 W5 - W6 -"},
    {"once_reads_without_cyclic_list", 0, 7, 0, 9, "O1 O2 O3 O4 O5 - O6 O7 -"},
    {"both_bursts_without_cyclic_list", 5, 5, 0, 12, "W1 W2 W3 W4 W5 O1 O2 O3 O4 O5 - -"},
};

class SchedulerOrder : public Scheduler, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SchedulerOrder, OrderOfRequestsWithBurstLimits) {
    const OrderCase& c = GetParam();
    queue(c.writes, c.onceReads, c.cyclic);
    EXPECT_EQ(trace(c.calls), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Scheduler, SchedulerOrder, ::testing::ValuesIn(kOrderCases),
                         [](const ::testing::TestParamInfo<OrderCase>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(Scheduler, NothingToSendSetsCycleFinishedAndResetsTheCounters) {
    driver->writeBurst = 3;
    driver->onceReadBurst = 5;
    info.cycleFinished = 0;
    EXPECT_EQ(driver->ComCommunication(), nullptr);
    EXPECT_EQ(info.cycleFinished, 1);
    EXPECT_EQ(driver->writeBurst, 0);
    EXPECT_EQ(driver->onceReadBurst, 0);
    EXPECT_EQ(driver->currentSource, 100);
    EXPECT_TRUE(driver->requestQueue.isEmpty());
}

TEST_F(Scheduler, CountersMoveOnlyForTheirOwnList) {
    queue(1, 1, 1);
    driver->ComCommunication();
    EXPECT_EQ(driver->currentSource, 1);
    EXPECT_EQ(driver->writeBurst, 1);
    EXPECT_EQ(driver->onceReadBurst, 0);
    driver->requestQueue.clear();
    driver->writeBurst = 5;  // writes over their limit
    driver->ComCommunication();
    EXPECT_EQ(driver->currentSource, 2);
    EXPECT_EQ(driver->writeBurst, 5);
    EXPECT_EQ(driver->onceReadBurst, 1);
    driver->requestQueue.clear();
    driver->onceReadBurst = 5;
    driver->ComCommunication();
    EXPECT_EQ(driver->currentSource, 0);
    EXPECT_EQ(driver->writeBurst, 0);
    EXPECT_EQ(driver->onceReadBurst, 0);
    // No list entry is removed by the scheduler.
    EXPECT_EQ(driver->writeList.size(), 1);
    EXPECT_EQ(driver->onceReadList.size(), 1);
    EXPECT_EQ(driver->cyclicReadList.size(), 1);
}

TEST_F(Scheduler, WaitingRequestIsReturnedAgainUnchanged) {
    queue(1, 1, 1);
    PendingRequest* first = driver->ComCommunication();
    ASSERT_NE(first, nullptr);
    const QByteArray frame = first->frame;
    const int source = driver->currentSource, wb = driver->writeBurst, ob = driver->onceReadBurst;
    info.cycleFinished = 7;
    queue(5, 5, 5);
    for (int i = 0; i < 3; ++i) {
        PendingRequest* again = driver->ComCommunication();
        EXPECT_EQ(again, first);
        EXPECT_EQ(again->frame, frame);
    }
    EXPECT_EQ(driver->requestQueue.size(), 1);
    EXPECT_EQ(driver->currentSource, source);
    EXPECT_EQ(driver->writeBurst, wb);
    EXPECT_EQ(driver->onceReadBurst, ob);
    EXPECT_EQ(info.cycleFinished, 7);
    EXPECT_EQ(driver->writeList.size(), 6);
}

TEST_F(Scheduler, FailedReplyLeadsToTheSameRequestAgain) {
    queue(0, 0, 2);
    const fakeplc::Poll failed = fakeplc::pollOnce(*driver, plc, fakeplc::ReplyMode::Silent);
    ASSERT_TRUE(failed.sent);
    EXPECT_EQ(failed.resultCode, 0);
    const fakeplc::Poll again = fakeplc::pollOnce(*driver, plc);
    EXPECT_EQ(again.request.frame, failed.request.frame);
    EXPECT_EQ(again.resultCode, 1);
    EXPECT_EQ(fakeplc::pollOnce(*driver, plc).request.var.address, 202);
}

TEST_F(Scheduler, WriteWithoutAFrameMakesTheCallReturnNothing) {
    // A write to area 0 has no Modbus frame: the call returns nothing, the counters move and the
    // entry stays in front, until its burst is used up and the cyclic list gets a turn.
    PlcVar w = makeVar(0, 8, 1);
    w.direction = 1;
    w.value = bytes({1});
    driver->AddListWriteVar(&w, 1);
    queue(0, 0, 1);
    EXPECT_EQ(trace(7), "- - - - - C1 -");
    EXPECT_EQ(driver->writeList.size(), 1);
    EXPECT_EQ(driver->currentSource, 1);
    EXPECT_EQ(driver->writeBurst, 1);
}

TEST_F(Scheduler, CyclicReadWithoutAFrameMakesEveryCallReturnNothing) {
    // A read of an area outside 0..3 at the front of the cyclic list: every call returns nothing.
    PlcVar r = makeVar(7, 0, 1);
    driver->AddListReadVar(&r);
    queue(0, 0, 1);
    EXPECT_EQ(trace(3), "- - -");
    EXPECT_EQ(driver->currentSource, 0);
    EXPECT_EQ(driver->cyclicReadList.first().area, 7);
}

TEST_F(Scheduler, FrameVariantIsReadAtEveryBuild) {
    queue(0, 0, 2);
    PendingRequest* rtu = driver->ComCommunication();
    ASSERT_NE(rtu, nullptr);
    EXPECT_EQ(rtu->frameLength, 8);
    const QByteArray rtuFrame = rtu->frame;

    info.frameVariant = 1;  // the waiting request keeps its frame
    EXPECT_EQ(driver->ComCommunication()->frame, rtuFrame);
    QByteArray reply = plc.answer(rtuFrame);
    EXPECT_EQ(driver->DataCom(&reply, reply.size())->resultCode, 1);

    PendingRequest* record = driver->ComCommunication();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->frameLength, 22);
    EXPECT_EQ(uint8_t(record->frame[0]), 22);
    reply = plc.answer(record->frame);
    EXPECT_EQ(driver->DataCom(&reply, reply.size())->resultCode, 1);

    info.frameVariant = 0;
    EXPECT_EQ(driver->ComCommunication()->frameLength, 8);
}

}  // namespace
