// SPDX-License-Identifier: MIT
// Log lines that outside input repeats: one line per kind and interval, the last line held back
// with the count of the others when the interval is over, kinds apart, and nothing counted lost
// at the end; the limiter's own thread logs a count in time.
#include "engine/log_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using host::RepeatedLines;

namespace {

// One step: at `at` ms, a line of `kind` (nullptr: only the time passes, as the limiter's
// thread sees it; "end": the limiter ends).
struct Step {
    qint64 at;
    const char* kind;
    const char* line;
};

struct LimitCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> logged;  // "AT LINE" for every line that goes out, in order
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LogLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LogLimits, OneLinePerKindAndIntervalWithTheCountOfTheRest) {
    RepeatedLines lines(10000);
    std::vector<std::string> logged;
    for (const Step& s : GetParam().steps) {
        const std::string kind = s.kind ? s.kind : "";
        const QStringList out =
            kind == "end" ? lines.drain(s.at)
            : s.kind ? lines.take(QString::fromLatin1(s.kind), QString::fromLatin1(s.line), s.at)
                     : lines.due(s.at);
        for (const QString& l : out) logged.push_back(std::to_string(s.at) + " " + l.toStdString());
    }
    EXPECT_EQ(logged, GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLimits,
    ::testing::ValuesIn(std::vector<LimitCase>{
        {"ALoneLineGoesOutAtOnceAndLeavesNothingBehind",
         {{0, "a", "a1"}, {10000, nullptr, nullptr}, {30000, "end", nullptr}},
         {"0 a1"}},
        {"AStreamGivesOneLineAnIntervalWithTheCount",
         {{0, "a", "a1"},
          {1000, "a", "a2"},
          {2000, "a", "a3"},
          {9999, "a", "a4"},
          {10000, nullptr, nullptr},
          {12000, "a", "a5"},
          {15000, "a", "a6"},
          {20000, nullptr, nullptr},
          {30000, nullptr, nullptr},
          {30001, "a", "a7"}},
         {"0 a1", "10000 a4 ... and 2 more like it in the last 10 s",
          "20000 a6 ... and 1 more like it in the last 10 s", "30001 a7"}},
        {"OneLineHeldBackGoesOutAsItIs",
         {{0, "a", "a1"}, {5000, "a", "a2"}, {10000, nullptr, nullptr}},
         {"0 a1", "10000 a2"}},
        {"KindsAreCountedApart",
         {{0, "a", "a1"},
          {1, "b", "b1"},
          {2, "a", "a2"},
          {3, "a", "a3"},
          {4, "b", "b2"},
          {10001, nullptr, nullptr}},
         {"0 a1", "1 b1", "10001 a3 ... and 1 more like it in the last 10 s", "10001 b2"}},
        // A line that comes after its interval ended, before the thread saw it: the count goes
        // first and the line is held back in the interval it began.
        {"TheCountGoesBeforeALateLine",
         {{0, "a", "a1"}, {4000, "a", "a2"}, {6000, "a", "a3"}, {10500, "a", "a4"}},
         {"0 a1", "10500 a3 ... and 1 more like it in the last 11 s"}},
        {"APlaceMarkerInTheLineStaysAsItIs",
         {{0, "a", "a1"}, {1, "a", "x %2 %1"}, {2, "a", "x %2 %1"}, {10000, nullptr, nullptr}},
         {"0 a1", "10000 x %2 %1 ... and 1 more like it in the last 10 s"}},
        {"WhatIsHeldBackGoesOutAtTheEnd",
         {{0, "a", "a1"}, {1000, "a", "a2"}, {2000, "a", "a3"}, {3000, "end", nullptr}},
         {"0 a1", "3000 a3 ... and 1 more like it in the last 3 s"}},
    }),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// The limiter's thread logs the count once the interval is over, with no further line to wake
// it; the count of a stream that is still held back goes out when the limiter ends.
TEST(LogLimiter, ItsThreadLogsTheCountInTimeAndItsEndWhatIsLeft) {
    std::mutex m;
    QStringList logged;
    const auto lines = [&] {
        std::lock_guard<std::mutex> lock(m);
        return logged;
    };
    {
        host::LogLimiter limiter(
            [&](const QString& l) {
                std::lock_guard<std::mutex> lock(m);
                logged << l;
            },
            50);
        for (int i = 0; i < 1000; ++i)
            limiter.log(QStringLiteral("a"), QStringLiteral("a%1").arg(i));
        // On a loaded machine the loop may outlast an interval or two: the counts add up all the
        // same, and the last line held back goes out with no further line to wake the thread.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!lines().last().startsWith(QStringLiteral("a999")) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(lines().last().startsWith(QStringLiteral("a999")))
            << lines().join('|').toStdString();
        EXPECT_EQ(lines()[0], QStringLiteral("a0"));
        limiter.log(QStringLiteral("b"), QStringLiteral("b0"));
        limiter.log(QStringLiteral("b"), QStringLiteral("b1"));
        limiter.log(QStringLiteral("b"), QStringLiteral("b2"));
    }
    int counted = 0;
    for (const QString& l : lines()) {
        const int at = l.indexOf(QStringLiteral(" ... and "));
        counted += 1 + (at < 0 ? 0 : l.mid(at + 9).section(QLatin1Char(' '), 0, 0).toInt());
    }
    EXPECT_EQ(counted, 1003) << lines().join('|').toStdString();
    EXPECT_TRUE(lines().last().startsWith(QStringLiteral("b2 ... and 1 more like it")))
        << lines().join('|').toStdString();
}

}  // namespace
