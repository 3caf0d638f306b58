// SPDX-License-Identifier: MIT
// The poll loop's bookkeeping: where passes end, and what becomes of the --write values.
#include "cli/write_option.h"
#include "engine/poller.h"
#include "line/reply_match.h"

#include <gtest/gtest.h>

#include <memory>

using host::BlockKey;
using host::PassTracker;
using host::WriteTracker;

namespace {

PlcVar served(int direction, int hostId, int station) {
    PlcVar v{};
    v.direction = direction;
    v.hostId = hostId;
    v.station = station;
    return v;
}

// A read block of the driver's list, as DataCom names it (hostId -1).
BlockKey block(int area, int address, int count, const char* label) {
    PlcVar v = served(0, -1, 1);
    v.area = area;
    v.address = address;
    v.count = count;
    v.label = QLatin1String(label);
    return host::blockKeyOf(v);
}

const BlockKey A = block(3, 10, 13, "Tank.Level");
const BlockKey B = block(3, 30, 2, "Pump1.Speed");
const BlockKey C = block(1, 0, 4, "Pump1.Run");
const BlockKey kNone;

WriteTracker::Entry write(const char* label, int hostId, int station, int pieces) {
    WriteTracker::Entry e;
    e.label = QLatin1String(label);
    e.valueText = QStringLiteral("1");
    e.hostId = hostId;
    e.station = station;
    e.pieces = pieces;
    e.queued = true;
    return e;
}

}  // namespace

TEST(HostPassTracker, APassEndsWhenTheDriverSaysSo) {
    PassTracker t;
    EXPECT_FALSE(t.afterReply(1, A, false));
    EXPECT_FALSE(t.afterReply(1, B, false));
    EXPECT_FALSE(t.afterReply(1, host::blockKeyOf(served(1, 7, 1)), false));  // a write
    EXPECT_TRUE(t.afterReply(1, C, true));
    // Without failures a block coming round again is not a pass end of its own.
    EXPECT_FALSE(t.afterReply(1, A, false));
    EXPECT_FALSE(t.afterReply(1, B, false));
    EXPECT_FALSE(t.afterReply(1, C, false));
    EXPECT_FALSE(t.afterReply(1, A, false));
    EXPECT_TRUE(t.afterReply(100, B, true));
}

// A PLC that never answers: the driver never raises cycleFinished, yet passes go on, one per
// round of the read list, so that a run of N passes ends.
TEST(HostPassTracker, ADeadLineStillEndsAPassPerRoundOfTheReadList) {
    PassTracker t;
    int passes = 0;
    const BlockKey round[] = {A, B, C};
    for (int i = 0; i < 9; ++i) {
        EXPECT_FALSE(t.afterReply(0, kNone, false));  // retries finish nothing
        EXPECT_FALSE(t.afterReply(0, kNone, false));
        if (t.afterReply(41, round[i % 3], false)) ++passes;
        if (i == 3) {
            EXPECT_EQ(passes, 1);  // A, B, C, then A again
        }
    }
    EXPECT_EQ(passes, 2);  // A B C A, then B C A B: the 4th and the 8th request
}

TEST(HostPassTracker, OneFailureIsEnoughToEndThePassAtTheRound) {
    PassTracker t;
    EXPECT_FALSE(t.afterReply(1, A, false));
    EXPECT_FALSE(t.afterReply(44, B, false));
    EXPECT_FALSE(t.afterReply(1, C, false));
    EXPECT_TRUE(t.afterReply(1, A, false));
    // The next pass needs a failure of its own to end at the round.
    EXPECT_FALSE(t.afterReply(1, B, false));
    EXPECT_FALSE(t.afterReply(1, C, false));
    EXPECT_FALSE(t.afterReply(1, A, false));
    EXPECT_FALSE(t.afterReply(1, B, false));
}

