// SPDX-License-Identifier: MIT
// The pass loop on the fake driver and PLC: what it hands the observers, one queue for every
// write, the cap on passes spent waiting for writes, and a write's value that is not the PLC's.
#include "cli/write_option.h"
#include "engine/poller.h"

#include "fake_driver.h"

#include <gtest/gtest.h>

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
    QVector<QByteArray> requests;
    QStringList notes;
    bool wantsRows() const override { return rows; }
    bool wantsExchanges() const override { return exchanges; }
    void passEnded(const host::PassModel& p) override { passes.append(p); }
    void exchanged(const host::ExchangeRecord& r) override {
        results.append(r.result);
        requests.append(r.request);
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
