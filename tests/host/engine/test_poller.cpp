// SPDX-License-Identifier: MIT
// The pass loop on the fake driver and PLC: what it hands the observers, one queue for every
// write, the cap on passes spent waiting for writes, and a write's value that is not the PLC's.
#include "cli/write_option.h"
#include "engine/poller.h"

#include "fake_driver.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>

#include <array>

namespace {

const QByteArray kProject = R"({"variables": [
    {"label": "Level", "area": 3, "address": "0", "count": 1},
    {"label": "Lamps", "area": 1, "address": "0.0", "count": 3}]})";

host::WriteAnswer commandLineWrite(const host::Project& p, const char* arg) {
    host::WriteAnswer w;
    QString error;
    EXPECT_TRUE(host::parseWrite(QLatin1String(arg), p, &w, &error)) << error.toStdString();
    return w;
}

struct Recorder : host::PassObserver {
    bool rows = true;
    bool exchanges = false;
    QVector<host::PassModel> passes;
    QVector<int> results;  // of the exchanges seen
    QVector<int> stations;
    QVector<QByteArray> requests;
    // Of each exchange seen, on the wall clock: sent, request's end, reply's end, exchange's end.
    QVector<std::array<qint64, 4>> wallUs;
    QStringList notes;
    bool wantsRows() const override { return rows; }
    bool wantsExchanges() const override { return exchanges; }
    void passEnded(const host::PassModel& p) override { passes.append(p); }
    void exchanged(const host::ExchangeRecord& r) override {
        results.append(r.result);
        stations.append(r.station);
        requests.append(r.request);
        wallUs.append({r.wallUs(r.line.sentUs), r.wallUs(r.line.requestEndUs),
                       r.wallUs(r.line.replyEndUs), r.wallUs(r.line.endedUs)});
    }
    void note(host::NoteKind, const QString& m) override { notes << m; }
};

}  // namespace

// --passes 2 and a write of 3 bits that the driver takes and never sends: the run waits one pass
// more than its passes and one per write request, then ends with the write outstanding.
TEST(Poller, ExtraPassesForUnconfirmedWritesAreCapped) {
    const host::Project project = fake::project(kProject);
    fake::Driver driver;
    driver.sendsWrites = false;
    fake::Plc* plc = nullptr;
    auto line = fake::lineTo(&plc);
    QString error;
    ASSERT_TRUE(line->open(&error));
    host::PollOptions options;
    options.passes = 2;
    options.writes.append(commandLineWrite(project, "Lamps=1,0,1"));
    host::Poller poller(driver.api(), *line, project, options);
    int rounds = 0;
    EXPECT_EQ(poller.run([&] { return ++rounds > 100000; }), host::PollEnd::PassesDone);
    EXPECT_EQ(driver.writeIds.size(), 1);
    EXPECT_EQ(poller.stats().passes, 2u + 1u + 3u);
    EXPECT_EQ(poller.writes().outstanding(), 1);
    EXPECT_FALSE(poller.writes().allConfirmed());
}