// A reply that fails and is answered on the retry also restarts the driver's count, so the flag
// may not come while faults recur; the pass still ends at the round, and a bounded run ends.
TEST(HostPassTracker, ARecoveredRetryAlsoEndsThePassAtTheRound) {
    PassTracker t;
    int passes = 0;
    const BlockKey round[] = {A, B, C};
    for (int i = 0; i < 8; ++i) {
        if (i % 2 == 1) {
            EXPECT_FALSE(t.afterReply(0, kNone, false));  // every other block fails once
        }
        if (t.afterReply(1, round[i % 3], false)) ++passes;
    }
    EXPECT_EQ(passes, 2);  // A B C A, then B C A B
}

TEST(HostPassTracker, NothingToSendEndsAPassOnlyWithTheFlag) {
    PassTracker t;
    EXPECT_FALSE(t.afterIdle(false));
    EXPECT_TRUE(t.afterIdle(true));
}

TEST(HostWriteTracker, AWriteIsConfirmedWhenAllItsRequestsAreAcknowledged) {
    WriteTracker t;
    t.add(write("Recipe", 1, 1, 2));  // two blocks of words
    t.add(write("Pump1.Run", 2, 1, 1));
    EXPECT_TRUE(t.afterFinished(served(1, 1, 1), 1, false).isEmpty());
    EXPECT_EQ(t.outstanding(), 2);
    EXPECT_TRUE(t.afterFinished(served(0, -1, 1), 1, false).isEmpty());  // a read in between
    const QStringList lines = t.afterFinished(served(1, 1, 1), 1, false);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QLatin1String("write Recipe = 1 confirmed")))
        << lines[0].toStdString();
    EXPECT_EQ(t.outstanding(), 1);
    EXPECT_FALSE(t.allConfirmed());
    t.afterFinished(served(1, 2, 1), 100, false);
    EXPECT_TRUE(t.allConfirmed());
    EXPECT_EQ(t.outstanding(), 0);
}

// The driver puts a later write to the same place in the list slot of one still waiting: the
// earlier write never went out, and is superseded by the later one, never confirmed.
TEST(HostWriteTracker, AWriteReplacedBeforeItWasSentIsSupersededByTheLaterOne) {
    auto coil = [](const char* value, int hostId) {
        WriteTracker::Entry e = write("Run", hostId, 1, 1);
        e.valueText = QLatin1String(value);
        e.request.text = QLatin1String(value);
        e.places = {WriteTracker::Place{1, 1, 8, 1}};
        e.placeDone = {false};
        return e;
    };
    WriteTracker t;
    t.add(coil("true", 1));   // sent
    t.add(coil("false", 2));  // replaced by 3 while waiting
    t.add(coil("true", 3));
    PlcVar v = served(1, 1, 1);
    v.area = 1;
    v.address = 8;
    v.count = 1;
    t.afterFinished(v, 1, false);
    v.hostId = 3;
    const QStringList lines = t.afterFinished(v, 1, false);
    ASSERT_EQ(lines.size(), 2) << lines.join('|').toStdString();
    EXPECT_TRUE(lines[1].contains(QLatin1String("write Run = false superseded")))
        << lines[1].toStdString();
    const QVector<WriteTracker::Entry>& e = t.entries();
    EXPECT_TRUE(e[0].done());
    EXPECT_FALSE(e[1].done());
    EXPECT_TRUE(e[1].resolved());
    EXPECT_EQ(e[1].supersededBy, QLatin1String("true"));
    EXPECT_EQ(e[1].supersededById, 3);
    EXPECT_TRUE(e[2].done());
    EXPECT_EQ(t.outstanding(), 0);

    // Replaced by a write that is then given up: superseded all the same; the later one failed.
    WriteTracker u;
    u.add(coil("false", 4));
    u.add(coil("true", 5));
    v.hostId = 5;
    u.afterFinished(v, 44, false);
    EXPECT_EQ(u.entries()[0].superseded, 1);
    EXPECT_FALSE(u.entries()[0].dropped);
    EXPECT_EQ(u.entries()[1].failCode, 44);
}

