// SPDX-License-Identifier: MIT
// Station availability from the passes, and the line state it makes.
#include "engine/line_health.h"

#include <gtest/gtest.h>

using namespace host;

namespace {

Project threeStations() {
    Project p;
    QString error;
    EXPECT_TRUE(parseProject(R"({"settings": {"multiStation": 1}, "variables": [
        {"label": "A", "area": 3, "address": "0", "count": 1, "station": 7},
        {"label": "B", "area": 3, "address": "0", "count": 1, "station": 2},
        {"label": "C", "area": 3, "address": "2", "count": 1, "station": 7},
        {"label": "All", "area": 3, "address": "0", "count": 1, "station": 0},
        {"label": "D", "area": 1, "address": "0.0", "count": 1, "station": 9}]})",
                             QStringLiteral("p.json"), &p, &error))
        << error.toStdString();
    return p;
}

QVector<StationState> states(const LineHealth& h) {
    QVector<StationState> out;
    for (const StationStatus& s : h.stations()) out.append(s.state);
    return out;
}

}  // namespace

TEST(LineHealth, AStationIsUpWithOneGoodReplyInAPassAndDownWithNone) {
    const Project p = threeStations();
    LineHealth h(p);
    // One entry per station, broadcast left out, in order.
    ASSERT_EQ(h.stations().size(), 3);
    EXPECT_EQ(h.stations()[0].station, 2);
    EXPECT_EQ(h.stations()[1].station, 7);
    EXPECT_EQ(h.stations()[2].station, 9);
    EXPECT_EQ(h.line(), LineState::Unknown);

    using S = StationState;
    h.requestEnded(2, true);
    h.requestEnded(7, false);  // a retry, then a good reply: up
    h.requestEnded(7, true);
    h.requestEnded(9, false);  // retried and given up: down
    h.requestEnded(9, false);
    h.requestEnded(0, false);   // broadcast: nobody's
    h.requestEnded(42, false);  // not in the project
    h.passEnded();
    EXPECT_EQ(states(h), (QVector<S>{S::Up, S::Up, S::Down}));
    EXPECT_EQ(h.line(), LineState::Degraded);

    // A pass that sends a station nothing keeps its state; the counts start afresh.
    h.requestEnded(9, true);
    h.passEnded();
    EXPECT_EQ(states(h), (QVector<S>{S::Up, S::Up, S::Up}));
    EXPECT_EQ(h.line(), LineState::Up);

    h.lineDown();
    EXPECT_EQ(states(h), (QVector<S>{S::Down, S::Down, S::Down}));
    EXPECT_EQ(h.line(), LineState::Down);
    h.requestEnded(2, true);
    h.passEnded();
    EXPECT_EQ(h.line(), LineState::Degraded);
}

TEST(LineHealth, TheLineOfTheStationsStates) {
    using S = StationState;
    const auto line = [](std::initializer_list<S> states) {
        QVector<StationStatus> list;
        int n = 1;
        for (S s : states) list.append(StationStatus{n++, s});
        return lineStateOf(list);
    };
    EXPECT_EQ(line({}), LineState::Unknown);
    EXPECT_EQ(line({S::Unknown, S::Unknown}), LineState::Unknown);
    EXPECT_EQ(line({S::Up, S::Unknown}), LineState::Up);
    EXPECT_EQ(line({S::Down, S::Unknown}), LineState::Down);
    EXPECT_EQ(line({S::Down, S::Up}), LineState::Degraded);
}
