// SPDX-License-Identifier: MIT
// The JSON bridge's queue of retained messages waiting for the broker: per topic only the newest
// message of a kind (a value's quality) waits, a change of kind waits as its own message, at most
// PublishQueue::kMaxPerTopic of a topic wait, and they leave in the order of first change.
#include "mqtt/publish_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using host::PublishQueue;

namespace {

struct Step {
    char op;  // 'p': put `topic` `payload` of `kind`; 't': take one; 's': seal
    const char* topic;
    const char* payload;
    int kind;
};

struct QueueCase {
    const char* name;
    std::vector<Step> steps;
    const char* taken;  // "topic=payload" of what the takes and the final drain got, in order
    quint64 merged;
    quint64 kindMerged;
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class PublishQueueCase : public ::testing::TestWithParam<QueueCase> {};

TEST_P(PublishQueueCase, KeepsTheNewestOfEachKindInTheOrderOfFirstChange) {
    const QueueCase& c = GetParam();
    PublishQueue q;
    std::string taken;
    PublishQueue::Message m;
    auto takeOne = [&] {
        if (!q.take(&m)) return false;
        taken += (taken.empty() ? "" : " ") + m.topic.toStdString() + "=" + m.payload.toStdString();
        return true;
    };
    for (const Step& s : c.steps) {
        if (s.op == 'p')
            q.put(s.topic, s.payload, 1, s.kind);
        else if (s.op == 's')
            q.seal();
        else
            EXPECT_TRUE(takeOne());
    }
    while (takeOne()) {}
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(q.counts().merged, c.merged);
    EXPECT_EQ(q.counts().kindMerged, c.kindMerged);
}

constexpr int G = 0, S = 1;  // two qualities: good and stale

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishQueueCase,
    ::testing::Values(
        QueueCase{"NewerTakesThePlaceOfTheWaitingOneAndKeepsItsPlace",
                  {{'p', "a", "1", G}, {'p', "b", "1", G}, {'p', "a", "2", G}, {'p', "a", "3", G}},
                  "a=3 b=1",
                  2,
                  0},
        QueueCase{"AChangeOfQualityWaitsAsItsOwnMessage",
                  {{'p', "a", "1", G},
                   {'p', "b", "1", G},
                   {'p', "a", "2", S},
                   {'p', "a", "3", S},
                   {'p', "a", "4", G}},
                  "a=1 b=1 a=3 a=4",
                  1,
                  0},
        QueueCase{"OnlyTheLastWaitingOfATopicTakesANewerOne",
                  // "a=1" is of the kind of the newest, but a stale one waits after it.
                  {{'p', "a", "1", G}, {'p', "a", "2", S}, {'p', "a", "3", G}, {'p', "a", "4", G}},
                  "a=1 a=2 a=4",
                  1,
                  0},
        QueueCase{"OnceSentATopicWaitsAnewAtTheEnd",
                  {{'p', "a", "1", G}, {'p', "b", "1", G}, {'t', "", "", 0}, {'p', "a", "2", G}},
                  "a=1 b=1 a=2",
                  0,
                  0},
        QueueCase{"AtTheBoundPerTopicTheNewestTakesTheLastPlace",
                  // kMaxPerTopic (4) changes of quality wait; the fifth replaces the fourth.
                  {{'p', "a", "1", G},
                   {'p', "a", "2", S},
                   {'p', "a", "3", G},
                   {'p', "a", "4", S},
                   {'p', "b", "1", G},
                   {'p', "a", "5", G},
                   {'p', "a", "6", G}},
                  "a=1 a=2 a=3 a=6 b=1",
                  1,
                  1},
        QueueCase{"WhatWaitedAtASealTakesNoNewerOne",
                  // The connection was lost: "a=1" and "b=1" are changes of their own; the
                  // newer ones merge among themselves, as ever.
                  {{'p', "a", "1", G},
                   {'p', "b", "1", G},
                   {'s', "", "", 0},
                   {'p', "a", "2", G},
                   {'p', "a", "3", G},
                   {'p', "b", "2", S},
                   {'p', "b", "3", G},
                   {'p', "b", "4", S},
                   {'p', "b", "5", S}},
                  "a=1 b=1 a=3 b=2 b=3 b=5",
                  2,
                  0}),
    [](const ::testing::TestParamInfo<QueueCase>& info) { return info.param.name; });

// The bound holds however the kinds come: per topic at most kMaxPerTopic wait.
TEST(PublishQueue, NoTopicHasMoreThanTheBoundWaiting) {
    PublishQueue q;
    for (int i = 0; i < 1000; ++i)
        for (const char* t : {"a", "b", "c"}) q.put(t, QByteArray::number(i), 1, i % 3);
    EXPECT_EQ(q.size(), 3 * PublishQueue::kMaxPerTopic);
    PublishQueue::Message m;
    QByteArray lastOfA;
    while (q.take(&m))
        if (m.topic == "a") lastOfA = m.payload;
    EXPECT_EQ(lastOfA, "999") << "the newest value is never lost";
}

}  // namespace