TEST(HostWriteTracker, AGivenUpWriteFailsAndTakesTheQueuedOnesWithIt) {
    WriteTracker t;
    t.add(write("a", 1, 1, 1));
    t.add(write("b", 2, 1, 1));
    const QStringList lines = t.afterFinished(served(1, 1, 1), 44, false);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].contains(QLatin1String("write a = 1 failed (result 44)")));
    EXPECT_TRUE(lines[1].contains(QLatin1String("write b = 1 dropped")));
    EXPECT_EQ(t.entries()[0].failCode, 44);
    EXPECT_TRUE(t.entries()[1].dropped);
    EXPECT_EQ(t.outstanding(), 0);
    EXPECT_FALSE(t.allConfirmed());
}

TEST(HostWriteTracker, InMultiStationModeAGiveUpDropsOnlyThatStationsWrites) {
    WriteTracker t;
    t.add(write("at5", 1, 5, 1));
    t.add(write("at6", 2, 6, 1));
    t.add(write("done5", 3, 5, 1));
    t.afterFinished(served(1, 3, 5), 1, true);
    t.afterFinished(served(0, -1, 5), 42, true);  // a read of station 5 given up
    EXPECT_TRUE(t.entries()[0].dropped);
    EXPECT_FALSE(t.entries()[1].dropped);
    EXPECT_TRUE(t.entries()[2].done());
    EXPECT_EQ(t.outstanding(), 1);
    // In single-station mode the same give-up drops every queued write.
    t.afterFinished(served(0, -1, 5), 42, false);
    EXPECT_TRUE(t.entries()[1].dropped);
}

TEST(HostWriteTracker, AWriteTheDriverDidNotTakeIsNeitherOutstandingNorConfirmed) {
    WriteTracker t;
    WriteTracker::Entry e = write("x", 1, 1, 1);
    e.queued = false;
    t.add(e);
    EXPECT_EQ(t.outstanding(), 0);
    EXPECT_FALSE(t.allConfirmed());
    t.afterFinished(served(1, 1, 1), 1, false);  // not queued: nothing to acknowledge
    EXPECT_FALSE(t.allConfirmed());
}

// ---- the cap on passes spent waiting for writes ------------------------------------------------

