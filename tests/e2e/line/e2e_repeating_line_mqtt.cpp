// SPDX-License-Identifier: MIT
// A line that repeats replies, seen from the broker: tessal-host polls the simulator through a
// line that delivers copies of replies (pseudo-terminal and TCP) and publishes to a mosquitto of
// the test's own. Three blocks of one shape hold different values, so that a copy of one block's
// reply taken for another's shows as a wrong value. No value published "good" may be other than
// the PLC's own; one that may come from a copy goes out "uncertain", with its reason.
#include "gateway_e2e.h"

#include <gtest/gtest.h>

using namespace gateway_e2e;

namespace {

struct Block {
    const char* label;
    const char* address;  // bytes, as the project has it
    int word;
};
const Block kBlocks[] = {{"A", "20", 10}, {"B", "400", 200}, {"C", "800", 400}};

struct LineCase {
    const char* name;
    QStringList sim;  // the simulator's faults
    bool tcp;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class RepeatingLineMqtt : public ::testing::TestWithParam<LineCase> {};

TEST_P(RepeatingLineMqtt, NoValueIsPublishedGoodThatIsNotThePlcsOwn) {
    const LineCase& c = GetParam();
    Workspace ws;
    Broker broker(ws.path("."));
    ASSERT_TRUE(broker.ready());
    QStringList simArgs = QStringList{"--quiet", "--delay-ms", "10"} + c.sim;
    if (c.tcp)
        simArgs << "--listen"
                << "tcp://127.0.0.1:0";
    Sim sim(simArgs);
    ASSERT_TRUE(sim.ready());
    QJsonArray vars;
    for (const Block& b : kBlocks)
        vars.append(QJsonObject{{"label", b.label},
                                {"area", 3},
                                {"address", b.address},
                                {"count", 1},
                                {"type", "uint16"}});
    const QString project = ws.project("line1.json", vars);
    Subscriber sub(broker.port(), "site/line1/#");
    ASSERT_TRUE(sub.ready());
    const RunResult r =
        ws.runHost(project, c.tcp ? sim.listenUrl() : sim.device(),
                   {"--passes", "20", "--timeout-ms", "300", "--mqtt",
                    QStringLiteral("mqtt://127.0.0.1:%1/site/line1").arg(broker.port())});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The host says it goes offline once all it published is out.
    ASSERT_FALSE(sub.waitFor("site/line1/status ", "offline").isEmpty());

    int right = 0;
    int wrongGood = 0;
    QStringList wrong;
    for (const Block& b : kBlocks) {
        const int own = e2e::initialWord(1, b.word);
        for (const QString& line : sub.linesFor(QStringLiteral("site/line1/%1 ").arg(b.label))) {
            const QJsonObject p = payloadObject(line);
            const QString quality = p["quality"].toString();
            if (quality == QLatin1String("uncertain")) {
                EXPECT_FALSE(p["reason"].toString().isEmpty()) << line.toStdString();
            }
            if (quality != QLatin1String("good")) continue;
            if (p["value"].toInt() == own) {
                ++right;
            } else {
                ++wrongGood;
                wrong << line;
            }
        }
    }
    EXPECT_EQ(wrongGood, 0) << wrong.join('\n').toStdString();
    EXPECT_GT(right, 0) << sub.lines().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RepeatingLineMqtt,
    ::testing::Values(
        // The right reply about two turnarounds after a copy of the reply before, sent alone.
        LineCase{
            "PtyCopyAloneTwoTurnaroundsAhead", {"--copy-every", "2", "--copy-gap-ms", "22"}, false},
        LineCase{"TcpRepeatsEveryReply", {"--repeat-ms", "3"}, true}),
    [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

}  // namespace