// Every observer gets each pass by copy (with the rows only when it wants them), the exchanges
// when it asks for them, and the end of the run; the --write values and a front end's writes go
// through one queue, with one sequence of ids that reaches the driver as the writes' hostId.
TEST(Poller, ObserversGetThePassesAndWritesShareOneQueue) {
    const host::Project project = fake::project(kProject);
    fake::Driver driver;
    fake::Plc* plc = nullptr;
    auto line = fake::lineTo(&plc);
    QString error;
    ASSERT_TRUE(line->open(&error));
    Recorder monitor;
    monitor.exchanges = true;
    Recorder quiet;
    quiet.rows = false;
    host::WriteQueue queue;
    host::PollOptions options;
    options.passes = 3;
    options.observers = {&monitor, &quiet};
    options.queue = &queue;
    options.writes.append(commandLineWrite(project, "Lamps=1"));
    host::Poller poller(driver.api(), *line, project, options);
    const host::WriteAnswer fromFrontEnd =
        host::WriteAdmission(project, host::FrontEnd::CommandLine)
            .admit(QStringLiteral("Level"), QStringLiteral("7"));
    ASSERT_TRUE(fromFrontEnd.ok()) << fromFrontEnd.reason().toStdString();
    EXPECT_EQ(queue.submit(fromFrontEnd), 2u);  // the --write value has id 1
    int rounds = 0;
    poller.run([&] { return ++rounds > 100000; });

    // The front end's write goes out at once; the --write value after the first pass.
    EXPECT_EQ(driver.writeIds, (QVector<int>{2, 1}));
    EXPECT_TRUE(poller.writes().allConfirmed());
    EXPECT_EQ(plc->written, (QVector<QPair<int, int>>{{40101, 7}, {1, 0xFF00}}));
    ASSERT_GE(monitor.passes.size(), 2);
    EXPECT_EQ(monitor.passes.last().kind, host::PassKind::Final);
    EXPECT_EQ(monitor.passes.first().kind, host::PassKind::Pass);
    EXPECT_EQ(monitor.passes.first().pass.number, 1u);
    for (const host::PassModel& p : monitor.passes) {
        ASSERT_EQ(p.rows.size(), 2);
        EXPECT_GE(p.rows[0].changedMs, 0);
    }
    EXPECT_EQ(monitor.passes.last().rows[0].values, QVector<int>{7});  // read back
    EXPECT_EQ(quiet.passes.size(), monitor.passes.size());
    for (const host::PassModel& p : quiet.passes) EXPECT_TRUE(p.rows.isEmpty());
    EXPECT_TRUE(quiet.results.isEmpty());
    ASSERT_EQ(quint64(monitor.results.size()), poller.stats().framesSent);
    EXPECT_EQ(monitor.requests, plc->requests);
    EXPECT_EQ(monitor.results.first(), 1);
    // Each exchange's times on the wall clock, in the order they happened on the line.
    const qint64 nowUs = QDateTime::currentMSecsSinceEpoch() * 1000;
    for (const std::array<qint64, 4>& t : monitor.wallUs) {
        EXPECT_GT(t[0], nowUs - 60000000);
        EXPECT_LE(t[0], t[1]);
        EXPECT_LE(t[1], t[2]);
        EXPECT_LE(t[2], t[3]);
        EXPECT_LE(t[3], nowUs + 1000);
    }
}

// Under a writeMode that changes the local image only, the admission lets a --write do just
// that: the poller says so once, the image holds the value as written, and nothing goes out.
TEST(Poller, AnImageOnlyWriteChangesTheImageAndSaysSo) {
    const host::Project project = fake::project(R"({"settings": {"writeMode": 1}, "variables": [
        {"label": "Level", "area": 3, "address": "0", "count": 1},
        {"label": "Set", "area": 3, "address": "20", "count": 1}]})");
    fake::Driver driver;
    fake::Plc* plc = nullptr;
    auto line = fake::lineTo(&plc);
    QString error;
    ASSERT_TRUE(line->open(&error));
    Recorder console;
    host::PollOptions options;
    options.passes = 1;  // the write goes in after the first pass; no read comes after it
    options.observers = {&console};
    options.writes.append(commandLineWrite(project, "Set=9"));
    host::Poller poller(driver.api(), *line, project, options);
    int rounds = 0;
    poller.run([&] { return ++rounds > 100000; });
    EXPECT_TRUE(plc->written.isEmpty());
    EXPECT_EQ(console.notes.filter(QStringLiteral("changes the local image only")).size(), 1)
        << console.notes.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(poller.writes().allConfirmed());
    const QVector<host::ValueRow> rows = poller.readValues();
    EXPECT_EQ(rows[1].values, QVector<int>{9});
    EXPECT_EQ(rows[1].sourceOf(0), host::ValueSource::Written);
}