namespace {

QByteArray withModbusCrc(QByteArray frame) {
    const quint16 crc = host::modbusCrc(frame.constData(), frame.size());
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

// A driver that polls one register and never sends the writes it takes: a --write stays
// outstanding for ever, and only the cap on extra passes ends a bounded run.
namespace silent_writes {
ComInfo* info = nullptr;
PendingRequest request;
PlcVar served;
int writesTaken = 0;
QVector<int> hostIds;  // of the writes taken, in turn
void NT_CALL setComInfo(ComInfo* i) { info = i; }
int32_t NT_CALL reCreate(const QList<PlcVarDef>*) { return 1; }
PendingRequest* NT_CALL com() { return &request; }
PlcVar* NT_CALL dataCom(const QByteArray*, int32_t) {
    served.resultCode = 1;
    if (info) info->cycleFinished = 1;
    return &served;
}
int32_t NT_CALL get(const QString*, int32_t, const QString*, int32_t, QByteArray* out, int32_t n) {
    *out = QByteArray(2 * n, '\0');
    return n;
}
int32_t NT_CALL set(const QString*, int32_t, const QString*, int32_t, const QByteArray*, int32_t,
                    int32_t, int32_t hostId) {
    ++writesTaken;
    hostIds.append(hostId);
    return 1;
}
}  // namespace silent_writes

// A line whose PLC answers every read request at once.
class AnsweringLine : public host::LinePort {
public:
    bool open(QString*) override { return open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    bool write(const QByteArray& frame, qint64) override {
        pending_ = withModbusCrc(QByteArray::fromHex("010402") + QByteArray::fromHex("0007"));
        Q_UNUSED(frame);
        return true;
    }
    int read(qint64, QByteArray* into) override {
        const int n = pending_.size();
        into->append(pending_);
        pending_.clear();
        return n;
    }
    void flush() override { pending_.clear(); }
    bool failed() const override { return false; }
    QString lastError() const override { return QString(); }

private:
    bool open_ = false;
    QByteArray pending_;
};

}  // namespace

// --passes 2 and a write of 3 bits that is never acknowledged: the run waits one pass more than
// its passes and one per write request, then ends with the write outstanding.
TEST(HostPoller, ExtraPassesForUnconfirmedWritesAreCapped) {
    host::Project project;
    QString error;
    ASSERT_TRUE(host::parseProject(R"({"variables": [
        {"label": "Level", "area": 3, "address": "0", "count": 1},
        {"label": "Lamps", "area": 1, "address": "0.0", "count": 3}]})",
                                   QStringLiteral("p.json"), &project, &error))
        << error.toStdString();
    silent_writes::request.frame = withModbusCrc(QByteArray::fromHex("010475950001"));
    silent_writes::request.frameLength = silent_writes::request.frame.size();
    silent_writes::request.replyLength = 7;
    silent_writes::served = PlcVar{};
    silent_writes::served.hostId = -1;
    silent_writes::served.area = 3;
    silent_writes::served.station = 1;
    silent_writes::served.count = 1;
    host::DriverApi api;
    api.SetComInfo = silent_writes::setComInfo;
    api.ReCreatReadVarList = silent_writes::reCreate;
    api.ComCommunication = silent_writes::com;
    api.DataCom = silent_writes::dataCom;
    api.GetRegisterData = silent_writes::get;
    api.SetRegisterData = silent_writes::set;

    host::LineSettings settings;
    settings.silenceUs = 0;
    host::RtuLine line(settings, std::make_unique<AnsweringLine>());
    ASSERT_TRUE(line.open(&error));
    host::PollOptions options;
    options.passes = 2;
    host::WriteAnswer write;
    ASSERT_TRUE(host::parseWrite(QStringLiteral("Lamps=1,0,1"), project, &write, &error))
        << error.toStdString();
    options.writes.append(write);
    host::Poller poller(api, line, project, options);
    int rounds = 0;
    EXPECT_EQ(poller.run([&] { return ++rounds > 10000; }), host::PollEnd::PassesDone);
    EXPECT_EQ(silent_writes::writesTaken, 1);
    EXPECT_EQ(poller.stats().passes, 2u + 1u + 3u);
    EXPECT_EQ(poller.writes().outstanding(), 1);
    EXPECT_FALSE(poller.writes().allConfirmed());
}

