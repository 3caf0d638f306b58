// SPDX-License-Identifier: MIT
// The page's per-station counts: a good reply of another link (the driver's result 100) is as
// good as one of this link (1), in the counts as in the bus monitor.
#include "engine/write_queue.h"
#include "http/page_observer.h"

#include <gtest/gtest.h>

using namespace host;
using namespace host::http;

TEST(PageStationCounts, BothGoodResultsCountAsAnswered) {
    Project p;
    QString error;
    ASSERT_TRUE(parseProject(
        R"({"variables": [{"label": "Level", "area": 3, "address": "20", "count": 1}]})",
        QStringLiteral("p.json"), &p, &error))
        << error.toStdString();
    WriteQueue queue;
    PageFeed feed;
    PageObserver observer(p, queue, feed, true);
    const QByteArray request = QByteArray::fromHex("010475A5000185C4");
    Exchange ex;
    ex.sent = true;
    ex.reply = QByteArray::fromHex("01040203F8B8C2");
    ex.end = ReplyEnd::Complete;
    for (int result : {1, 100}) observer.exchanged(ExchangeRecord{0, 1, request, ex, result, 0});
    PassModel pass;
    pass.rows.resize(1);
    pass.rows[0].label = QStringLiteral("Level");
    pass.rows[0].station = 1;
    observer.passEnded(pass);

    const auto snap = feed.latest();
    ASSERT_TRUE(snap);
    const QVector<StationView>& stations = snap->pass().line.stations;
    ASSERT_EQ(stations.size(), 1);
    EXPECT_EQ(stations[0].station, 1);
    EXPECT_TRUE(stations[0].answered);
    EXPECT_EQ(stations[0].good, 2u);
    EXPECT_EQ(stations[0].failed, 0u);
    quint64 next = 0;
    QStringList replies;
    for (const ExchangeView& e : feed.exchangesSince(0, &next))
        if (e.direction == QLatin1String("rx")) replies << e.verdict;
    EXPECT_EQ(replies.join(QLatin1Char(',')).toStdString(), "good,good");
}
