// SPDX-License-Identifier: MIT
// The page's feed as the bus monitor reads it: which frames a reader gets, and how many it is
// told it missed (those fallen off the ring or left out since its last look; never the history
// before its first look).
#include "http/page_feed.h"

#include <gtest/gtest.h>

using namespace host::http;

namespace {

struct TraceCase {
    const char* name;
    int added;       // frames added to a ring of 5 (numbered from 1)
    quint64 since;   // the reader's last frame; 0: its first look
    int max;         // the newest this many at most; 0: all kept
    quint64 first;   // the first frame it gets (0: none)
    int count;       // how many it gets
    quint64 missed;  // how many it is told it missed
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class PageFeedTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(PageFeedTrace, AReaderIsToldOnlyWhatItMissed) {
    const TraceCase& c = GetParam();
    FeedLimits limits;
    limits.traceLength = 5;
    PageFeed feed(limits);
    for (int i = 0; i < c.added; ++i) feed.addExchange(ExchangeView());
    quint64 next = 99, skipped = 99;
    const QVector<ExchangeView> got = feed.exchangesSince(c.since, &next, c.max, &skipped);
    ASSERT_EQ(got.size(), c.count);
    if (c.count) {
        EXPECT_EQ(got.front().seq, c.first);
    }
    for (int i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].seq, got[i - 1].seq + 1);
    EXPECT_EQ(next, quint64(c.added));
    EXPECT_EQ(skipped, c.missed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageFeedTrace,
    ::testing::Values(
        // A first look gets the ring; what fell off before it is history.
        TraceCase{"FirstLookGetsTheRing", 12, 0, 0, 8, 5, 0},
        TraceCase{"FirstLookOfTheNewestMissesTheRestOfTheRing", 12, 0, 2, 11, 2, 3},
        TraceCase{"FirstLookAtNothing", 0, 0, 0, 0, 0, 0},
        TraceCase{"NothingNew", 12, 12, 0, 0, 0, 0}, TraceCase{"LeftOut", 12, 9, 2, 11, 2, 1},
        TraceCase{"FellOffTheRing", 12, 4, 0, 8, 5, 3},
        TraceCase{"FellOffAndLeftOut", 12, 4, 2, 11, 2, 6}),
    [](const ::testing::TestParamInfo<TraceCase>& i) { return std::string(i.param.name); });

// The ring holds the 400 frames docs/HOST.md names and the page keeps.
TEST(PageFeed, KeepsTheLast400Frames) {
    PageFeed feed;
    for (int i = 0; i < 1018; ++i) feed.addExchange(ExchangeView());
    quint64 next = 0, skipped = 0;
    const QVector<ExchangeView> got = feed.exchangesSince(0, &next, 0, &skipped);
    ASSERT_EQ(got.size(), 400);
    EXPECT_EQ(got.front().seq, 619u);
    EXPECT_EQ(skipped, 0u);
}

}  // namespace