// The driver puts a write's value into its image when it builds the request; a write that is
// then given up leaves that value in the image, and it is not shown as the PLC's.
TEST(Poller, AWriteThatWasGivenUpLeavesItsValueUnknown) {
    const host::Project project = fake::project(
        R"({"settings": {"retryLimit": 0},
            "variables": [{"label": "Set", "area": 3, "address": "0", "count": 1}]})");
    fake::Driver driver;
    fake::Plc* plc = nullptr;
    auto line = fake::lineTo(&plc);
    plc->silentAt.insert(40101);  // the write is never answered
    QString error;
    ASSERT_TRUE(line->open(&error));
    host::PollOptions options;
    options.passes = 1;
    options.writes.append(commandLineWrite(project, "Set=0x34"));
    host::Poller poller(driver.api(), *line, project, options);
    int rounds = 0;
    poller.run([&] { return ++rounds > 100000 || driver.givenUp > 0; });
    ASSERT_EQ(driver.givenUp, 1);
    EXPECT_EQ(poller.writes().entries().first().failCode, 41);
    const QVector<host::ValueRow> rows = poller.readValues();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].values, QVector<int>{0x34});  // what the image holds
    EXPECT_FALSE(rows[0].known(0));                 // and is not shown as the PLC's
    EXPECT_EQ(rows[0].sourceOf(0), host::ValueSource::Unconfirmed);
}

// ---- the age of a write ------------------------------------------------------------------------

namespace {

// A front end's writes through the admission, and the outcome of each as it came.
struct Told : host::WriteListener {
    QVector<host::WriteResult> results;
    qint64 atMs = -1;  // when the first came (host::writeClockMs)
    void writeEnded(quint64, const host::WriteRequest&, const host::WriteResult& r) override {
        if (atMs < 0) atMs = host::writeClockMs();
        results.append(r);
    }
};

struct AgeCase {
    const char* name;
    int failOpens;     // the attempts to open that fail once the line was lost (-1: all)
    bool openAtStart;  // else the line is down from the start
    host::WriteOutcome outcome;
    const char* reason;  // in the failure's reason
    int written;         // writes the PLC executed in all
};

void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.name; }

class PollerWriteAge : public ::testing::TestWithParam<AgeCase> {};

}  // namespace

