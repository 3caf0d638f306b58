// SPDX-License-Identifier: MIT
// Where each shown value comes from: read blocks, writes queued and acknowledged, stations.
#include "engine/project_file.h"
#include "engine/value_states.h"

#include <gtest/gtest.h>

using host::ValueSource;

namespace {

host::Project project(int multiStation) {
    host::Project p;
    QString error;
    const QByteArray json = QStringLiteral(R"({"settings": {"multiStation": %1}, "variables": [
        {"label": "Bits", "area": 1, "address": "1.6", "count": 4, "station": 1},
        {"label": "Words", "area": 3, "address": "20", "count": 3, "station": 1},
        {"label": "Same", "area": 3, "address": "22", "count": 1, "station": 1},
        {"label": "Other", "area": 3, "address": "20", "count": 1, "station": 2}]})")
                                .arg(multiStation)
                                .toUtf8();
    EXPECT_TRUE(host::parseProject(json, QStringLiteral("p.json"), &p, &error))
        << error.toStdString();
    return p;
}

}  // namespace

TEST(HostValueStates, ReadsAndWritesMarkEveryVariableTheyTouch) {
    const host::Project p = project(1);
    host::ValueStates s(p);
    EXPECT_EQ(s.source(1, 0), ValueSource::Unknown);

    // Bit blocks start on a byte and count bytes: bits 8..15 hold Bits' first two (14, 15).
    s.blockRead(1, 1, 8, 1);
    EXPECT_EQ(s.source(0, 0), ValueSource::Read);
    EXPECT_EQ(s.source(0, 1), ValueSource::Read);
    EXPECT_EQ(s.source(0, 2), ValueSource::Unknown);

    // Words 10..11 of station 1: Words' first two, not station 2's word 10.
    s.blockRead(3, 1, 10, 2);
    EXPECT_EQ(s.source(1, 0), ValueSource::Read);
    EXPECT_EQ(s.source(1, 1), ValueSource::Read);
    EXPECT_EQ(s.source(1, 2), ValueSource::Unknown);
    EXPECT_EQ(s.source(3, 0), ValueSource::Unknown);

    // A write to word 11 is not the PLC's until acknowledged, for both labels at that address;
    // a later read brings the PLC's value back.
    s.written(3, 1, 11, 1, ValueSource::Unconfirmed);
    EXPECT_EQ(s.source(1, 1), ValueSource::Unconfirmed);
    EXPECT_EQ(s.source(2, 0), ValueSource::Unconfirmed);
    EXPECT_EQ(s.source(1, 0), ValueSource::Read);
    s.written(3, 1, 11, 1, ValueSource::Written);
    EXPECT_EQ(s.source(2, 0), ValueSource::Written);
    s.blockRead(3, 1, 10, 3);
    EXPECT_EQ(s.source(2, 0), ValueSource::Read);
    EXPECT_EQ(s.source(1, 2), ValueSource::Read);

    EXPECT_FALSE(s.answered(1));
    s.stationAnswered(1);
    EXPECT_TRUE(s.answered(1));
    EXPECT_FALSE(s.answered(2));
}

// In single-station mode every variable is at the default station, whatever its own says.
TEST(HostValueStates, SingleStationModeIgnoresTheVariablesStations) {
    const host::Project p = project(0);
    host::ValueStates s(p);
    s.blockRead(3, 1, 10, 1);
    EXPECT_EQ(s.source(1, 0), ValueSource::Read);
    EXPECT_EQ(s.source(3, 0), ValueSource::Read);
}