// Every observer gets each pass by copy (with the rows only when it wants them), the exchanges
// when it asks for them, and the end of the run; the --write values and a front end's writes go
// through one queue, with one sequence of ids that reaches the driver as the writes' hostId.
TEST(HostPoller, ObserversGetThePassesAndWritesShareOneQueue) {
    host::Project project;
    QString error;
    ASSERT_TRUE(host::parseProject(R"({"variables": [
        {"label": "Level", "area": 3, "address": "0", "count": 1},
        {"label": "Lamps", "area": 1, "address": "0.0", "count": 3}]})",
                                   QStringLiteral("p.json"), &project, &error))
        << error.toStdString();
    silent_writes::request.frame = withModbusCrc(QByteArray::fromHex("010475950001"));
    silent_writes::request.frameLength = silent_writes::request.frame.size();
    silent_writes::request.replyLength = 7;
    silent_writes::served = PlcVar{};
    silent_writes::served.hostId = -1;
    silent_writes::served.area = 3;
    silent_writes::served.station = 1;
    silent_writes::served.count = 1;
    silent_writes::writesTaken = 0;
    silent_writes::hostIds.clear();
    host::DriverApi api;
    api.SetComInfo = silent_writes::setComInfo;
    api.ReCreatReadVarList = silent_writes::reCreate;
    api.ComCommunication = silent_writes::com;
    api.DataCom = silent_writes::dataCom;
    api.GetRegisterData = silent_writes::get;
    api.SetRegisterData = silent_writes::set;

    struct Recorder : host::PassObserver {
        bool rows = true;
        bool exchanges = false;
        QVector<host::PassModel> passes;
        QVector<host::ExchangeRecord> seen;
        bool wantsRows() const override { return rows; }
        bool wantsExchanges() const override { return exchanges; }
        void passEnded(const host::PassModel& p) override { passes.append(p); }
        void exchanged(const host::ExchangeRecord& r) override { seen.append(r); }
    };
    Recorder monitor;
    monitor.exchanges = true;
    Recorder quiet;
    quiet.rows = false;

    host::LineSettings settings;
    settings.silenceUs = 0;
    host::RtuLine line(settings, std::make_unique<AnsweringLine>());
    ASSERT_TRUE(line.open(&error));
    host::WriteQueue queue;
    host::PollOptions options;
    options.passes = 3;
    options.observers = {&monitor, &quiet};
    options.queue = &queue;
    host::WriteAnswer write;
    ASSERT_TRUE(host::parseWrite(QStringLiteral("Lamps=1"), project, &write, &error))
        << error.toStdString();
    options.writes.append(write);
    host::Poller poller(api, line, project, options);
    const host::WriteAnswer fromFrontEnd =
        host::WriteAdmission(project, host::FrontEnd::CommandLine)
            .admit(QStringLiteral("Level"), QStringLiteral("7"));
    ASSERT_TRUE(fromFrontEnd.ok()) << fromFrontEnd.reason().toStdString();
    EXPECT_EQ(queue.submit(fromFrontEnd), 2u);  // the --write value has id 1
    int rounds = 0;
    poller.run([&] { return ++rounds > 10000; });

    // The front end's write goes out at once; the --write value after the first pass.
    EXPECT_EQ(silent_writes::hostIds, (QVector<int>{2, 1}));
    ASSERT_GE(monitor.passes.size(), 2);
    EXPECT_EQ(monitor.passes.last().kind, host::PassKind::Final);
    EXPECT_EQ(monitor.passes.first().kind, host::PassKind::Pass);
    EXPECT_EQ(monitor.passes.first().pass.number, 1u);
    for (const host::PassModel& p : monitor.passes) {
        ASSERT_EQ(p.rows.size(), 2);
        EXPECT_GE(p.rows[0].changedMs, 0);
    }
    EXPECT_EQ(quiet.passes.size(), monitor.passes.size());
    for (const host::PassModel& p : quiet.passes) EXPECT_TRUE(p.rows.isEmpty());
    EXPECT_TRUE(quiet.seen.isEmpty());
    ASSERT_EQ(quint64(monitor.seen.size()), poller.stats().framesSent);
    EXPECT_EQ(monitor.seen.first().request.toHex(), silent_writes::request.frame.toHex());
    EXPECT_EQ(monitor.seen.first().result, 1);
    EXPECT_EQ(monitor.seen.first().reply.size(), 7);
}

// ---- a write's value is not the PLC's until acknowledged ----------------------------------------

