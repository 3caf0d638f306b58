// SPDX-License-Identifier: MIT
// tessal-host against a simulated PLC on a line that repeats replies (a radio modem, a repeater,
// a device server that sends a reply twice), on the pseudo-terminal and over TCP. Three blocks of
// the same shape (same station, function and byte count) hold different values, so a copy of one
// block's reply taken for another's shows as a wrong value. No value may be shown good that is
// not the PLC's own: the host learns the delay of the repeats, keeps a guard after each reply that
// covers it, and marks a value that may come from a copy uncertain until the block is read cleanly.
#include "host_fixture.h"

#include <QRegularExpression>

using namespace e2e;

namespace {

const QVector<Var> kBlocks = {{"A", 3, "20", 2}, {"B", 3, "400", 2}, {"C", 3, "800", 2}};

// What the host showed after its passes (--plain: the whole table after the first pass, then every
// change, then the final table), per value shown: the PLC's own, unknown, marked uncertain, or
// another block's with nothing said.
struct Shown {
    int right = 0;
    int unknown = 0;
    int uncertain = 0;
    int wrongGood = 0;
    QStringList wrong;
};

Shown shownValues(const QString& out) {
    static const QRegularExpression row(R"(^  (\S+)(?: = |\s+\d+\s+\S+\s+\d+  )(.*)$)",
                                        QRegularExpression::MultilineOption);
    Shown s;
    for (auto it = row.globalMatch(out); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const auto var = std::find_if(kBlocks.begin(), kBlocks.end(),
                                      [&](const Var& v) { return v.label == m.captured(1); });
        if (var == kBlocks.end()) continue;
        const QString text = m.captured(2).trimmed();
        QStringList own;
        for (int v : initialValues(*var, 1)) own << QString::number(v);
        if (text == own.join(' '))
            ++s.right;
        else if (text.contains(QLatin1Char('?')))
            ++s.unknown;
        else if (text.contains(QLatin1String("uncertain")))
            ++s.uncertain;
        else {
            ++s.wrongGood;
            s.wrong << m.captured(0);
        }
    }
    return s;
}

struct LineCase {
    const char* name;
    QStringList sim;   // the simulator's faults
    QStringList host;  // beyond the defaults
    bool tcp;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class RepeatingLineTest : public HostPlcTest, public ::testing::WithParamInterface<LineCase> {};

// At default settings, but for the passes: the PLC answers after 10 ms, and the line delivers
// every reply (or a copy of the reply before) a second time.
TEST_P(RepeatingLineTest, NoValueIsShownGoodThatIsNotThePlcsOwn) {
    const LineCase& c = GetParam();
    QStringList simArgs = QStringList{"--quiet", "--delay-ms", "10"} + c.sim;
    if (c.tcp)
        simArgs << "--listen"
                << "tcp://127.0.0.1:0";
    Sim sim(simArgs);
    ASSERT_TRUE(sim.ready());
    const QString project = writeProject({}, kBlocks);
    const RunResult r =
        runHost(project, c.tcp ? sim.listenUrl() : sim.device(),
                QStringList{"--plain", "--passes", "20", "--timeout-ms", "300"} + c.host);
    const Shown shown = shownValues(r.out);
    EXPECT_EQ(shown.wrongGood, 0) << shown.wrong.join('\n').toStdString();
    EXPECT_GT(shown.right, 0) << r.out.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();

    // The host says once what it learnt (the delay of the repeats, or of the frames behind a
    // reply), and the statistics line and the values file show the repeats and the guard it
    // keeps: longer than the 3 ms at the least that the copies came behind what they follow.
    static const QRegularExpression note(
        R"(note: (?:the line repeats replies about|bytes come up to) (\d+(?:\.\d)?) ms after )"
        R"((?:the first|a reply): waiting (\d+(?:\.\d)?) ms after each reply)");
    const QRegularExpressionMatch said = note.match(r.err);
    ASSERT_TRUE(said.hasMatch()) << r.err.toStdString();
    EXPECT_GE(said.captured(1).toDouble(), 2.5) << said.captured(0).toStdString();
    EXPECT_GT(said.captured(2).toDouble(), said.captured(1).toDouble());
    // Once, and again only for a step of a quarter more (the busier the machine, the more steps):
    // never an exchange's line. The figures are rounded to 0.1 ms below 10, to 1 ms above.
    auto rounding = [](double ms) { return ms < 10 ? 0.05 : 0.5; };
    double saidMs = 0;
    for (auto it = note.globalMatch(r.err); it.hasNext();) {
        const double waiting = it.next().captured(2).toDouble();
        EXPECT_GE(waiting + rounding(waiting), 1.25 * (saidMs - rounding(saidMs)))
            << r.err.toStdString();
        saidMs = waiting;
    }
    const QJsonObject stats = readJsonFile(path("values.json"))["stats"].toObject();
    if (c.sim.contains("--repeat-ms")) {
        EXPECT_GT(stats["repeats"].toInt(), 0);
    }
    EXPECT_GT(stats["guardMs"].toDouble(), 3.0);
    const QRegularExpression statsLine(
        QStringLiteral(R"(^stats: .*, echoes \d+, repeats %1, guard \d+\.\d\d ms$)")
            .arg(stats["repeats"].toInt()),
        QRegularExpression::MultilineOption);
    EXPECT_TRUE(statsLine.match(r.out).hasMatch()) << r.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RepeatingLineTest,
    ::testing::Values(
        LineCase{"PtyRepeatsEveryReply", {"--repeat-ms", "3"}, {}, false},
        LineCase{"PtyRepeatsEveryReplyNoGap", {"--repeat-ms", "3"}, {"--silence-ms", "0"}, false},
        LineCase{"PtyCopyAlone", {"--copy-every", "3", "--copy-gap-ms", "20"}, {}, false},
        // The first copy hits the last read of the first pass (A, B, C and A again): its right
        // reply comes in the next pass's first exchange, before the pass is shown.
        LineCase{
            "PtyCopyAloneAtThePassEnd", {"--copy-every", "4", "--copy-gap-ms", "20"}, {}, false},
        // The right reply comes about two turnarounds after the copy: in the next exchange, at
        // that request's usual time, with the PLC's own reply to it one turnaround later.
        LineCase{"PtyCopyAloneTwoTurnaroundsAhead",
                 {"--copy-every", "2", "--copy-gap-ms", "22"},
                 {},
                 false},
        LineCase{"TcpRepeatsEveryReply", {"--repeat-ms", "3"}, {}, true},
        LineCase{"TcpCopyAlone", {"--copy-every", "3", "--copy-gap-ms", "20"}, {}, true}),
    [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

}  // namespace
