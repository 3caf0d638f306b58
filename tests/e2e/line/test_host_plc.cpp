// SPDX-License-Identifier: MIT
// tessal-host and tessal-plcsim as separate processes over the simulator's pseudo-terminal: the
// driver, loaded by the host, polls the simulated PLC and writes to it.
#include "host_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using namespace e2e;

namespace {

// Every area, blocks that the driver merges and blocks it cuts at maxBlockLength, both discrete-input
// blocks (area 0 bytes 45.. lie in the range the map shares with area 2).
const QVector<Var> kAllAreas = {
    {"In.A", 0, "0.0", 16},      {"In.B", 0, "2.3", 5},     {"In.High", 0, "45.0", 12},
    {"Coil.A", 1, "0.0", 8},     {"Coil.B", 1, "4.4", 3},   {"Flag.A", 2, "0.0", 10},
    {"Flag.B", 2, "20.0", 40},   {"Word.A", 3, "0", 4},     {"Word.B", 3, "20", 2},
    {"Word.Long", 3, "100", 40}, {"Word.One", 3, "300", 1},
};

}  // namespace

// Each option is checked with EXPECT, so one run names every option missing from the help text.
TEST(HostCommandLine, HelpDescribesEveryOption) {
    const RunResult help = run(HOST_PATH, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option :
         {"--library", "--project", "--port", "--baud", "--parity", "--data-bits", "--stop-bits",
          "--timeout-ms", "--silence-ms", "--turnaround-ms", "--quiet-ms", "--echo", "--passes",
          "--write", "--trace", "--plain", "--values-out", "--quiet"})
        EXPECT_TRUE(help.out.contains(option)) << option;
}

// Every case has to end the host with exit code 2 and a message that leads to the spot: the
// entry's zero-based index, its label or the key at fault.
TEST_F(HostPlcTest, BadProjectFilesExit2NamingTheEntry) {
    struct Case {
        QByteArray json;
        QStringList expected;  // all must appear in the message
    };
    // In the first and third cases the bad entry is the second one, so the message must say index
    // 1. The last case is JSON cut short, with no entry to point at, so the message names the file
    // instead.
    const Case cases[] = {
        {R"({"variables":[{"label":"A","area":1,"address":"0.0","count":1},
                          {"label":"Tank.Level","area":5,"address":"20","count":2}]})",
         {"variables[1]", "Tank.Level", "area"}},
        {R"({"variables":[{"label":"A","area":3,"address":"0","count":0}]})",
         {"variables[0]", "count"}},
        {R"({"variables":[{"label":"A","area":3,"address":"0","count":1},
                          {"label":"A","area":3,"address":"2","count":1}]})",
         {"variables[1]", "\"A\""}},
        {R"({"settings":{"retryLimit":"two"},"variables":[]})", {"retryLimit"}},
        {R"({"variables":[)", {"bad.json"}},
    };
    // A running simulator gives the host a valid port, which leaves the project file as the only
    // thing wrong in the run.
    Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());
    for (const Case& c : cases) {
        ASSERT_TRUE(writeFile(path("bad.json"), c.json));
        const RunResult r = runHost(path("bad.json"), sim.device(), {"--passes", "1"});
        EXPECT_EQ(r.exitCode, 2) << c.json.toStdString();
        for (const QString& word : c.expected)
            EXPECT_TRUE(r.err.contains(word))
                << word.toStdString() << " not in: " << r.err.toStdString();
    }
}