namespace {

// A driver that, once a write was handed to it, first serves a read of the written word (the
// PLC's old value) and then builds the write, which is given up: its image then holds the
// written value, which the PLC never got.
namespace lost_write {
ComInfo* info = nullptr;
PendingRequest read, write;
PlcVar served;
int step = 0;  // 0: polling; 1: write queued, read next; 2: the write next; 3: done
void NT_CALL setComInfo(ComInfo* i) { info = i; }
int32_t NT_CALL reCreate(const QList<PlcVarDef>*) { return 1; }
PendingRequest* NT_CALL com() { return step == 2 ? &write : &read; }
PlcVar* NT_CALL dataCom(const QByteArray*, int32_t) {
    const bool wasWrite = step == 2;
    served = wasWrite ? write.var : read.var;
    served.resultCode = wasWrite ? 41 : 1;
    if (step == 1 || step == 2) ++step;
    if (info) info->cycleFinished = 1;
    return &served;
}
int32_t NT_CALL get(const QString*, int32_t, const QString*, int32_t, QByteArray* out, int32_t n) {
    *out = QByteArray(2 * n, '\0');
    if (step == 3) (*out)[0] = char(0x34);  // the image took the written value
    return n;
}
int32_t NT_CALL set(const QString*, int32_t, const QString*, int32_t, const QByteArray*, int32_t,
                    int32_t, int32_t) {
    step = 1;
    return 1;
}
}  // namespace lost_write

// A PLC that answers reads and, for the write, nothing.
class ReadsOnlyLine : public AnsweringLine {
public:
    bool write(const QByteArray& frame, qint64 giveUp) override {
        if (quint8(frame[1]) == 4) return AnsweringLine::write(frame, giveUp);
        return true;  // the write goes out; no answer
    }
};

}  // namespace

// The word is read after the write was queued but before it was built: the read's value is the
// PLC's, the write's that the image then takes is not, and a write given up leaves it unknown.
TEST(HostPoller, AWriteThatWasGivenUpLeavesItsValueUnknown) {
    host::Project project;
    QString error;
    ASSERT_TRUE(host::parseProject(
        R"({"variables": [{"label": "Set", "area": 3, "address": "0", "count": 1}]})",
        QStringLiteral("p.json"), &project, &error))
        << error.toStdString();
    lost_write::read.frame = withModbusCrc(QByteArray::fromHex("010475950001"));
    lost_write::read.frameLength = lost_write::read.frame.size();
    lost_write::read.replyLength = 7;
    lost_write::read.var = PlcVar{};
    lost_write::read.var.hostId = -1;
    lost_write::read.var.area = 3;
    lost_write::read.var.station = 1;
    lost_write::read.var.count = 1;
    lost_write::write.frame = withModbusCrc(QByteArray::fromHex("01069CA50034"));
    lost_write::write.frameLength = lost_write::write.frame.size();
    lost_write::write.replyLength = 8;
    lost_write::write.var = lost_write::read.var;
    lost_write::write.var.direction = 1;
    lost_write::write.var.hostId = 1;
    host::DriverApi api;
    api.SetComInfo = lost_write::setComInfo;
    api.ReCreatReadVarList = lost_write::reCreate;
    api.ComCommunication = lost_write::com;
    api.DataCom = lost_write::dataCom;
    api.GetRegisterData = lost_write::get;
    api.SetRegisterData = lost_write::set;

    host::LineSettings settings;
    settings.silenceUs = 0;
    settings.timeoutMs = 5;
    settings.quietMs = 0;
    host::RtuLine line(settings, std::make_unique<ReadsOnlyLine>());
    ASSERT_TRUE(line.open(&error));
    host::PollOptions options;
    options.passes = 1;
    host::WriteAnswer w;
    ASSERT_TRUE(host::parseWrite(QStringLiteral("Set=0x34"), project, &w, &error))
        << error.toStdString();
    options.writes.append(w);
    host::Poller poller(api, line, project, options);
    int rounds = 0;
    poller.run([&] { return ++rounds > 10000 || lost_write::step == 3; });
    ASSERT_EQ(lost_write::step, 3);
    const QVector<host::ValueRow> rows = poller.readValues();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].values, QVector<int>{0x34});  // what the image holds
    EXPECT_FALSE(rows[0].known(0));                 // and is not shown as the PLC's
    EXPECT_EQ(rows[0].sourceOf(0), host::ValueSource::Unconfirmed);
}