// A page's write while the line is down waits for it, and ends failed once its age (here
// 300 ms) is past, however long the line stays away; one the driver held when the line was lost
// is taken back from the driver (it never goes out later from there) and waits the same way. Back
// within the age, the write goes out; once its age is past, never.
TEST_P(PollerWriteAge, AWriteEndsAtItsAgeAndIsNeverExecutedAfterwards) {
    const AgeCase& c = GetParam();
    const host::Project project = fake::project(R"({"variables": [
        {"label": "Level", "area": 3, "address": "0", "count": 1},
        {"label": "Set", "area": 3, "address": "20", "count": 1, "writable": true}]})");
    fake::Driver driver;
    fake::Plc* plc = nullptr;
    auto line = fake::lineTo(&plc);
    QString error;
    if (c.openAtStart) {
        ASSERT_TRUE(line->open(&error));
        plc->loseAfter = 0;  // the write's frame finds the port gone
    }
    plc->failOpens = c.failOpens;
    host::WriteQueue queue;
    host::PollOptions options;
    options.queue = &queue;
    options.writeMaxAgeMs = 300;
    host::Poller poller(driver.api(), *line, project, options);
    Told told;
    host::WriteAdmission page(project, host::FrontEnd::Page, true);
    page.attach(&queue, &told);
    host::WriteAnswer refusal;
    const qint64 submitted = host::writeClockMs();
    ASSERT_NE(page.submit(page.admit(QStringLiteral("Set"), QStringLiteral("7")), &refusal), 0u);
    // Until the outcome came and the line (once it is back) was polled a while after it.
    QElapsedTimer clock;
    clock.start();
    poller.run([&] {
        return clock.elapsed() > 10000 ||
               (!told.results.isEmpty() && (c.failOpens < 0 || poller.stats().passes >= 5));
    });
    ASSERT_EQ(told.results.size(), 1);
    EXPECT_EQ(told.results[0].outcome, c.outcome) << told.results[0].reason.toStdString();
    EXPECT_TRUE(told.results[0].reason.contains(QLatin1String(c.reason)))
        << told.results[0].reason.toStdString();
    EXPECT_EQ(plc->written.size(), c.written);
    if (c.outcome == host::WriteOutcome::Failed) {
        EXPECT_LT(told.atMs - submitted, 3000) << "it ends at its age, not when the line is back";
    }
    EXPECT_EQ(page.pending(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PollerWriteAge,
    ::testing::Values(
        AgeCase{"LineDownFromTheStart", -1, false, host::WriteOutcome::Failed,
                "not sent within its age of 300 ms (--write-max-age) while the line was down", 0},
        AgeCase{"LostWithTheWriteInTheDriverAndBackTooLate", 3, true, host::WriteOutcome::Failed,
                "while the line was down; it is never executed", 0},
        AgeCase{"LostWithTheWriteInTheDriverAndBackInTime", 0, true, host::WriteOutcome::Confirmed,
                "", 1}),
    [](const ::testing::TestParamInfo<AgeCase>& i) { return std::string(i.param.name); });

// A write whose reply does not come is sent again up to retryLimit times; a try that would go out
// past the write's age does not: the write ends failed, and the PLC may have executed it once.
TEST(Poller, AWriteIsNotTriedAgainPastItsAge) {
    const host::Project project = fake::project(R"({"settings": {"retryLimit": 9}, "variables": [
        {"label": "Level", "area": 3, "address": "0", "count": 1},
        {"label": "Set", "area": 3, "address": "20", "count": 1, "writable": true}]})");
    fake::Driver driver;
    fake::Plc* plc = nullptr;
    auto line = fake::lineTo(&plc, 50);
    plc->silentAt.insert(40111);  // the write (word 10) is never answered
    QString error;
    ASSERT_TRUE(line->open(&error));
    host::WriteQueue queue;
    host::PollOptions options;
    options.queue = &queue;
    options.writeMaxAgeMs = 120;
    host::Poller poller(driver.api(), *line, project, options);
    Told told;
    host::WriteAdmission page(project, host::FrontEnd::Page, true);
    page.attach(&queue, &told);
    host::WriteAnswer refusal;
    ASSERT_NE(page.submit(page.admit(QStringLiteral("Set"), QStringLiteral("7")), &refusal), 0u);
    QElapsedTimer clock;
    clock.start();
    poller.run([&] { return clock.elapsed() > 10000 || !told.results.isEmpty(); });
    ASSERT_EQ(told.results.size(), 1);
    EXPECT_EQ(told.results[0].outcome, host::WriteOutcome::Failed);
    EXPECT_TRUE(told.results[0].reason.contains(QLatin1String("the PLC may have executed it once")))
        << told.results[0].reason.toStdString();
    int tries = 0;
    for (const QByteArray& r : plc->requests) tries += quint8(r[1]) == 6 ? 1 : 0;
    EXPECT_GE(tries, 1);
    EXPECT_LE(tries, 4) << "sent again past its age";
    EXPECT_EQ(driver.givenUp, 1) << "once: the host had the driver give it up, unsent";
}