TEST_F(HostPlcTest, EveryAreaIsReadWithThePlcValues) {
    Sim sim({"--quiet", "--stations", "3", "--dump", path("dump.json")});
    ASSERT_TRUE(sim.ready());
    // The variables name no station, so defaultStation has to send them to station 3. A
    // maxBlockLength of 4 is far below the 40 words of Word.Long, which must still come back whole
    // and in order.
    const QString project = writeProject({{"defaultStation", 3}, {"maxBlockLength", 4}}, kAllAreas);
    const RunResult r = runHost(project, sim.device(), {"--passes", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    expectInitialValues(kAllAreas, 3, "station 3");
    const HostStats st = statsLine(r.out);
    // The comparison of good replies with frames sent would also hold for 0 and 0; this check
    // rules out a run that sent nothing.
    EXPECT_GT(st.framesSent, 0) << r.out.toStdString();
    EXPECT_EQ(st.failures, 0);
    EXPECT_EQ(st.retries, 0);
    EXPECT_EQ(st.repliesGood, st.framesSent);
    // The dump is read after the simulator has ended, so its counts cover the whole run.
    ASSERT_EQ(sim.stop(), 0);
    const QJsonObject stats = readJsonFile(path("dump.json"))["stats"].toObject();
    // Both ends of the line count the frames independently: one lost on the way, or counted at one
    // end only, breaks the equality.
    EXPECT_EQ(stats["requests"].toInt(), st.framesSent);
    EXPECT_EQ(stats["writes"].toInt(), 0);
}

// One host writes, a second reads back, then the simulator's log and dump are compared. The
// expected values, log lines and registers are the same for both variants; only the recordFrames
// counter differs.
TEST_F(HostPlcTest, WritesReachThePlcAndAreReadBack) {
    for (int variant : {0, 1}) {
        SCOPED_TRACE(variant ? "record frames" : "Modbus frames");
        // A directory per variant keeps the first run's log and dump from being taken for the
        // second's.
        QTemporaryDir runDir;
        const QString log = runDir.filePath("writes.log");
        Sim sim({"--quiet", "--write-log", log, "--dump", runDir.filePath("dump.json")});
        ASSERT_TRUE(sim.ready());
        // Single and multiple elements take different write functions, as the log below shows: Reg
        // goes out with function 6 and Regs with 16, while the three bits of Coils become three
        // writes with function 5.
        const QVector<Var> vars = {
            {"Coil", 1, "2.1", 1}, {"Coils", 1, "5.0", 3}, {"Flag", 2, "3.0", 1},
            {"Reg", 3, "20", 1},   {"Regs", 3, "40", 3},   {"In", 0, "0.0", 8},
        };
        const QString project = writeProject({{"frameVariant", variant}}, vars);
        const RunResult r =
            runHost(project, sim.device(),
                    {"--passes", "3", "--write", "Coil=1", "--write", "Coils=1,0,1", "--write",
                     "Flag=1", "--write", "Reg=0x1234", "--write", "Regs=1,2,65535"});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QMap<QString, QVector<int>> written = {
            {"Coil", {1}},     {"Coils", {1, 0, 1}},    {"Flag", {1}},
            {"Reg", {0x1234}}, {"Regs", {1, 2, 65535}},
        };
        auto got = values();
        for (auto it = written.begin(); it != written.end(); ++it)
            EXPECT_EQ(got.value(it.key()), it.value()) << it.key().toStdString();
        // Nothing writes to the inputs, so they must still hold the initial values of station 1.
        EXPECT_EQ(got.value("In"), initialValues(vars[5], 1));

        // a second host, without writes, reads the values back from the PLC
        const RunResult again = runHost(project, sim.device(), {"--passes", "1"});
        EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
        got = values();
        for (auto it = written.begin(); it != written.end(); ++it)
            EXPECT_EQ(got.value(it.key()), it.value()) << "read back: " << it.key().toStdString();

        ASSERT_EQ(sim.stop(), 0);
        QStringList lines = readLines(log);
        // The order in which the host sends its writes is not part of the check, so both lists are
        // sorted as text.
        lines.sort();
        // A line holds station, function, address and values. Bits count from 1: "2.1" is 2 * 8 +
        // 1 + 1 = 18. Area 2 lies 320 higher: "3.0" is 3 * 8 + 1 + 320 = 345. Area 3 is addressed
        // in bytes, two to a register, from 40101: "20" is 40101 + 10 = 40111.
        QStringList expected = {"1 5 18 1",
                                "1 5 41 1",
                                "1 5 42 0",
                                "1 5 43 1",
                                "1 5 345 1",
                                "1 6 40111 4660",
                                "1 16 40121 1 2 65535"};
        expected.sort();
        EXPECT_EQ(lines, expected);
        const QJsonObject dump = readJsonFile(runDir.filePath("dump.json"));
        const QJsonObject st1 = dump["stations"].toArray()[0].toObject();
        // The whole object is compared, so a write that also hit a neighbouring register would
        // show.
        EXPECT_EQ(st1["holdingRegisters"].toObject(),
                  QJsonObject({{"40111", 0x1234}, {"40121", 1}, {"40122", 2}, {"40123", 65535}}));
        // Coil 42 was written as 0: it is in the log but must not be listed here.
        EXPECT_EQ(st1["coils"].toObject(),
                  QJsonObject({{"18", 1}, {"41", 1}, {"43", 1}, {"345", 1}}));
        const QJsonObject stats = dump["stats"].toObject();
        // Record frames must be seen with variant 1 and be absent with variant 0.
        EXPECT_EQ(stats["recordFrames"].toInt() > 0, variant == 1);
        if (variant == 1) {
            EXPECT_EQ(stats["recordFrames"].toInt(), stats["requests"].toInt());
        }
    }
}

// The same variables and block limit as in EveryAreaIsReadWithThePlcValues, so merging and cutting
// are checked in the second framing too.
TEST_F(HostPlcTest, RecordFrameVariantReadsEveryArea) {
    Sim sim({"--quiet", "--stations", "2", "--dump", path("dump.json")});
    ASSERT_TRUE(sim.ready());
    const QString project = writeProject(
        {{"frameVariant", 1}, {"defaultStation", 2}, {"maxBlockLength", 4}}, kAllAreas);
    const RunResult r = runHost(project, sim.device(), {"--passes", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    expectInitialValues(kAllAreas, 2, "record frames");
    EXPECT_EQ(statsLine(r.out).failures, 0);
    ASSERT_EQ(sim.stop(), 0);
    const QJsonObject stats = readJsonFile(path("dump.json"))["stats"].toObject();
    EXPECT_GT(stats["recordFrames"].toInt(), 0);
    EXPECT_EQ(stats["recordFrames"].toInt(), stats["requests"].toInt());
}

TEST_F(HostPlcTest, MultiStationKeepsStationsApartAndBroadcastsReachAll) {
    Sim sim({"--quiet", "--stations", "1,2,5", "--write-log", path("writes.log"), "--dump",
             path("dump.json")});
    ASSERT_TRUE(sim.ready());
    QVector<Var> vars;
    // The three stations use the same addresses under different labels, so only the station number
    // tells their requests apart.
    for (int s : {1, 2, 5}) {
        vars << Var{QString("S%1.Words").arg(s), 3, "20", 3, s}
             << Var{QString("S%1.Flags").arg(s), 2, "1.0", 12, s}
             << Var{QString("S%1.In").arg(s), 0, "0.0", 8, s};
    }
    // Station 0 is the Modbus broadcast address: the stations take the write and none answers. The
    // host therefore has no value of All.Set to check, and the proof lies in the simulator's dump.
    vars << Var{"S5.Set", 3, "60", 1, 5} << Var{"All.Set", 3, "80", 1, 0};
    const QString project = writeProject({{"multiStation", 1}}, vars);
    const RunResult r = runHost(project, sim.device(),
                                {"--passes", "3", "--turnaround-ms", "20", "--write", "S5.Set=777",
                                 "--write", "All.Set=9"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const auto got = values();
    // The first nine entries are the three per station that nothing writes to; S5.Set and All.Set
    // follow at indexes 9 and 10.
    for (const Var& v : vars.mid(0, 9))
        EXPECT_EQ(got.value(v.label), initialValues(v, v.station)) << v.label.toStdString();
    EXPECT_EQ(got.value("S5.Set"), QVector<int>({777}));
    EXPECT_EQ(statsLine(r.out).failures, 0);
    ASSERT_EQ(sim.stop(), 0);

    QStringList lines = readLines(path("writes.log"));
    lines.sort();
    // The broadcast is logged once, under station 0, though three stations take it.
    EXPECT_EQ(lines, QStringList({"0 6 40141 9", "5 6 40131 777"}));
    const QJsonArray stations = readJsonFile(path("dump.json"))["stations"].toArray();
    ASSERT_EQ(stations.size(), 3);
    for (const QJsonValue& st : stations) {
        const int s = st.toObject()["station"].toInt();
        // Every station must hold the broadcast 9, and 777 may appear at station 5 alone.
        QJsonObject expected{{"40141", 9}};
        if (s == 5) expected["40131"] = 777;
        EXPECT_EQ(st.toObject()["holdingRegisters"].toObject(), expected) << "station " << s;
    }
}

// Every fault kind, more often in all than retryLimit allows but never twice in a row: the host
// counts the allowance per request, so every request must end well, the host's retries must match
// the faults the simulator injected, and the values, read and written, must be the PLC's. With
// --shared-retry-count the driver's own count runs on across requests and gives requests up.
TEST_F(HostPlcTest, EachFaultKindIsRecoveredWithinTheRetryLimit) {
    struct Case {
        const char* name;
        QStringList simArgs;
        QStringList hostArgs;
        const char* statsKey;  // simulator counter of the injected faults; null: no faults
        bool sharedCount = false;
    };
    // With a fault at every fourth frame the retry is the next frame and goes through, so one
    // retry is enough each time. The drop case shortens the timeout because each lost reply costs
    // a full one. For answers in pieces, the silence of 200 ms lies well above the 30 ms between
    // pieces, so a pause inside a reply is not taken for its end.
    const Case cases[] = {
        {"drop", {"--drop-every", "4"}, {"--timeout-ms", "250"}, "dropped"},
        {"corrupt", {"--corrupt-every", "4"}, {}, "corrupted"},
        {"exception", {"--exception-every", "4"}, {}, "exceptions"},
        {"delay", {"--delay-ms", "60"}, {}, nullptr},
        {"echo", {"--echo"}, {"--echo"}, nullptr},
        {"answers in pieces", {"--split-ms", "30"}, {"--silence-ms", "200"}, nullptr},
        {"exception, driver's shared count",
         {"--exception-every", "4"},
         {"--shared-retry-count"},
         "exceptions",
         true},
    };
    const int retryLimit = 1;
    const QVector<Var> vars = {{"In", 0, "0.0", 16},
                               {"Coil", 1, "0.0", 8},
                               {"Flag", 2, "0.0", 8},
                               {"Words", 3, "0", 4},
                               {"Set", 3, "40", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir runDir;
        QStringList simArgs = c.simArgs;
        simArgs << "--quiet"
                << "--dump" << runDir.filePath("dump.json");
        Sim sim(simArgs);
        ASSERT_TRUE(sim.ready());
        const QString project = writeProject({{"retryLimit", retryLimit}}, vars);
        QStringList hostArgs = c.hostArgs;
        hostArgs << "--passes"
                 << "3"
                 << "--write"
                 << "Set=4660";
        const RunResult r = runHost(project, sim.device(), hostArgs);
        const HostStats st = statsLine(r.out);
        ASSERT_EQ(sim.stop(), 0);
        const QJsonObject dump = readJsonFile(runDir.filePath("dump.json"));
        // Cases without a counter keep injected at 0, so the check below demands that they run
        // without a single retry.
        const int injected = c.statsKey ? dump["stats"].toObject()[c.statsKey].toInt() : 0;
        if (c.statsKey) {
            EXPECT_GT(injected, retryLimit) << r.out.toStdString();
        }
        // The shared count makes the host give requests up, so exit code and values are not
        // checked. Each injected fault must still be accounted for, as a retry or as a failure.
        if (c.sharedCount) {
            EXPECT_GE(st.failures, 1) << r.out.toStdString();
            EXPECT_EQ(st.retries + st.failures, injected);
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(st.failures, 0) << r.out.toStdString();
        EXPECT_EQ(st.retries, injected);
        const auto got = values();
        for (const Var& v : vars.mid(0, 4))
            EXPECT_EQ(got.value(v.label), initialValues(v, 1)) << v.label.toStdString();
        EXPECT_EQ(got.value("Set"), QVector<int>({4660}));
        EXPECT_EQ(dump["stations"].toArray()[0].toObject()["holdingRegisters"].toObject(),
                  QJsonObject({{"40121", 4660}}));
    }
}

// Every reply is dropped, so the request and its one retry both time out. Exit code 1 sets a
// silent PLC apart from the 2 of a bad project file.
TEST_F(HostPlcTest, AnUnreachablePlcExits1) {
    Sim sim({"--quiet", "--drop-every", "1"});
    ASSERT_TRUE(sim.ready());
    const QString project = writeProject({{"retryLimit", 1}}, {{"Words", 3, "0", 2}});
    const RunResult r = runHost(project, sim.device(), {"--passes", "1", "--timeout-ms", "100"});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    const HostStats st = statsLine(r.out);
    EXPECT_EQ(st.repliesGood, 0) << r.out.toStdString();
    EXPECT_GE(st.failures, 1);
}

// The port disappears under the host (the simulator ends, as when an adapter is unplugged) and comes
// back at the same path: the host keeps polling the new one instead of ending.
TEST_F(HostPlcTest, HostReopensAPortThatCameBack) {
    // The host is given the link's path, which stays the same while the pseudo-terminal behind it
    // is replaced.
    const QString link = path("plc");
    const QVector<Var> vars = {{"Words", 3, "0", 2}, {"Flags", 2, "0.0", 8}};
    const QString project = writeProject({}, vars);
    // Held by pointer so that the first simulator can be destroyed before the second takes over
    // the same link.
    auto first = std::make_unique<Sim>(QStringList{"--link", link});
    ASSERT_TRUE(first->ready());
    e2e::ChildProcess host;
    // Started directly instead of through runHost, because the test has to act while the host
    // runs. With --passes 0 it polls until it is told to end.
    host.start(HOST_PATH, {"--library", DRIVER_LIBRARY_PATH, "--project", project, "--port", link,
                           "--passes", "0", "--quiet", "--values-out", path("values.json")});
    ASSERT_TRUE(host.waitForStarted(10000));
    // The port must vanish under a host that is already polling, so the test first waits for the
    // simulator to report answers.
    EXPECT_TRUE(first->waitForOutput("answered", 15000));
    EXPECT_EQ(first->stop(), 0);
    first.reset();

    Sim second({"--link", link, "--stations", "1"});
    ASSERT_TRUE(second.ready());
    // Answers from the second simulator prove the reopen: the host's old port ended with the first
    // one.
    EXPECT_TRUE(second.waitForOutput("answered", 30000))
        << "the host did not come back to the port";
    host.terminate();  // SIGTERM: the host ends its run and writes its values
    if (!host.waitForFinished(20000)) {
        // FAIL leaves the test at once, so the host is killed and waited for beforehand.
        host.kill();
        host.waitForFinished(5000);
        FAIL() << "the host did not end on SIGTERM";
    }
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0) << host.readAllStandardError().toStdString();
    expectInitialValues(vars, 1, "after the reopen");
    EXPECT_EQ(second.stop(), 0);
}