// The run's counts per station and for the line: station 1 answers, station 2 is silent (each
// request a time-out, tried once more, then given up), station 3 answers with an exception (no
// time-out, but no good reply either). The stations' counts add up to the line's; broadcasts
// count for the line only; the passes' times add up; and the page's writes are counted by how
// they ended, the admission's refusals among them.
TEST(Poller, CountsPerStationAndOfTheWrites) {
    const host::Project project =
        fake::project(R"({"settings": {"multiStation": 1, "retryLimit": 1}, "variables": [
        {"label": "A", "area": 3, "address": "0", "count": 1, "station": 1, "writable": true},
        {"label": "B", "area": 3, "address": "20", "count": 1, "station": 2},
        {"label": "C", "area": 3, "address": "40", "count": 1, "station": 3},
        {"label": "All", "area": 3, "address": "60", "count": 1, "station": 0,
         "writable": true}]})");
    fake::Driver driver;
    fake::Plc* plc = nullptr;
    auto line = fake::lineTo(&plc);
    plc->silentAt.insert(30111);
    plc->exceptionAt.insert(30121);
    QString error;
    ASSERT_TRUE(line->open(&error));
    Recorder seen;
    seen.rows = false;
    seen.exchanges = true;
    host::WriteQueue queue;
    host::PollOptions options;
    options.passes = 4;
    options.queue = &queue;
    options.observers = {&seen};
    host::Poller poller(driver.api(), *line, project, options);
    Told told;
    host::WriteAdmission page(project, host::FrontEnd::Page, true);
    page.attach(&queue, &told);
    host::WriteAnswer refusal;
    ASSERT_NE(page.submit(page.admit(QStringLiteral("A"), QStringLiteral("5")), &refusal), 0u);
    ASSERT_NE(page.submit(page.admit(QStringLiteral("All"), QStringLiteral("6")), &refusal), 0u);
    EXPECT_FALSE(page.admit(QStringLiteral("B"), QStringLiteral("1")).ok());  // not writable
    poller.run([] { return false; });
    ASSERT_FALSE(seen.passes.isEmpty());
    const host::PollStats& s = seen.passes.last().stats;
    // Each exchange is the station's its request went to, a retried one too.
    ASSERT_EQ(seen.stations.size(), seen.requests.size());
    for (int i = 0; i < seen.requests.size(); ++i)
        EXPECT_EQ(seen.stations[i], int(quint8(seen.requests[i][0]))) << i;

    ASSERT_EQ(s.stations.size(), 3);
    const host::StationCounts &one = s.stations[0], &two = s.stations[1], &three = s.stations[2];
    EXPECT_EQ(one.station, 1);
    EXPECT_EQ(two.station, 2);
    EXPECT_EQ(three.station, 3);
    EXPECT_GE(one.requests, 5u);  // four reads and the write
    EXPECT_EQ(one.good, one.requests);
    EXPECT_EQ(one.retries + one.failures + one.timeouts, 0u);
    for (const host::StationCounts* bad : {&two, &three}) {
        EXPECT_GE(bad->failures, 1u) << bad->station;
        EXPECT_EQ(bad->good, 0u) << bad->station;
        EXPECT_EQ(bad->retries, bad->failures) << bad->station;  // one more try each
        EXPECT_EQ(bad->requests, bad->retries + bad->failures) << bad->station;
    }
    EXPECT_EQ(two.timeouts, two.requests);
    EXPECT_EQ(three.timeouts, 0u);

    // The line's: the stations' and the broadcast (a request, judged good, of nobody's).
    EXPECT_EQ(s.framesSent, one.requests + two.requests + three.requests + 1);
    EXPECT_EQ(s.repliesGood, one.good + 1);
    EXPECT_EQ(s.retries, two.retries + three.retries);
    EXPECT_EQ(s.failures, two.failures + three.failures);
    EXPECT_EQ(s.timeouts, two.timeouts);
    EXPECT_GT(s.lastPassSeconds, 0);
    EXPECT_GT(s.passSeconds, s.lastPassSeconds);  // four passes, each in the sum
    EXPECT_LE(s.passSeconds, s.seconds + 0.001);

    ASSERT_EQ(told.results.size(), 2);
    EXPECT_EQ(s.writes.of(host::WriteOutcome::Confirmed), 1u);
    EXPECT_EQ(s.writes.of(host::WriteOutcome::Sent), 1u);
    EXPECT_EQ(s.writes.of(host::WriteOutcome::Refused), 1u);
    EXPECT_EQ(s.writes.of(host::WriteOutcome::Failed), 0u);
    EXPECT_EQ(s.writes.of(host::WriteOutcome::Superseded), 0u);
}
