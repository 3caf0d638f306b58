// SPDX-License-Identifier: MIT
// The poller's bookkeeping of the driver's lists, in the test's own process against the built
// driver and the simulator on a pseudo-terminal: which variables go through the driver's one-shot
// list and when, that a paced pass ends only once the slow reads due in it are done, what a
// given-up request leaves of the slow groups' quality, and front-end writes that together would
// not fit the driver's write list. The driver's one-shot calls are watched on their way through:
// what the poller hands in, and what the driver reports ended.
#include "e2e_support.h"
#include "engine/driver_api.h"
#include "engine/poller.h"
#include "engine/project_file.h"
#include "engine/write_admission.h"
#include "line/port_factory.h"
#include "line/rtu_line.h"

#include <QElapsedTimer>
#include <QHash>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// The driver's one-shot calls, watched: every read handed in (by label) and every end reported.
// All of it happens on the polling thread, the reports inside DataCom.
namespace watch {
host::DriverApi driver;  // the calls themselves
NorvadTessalCallback hostCallback = nullptr;
QStringList added;           // the labels of the one-shot reads handed in, in turn
QHash<int, QString> labels;  // hostId -> label
QHash<int, int> waiting;     // hostId -> reads handed in and not reported ended
QHash<QString, int> ended;   // label -> reads reported ended
int addedWhileWaiting = 0;   // reads handed in while one of the same variable was still waiting
int passes = 0;              // passes ended so far (the fixture's pass hook counts them)
// The poller under way: its own count of the passes it ended. The hook hears of a pass back to
// back only once the line has judged the next exchange, after that pass's slow reads went in.
const host::Poller* poller = nullptr;
int passesEnded() { return poller ? int(poller->stats().passes) : passes; }
QHash<int, int> endedIn;  // hostId -> passesEnded() when its last read was reported ended
int addedAtItsEnd = 0;    // reads handed in before a pass ended after their variable's last end

void reset(const host::DriverApi& api) {
    driver = api;
    hostCallback = nullptr;
    added.clear();
    labels.clear();
    waiting.clear();
    ended.clear();
    addedWhileWaiting = 0;
    passes = 0;
    poller = nullptr;
    endedIn.clear();
    addedAtItsEnd = 0;
}

int outstanding() {
    int n = 0;
    for (int w : waiting) n += w;
    return n;
}

int32_t NT_CALL addOnce(PlcVar* var, int32_t forced) {
    const int32_t taken = driver.AddListOnceReadVar(var, forced);
    if (taken != 0) {
        if (waiting.value(var->hostId) > 0) ++addedWhileWaiting;
        if (endedIn.value(var->hostId, -1) == passesEnded()) ++addedAtItsEnd;
        ++waiting[var->hostId];
        labels[var->hostId] = var->label;
        added << var->label;
    }
    return taken;
}

void NT_CALL onceEnded(int32_t arg, int32_t hostType, int32_t hostId, int32_t status) {
    if (waiting.value(hostId) > 0) --waiting[hostId];
    ++ended[labels.value(hostId)];
    endedIn[hostId] = passesEnded();
    if (hostCallback) hostCallback(arg, hostType, hostId, status);
}

void NT_CALL registerCallback(NorvadTessalCallback callback, int32_t tag) {
    hostCallback = callback;
    driver.RegistCallBackFuncIntf(callback ? &onceEnded : nullptr, tag);
}
}  // namespace watch

// The serial port to the simulator, which the test can make deaf: while muted, every request is
// taken and none reaches the simulator (no reply comes, the line itself stays); with silentAt,
// only the requests that start at that data address (as the frame carries it).
class MutableLine : public host::LinePort {
public:
    explicit MutableLine(std::unique_ptr<host::LinePort> port) : port_(std::move(port)) {}
    bool open(QString* error) override { return port_->open(error); }
    void close() override { port_->close(); }
    bool isOpen() const override { return port_->isOpen(); }
    bool write(const QByteArray& frame, qint64 giveUpUs) override {
        const int start = frame.size() >= 4 ? (quint8(frame[2]) << 8) | quint8(frame[3]) : -1;
        return muted || (silentAt >= 0 && start == silentAt) || port_->write(frame, giveUpUs);
    }
    int read(qint64 waitUs, QByteArray* into) override { return port_->read(waitUs, into); }
    void flush() override { port_->flush(); }
    bool failed() const override { return port_->failed(); }
    QString lastError() const override { return port_->lastError(); }
    bool muted = false;
    int silentAt = -1;

private:
    std::unique_ptr<host::LinePort> port_;
};

struct PassHook : host::PassObserver {
    std::function<void(const host::PassModel&)> onPass;
    void passEnded(const host::PassModel& p) override {
        if (p.kind == host::PassKind::Pass && onPass) onPass(p);
    }
};

const host::ValueRow* rowOf(const host::PassModel& p, const char* label) {
    for (const host::ValueRow& r : p.rows)
        if (r.label == QLatin1String(label)) return &r;
    return nullptr;
}

class PollerOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        ASSERT_TRUE(library_.load(QStringLiteral(DRIVER_LIBRARY_PATH), &error))
            << error.toStdString();
        watch::reset(library_.api());
        api_ = library_.api();
        api_.AddListOnceReadVar = &watch::addOnce;
        api_.RegistCallBackFuncIntf = &watch::registerCallback;
    }
    void TearDown() override {
        // One driver per process: what a test left in its lists (a slow read, a write) is
        // dropped, so that another test in this process starts afresh. A request given up with
        // retryLimit 0 takes the queued writes and one-shot reads with it.
        const host::DriverApi& d = library_.api();
        ComInfo info{};
        d.SetComInfo(&info);
        const QList<PlcVarDef> none;
        d.ReCreatReadVarList(&none);
        if (d.ComCommunication()) d.DataCom(nullptr, 0);
        d.RegistCallBackFuncIntf(nullptr, 0);
        d.SetComInfo(nullptr);
    }

    void startSim(const QStringList& extra = {}) {
        sim_ = std::make_unique<e2e::Sim>(QStringList{"--quiet"} + extra);
        ASSERT_TRUE(sim_->ready());
    }
    void useProject(const QByteArray& json) {
        QString error;
        ASSERT_TRUE(host::parseProject(json, QStringLiteral("p.json"), &project_, &error))
            << error.toStdString();
    }
    // Polls the simulator until `stop` says so (asked between exchanges and after each pass's
    // hook), at most `limitMs`; `onPass` sees every pass, and may mute the line.
    host::PollEnd poll(host::PollOptions options,
                       const std::function<void(const host::PassModel&, MutableLine&)>& onPass,
                       const std::function<bool()>& stop, int limitMs = 30000) {
        host::LineSettings s;
        s.portName = sim_->device();
        s.silenceUs = 0;
        s.timeoutMs = 100;
        auto port = std::make_unique<MutableLine>(host::makeSerialPort(s.portName, s.format));
        MutableLine* mutable_ = port.get();
        host::RtuLine line(s, std::move(port));
        QString error;
        EXPECT_TRUE(line.open(&error)) << error.toStdString();
        PassHook hook;
        hook.onPass = [&](const host::PassModel& p) {
            ++watch::passes;
            onPass(p, *mutable_);
        };
        options.observers.append(&hook);
        host::Poller poller(api_, line, project_, options);
        watch::poller = &poller;
        QElapsedTimer clock;
        clock.start();
        const host::PollEnd end = poller.run([&] { return stop() || clock.elapsed() > limitMs; });
        watch::poller = nullptr;
        stats_ = poller.stats();
        return end;
    }

    host::DriverLibrary library_;
    host::DriverApi api_;
    std::unique_ptr<e2e::Sim> sim_;
    host::Project project_;
    host::PollStats stats_;
};

}  // namespace

// --interval 100: a group of 100 ms is as fast as the passes and stays in the cyclic list with
// them (the driver merges it with its neighbour); only a slower group is read one-shot.
TEST_F(PollerOnSimulator, AGroupAsFastAsThePassesIsPolledInEveryPassNotOneShot) {
    startSim();
    useProject(R"({"variables": [
        {"label": "Fast", "area": 3, "address": "0", "count": 2},
        {"label": "Same", "area": 3, "address": "4", "count": 2, "interval": 100},
        {"label": "Slower", "area": 3, "address": "200", "count": 2, "interval": 200}]})");
    host::PollOptions options;
    options.intervalMs = 100;
    options.passes = 3;
    QVector<int> sameValues;
    EXPECT_EQ(poll(
                  options,
                  [&](const host::PassModel& p, MutableLine&) {
                      if (const host::ValueRow* r = rowOf(p, "Same")) sameValues = r->values;
                  },
                  [] { return false; }),
              host::PollEnd::PassesDone);
    EXPECT_FALSE(watch::added.contains(QLatin1String("Same")))
        << watch::added.join(',').toStdString();
    EXPECT_TRUE(watch::added.contains(QLatin1String("Slower")));
    EXPECT_EQ(sameValues, (QVector<int>{e2e::initialWord(1, 2), e2e::initialWord(1, 3)}));
}

// A slow group of many pieces (maxBlockLength 1) takes several exchanges: a paced pass that got
// through its cyclic blocks still waits for it, so that no pass ends with a piece of a group due
// in it not yet read.
TEST_F(PollerOnSimulator, APacedPassEndsOnlyOnceTheSlowGroupsDueInItAreRead) {
    startSim();
    useProject(R"({"settings": {"maxBlockLength": 1}, "variables": [
        {"label": "Fast", "area": 3, "address": "0", "count": 1},
        {"label": "Recipe", "area": 3, "address": "100", "count": 12, "interval": 200}]})");
    host::PollOptions options;
    options.intervalMs = 100;
    options.passes = 4;
    QVector<int> waitingAtPassEnd;
    EXPECT_EQ(
        poll(
            options,
            [&](const host::PassModel&, MutableLine&) { waitingAtPassEnd << watch::outstanding(); },
            [] { return false; }),
        host::PollEnd::PassesDone);
    EXPECT_EQ(waitingAtPassEnd, (QVector<int>{0, 0, 0, 0}));
    EXPECT_GE(watch::ended.value(QLatin1String("Recipe")), 2) << "read in passes 1 and 3 at least";
}

// Back to back, a slow group whose read takes longer than its interval (40 pieces, each answered
// after 1 ms): it is due again while its read is still under way, and is queued again only once
// that read has ended, never a second copy behind the first: neither while the first is with the
// driver nor kept for the moment it ends (the next read waits for the next pass to start).
TEST_F(PollerOnSimulator, ASlowReadStillUnderWayIsNotQueuedAgain) {
    startSim({"--delay-ms", "1"});
    useProject(R"({"settings": {"maxBlockLength": 1}, "variables": [
        {"label": "Fast", "area": 3, "address": "0", "count": 1},
        {"label": "Recipe", "area": 3, "address": "100", "count": 40, "interval": 10}]})");
    poll(
        host::PollOptions(), [](const host::PassModel&, MutableLine&) {},
        [] {
            return watch::ended.value(QLatin1String("Recipe")) >= 3 ||
                   watch::addedWhileWaiting > 0 || watch::addedAtItsEnd > 0;
        });
    ASSERT_EQ(watch::addedWhileWaiting, 0) << watch::added.join(',').toStdString();
    ASSERT_EQ(watch::addedAtItsEnd, 0)
        << "the read was due while under way, and went again as it ended";
    EXPECT_GE(watch::ended.value(QLatin1String("Recipe")), 3);
    EXPECT_GT(stats_.passes, 10u) << "the passes went on meanwhile";
}

// The line goes deaf after both slow groups were read well. The first slow read then given up
// makes the driver drop the other one still queued: that one's value is as stale as the rest,
// never left "good" because it was not the one that failed.
TEST_F(PollerOnSimulator, ASlowReadTheDriverDropsAfterAGiveUpIsNoLongerGood) {
    startSim();
    useProject(R"({"settings": {"retryLimit": 0}, "variables": [
        {"label": "Fast", "area": 3, "address": "0", "count": 1},
        {"label": "SlowA", "area": 3, "address": "100", "count": 1, "interval": 200},
        {"label": "SlowB", "area": 3, "address": "200", "count": 1, "interval": 200}]})");
    host::PollOptions options;
    options.intervalMs = 100;
    bool done = false;
    host::Quality a = host::Quality::Unknown, b = host::Quality::Unknown;
    poll(
        options,
        [&](const host::PassModel& p, MutableLine& line) {
            const host::ValueRow* ra = rowOf(p, "SlowA");
            const host::ValueRow* rb = rowOf(p, "SlowB");
            ASSERT_TRUE(ra && rb);
            if (!line.muted) {
                line.muted =
                    ra->quality == host::Quality::Good && rb->quality == host::Quality::Good;
                return;
            }
            // SlowA's read was given up: SlowB, queued behind it, was dropped with it.
            if (ra->quality == host::Quality::Good) return;
            a = ra->quality;
            b = rb->quality;
            done = true;
        },
        [&] { return done; });
    ASSERT_TRUE(done) << "the slow reads were not both read well, or never given up";
    EXPECT_NE(a, host::Quality::Good) << host::qualityName(a);
    EXPECT_NE(b, host::Quality::Good) << "a dropped read left its value " << host::qualityName(b);
}

// Back to back, two slow groups of three pieces each, read well, and then the fast variable's
// requests go unanswered: each of its give-ups makes the driver drop the slow read queued at that
// moment, which was not at fault. That read goes again, and both groups go on being read while
// their neighbour fails; none is left unread behind its last good value.
TEST_F(PollerOnSimulator, ASlowReadDroppedForAnotherRequestsGiveUpIsReadAgain) {
    startSim();
    useProject(R"({"settings": {"maxBlockLength": 1, "retryLimit": 0}, "variables": [
        {"label": "Fast", "area": 3, "address": "0", "count": 1},
        {"label": "SlowA", "area": 3, "address": "100", "count": 3, "interval": 10},
        {"label": "SlowB", "area": 3, "address": "200", "count": 3, "interval": 10}]})");
    const QString a = QStringLiteral("SlowA"), b = QStringLiteral("SlowB");
    int endedA = -1, endedB = -1;  // the reads ended when "Fast" fell silent
    poll(
        host::PollOptions(),
        [&](const host::PassModel& p, MutableLine& line) {
            const host::ValueRow* ra = rowOf(p, "SlowA");
            const host::ValueRow* rb = rowOf(p, "SlowB");
            ASSERT_TRUE(ra && rb);
            if (line.silentAt < 0 && ra->quality == host::Quality::Good &&
                rb->quality == host::Quality::Good) {
                line.silentAt = 30101;  // word 0 of area 3: "Fast"
                endedA = watch::ended.value(a);
                endedB = watch::ended.value(b);
                watch::addedWhileWaiting = 0;
            }
        },
        [&] {
            return endedA >= 0 && watch::ended.value(a) >= endedA + 3 &&
                   watch::ended.value(b) >= endedB + 3;
        });
    ASSERT_GE(endedA, 0) << "the slow groups were never both read well";
    const std::string added = watch::added.join(',').toStdString();
    EXPECT_GE(watch::ended.value(a), endedA + 3) << added;
    EXPECT_GE(watch::ended.value(b), endedB + 3) << added;
    // A read handed in again before its last one was reported ended: the driver dropped that
    // one, and it went again.
    EXPECT_GT(watch::addedWhileWaiting, 0) << "no slow read went again after a drop: " << added;
    EXPECT_GT(stats_.failures, 2u) << "the fast variable's requests were given up";
}

// A slow group of more pieces than the driver serves one-shot reads between two cyclic requests
// (8 of one word each): once the fast variable stops answering, every read of the group is
// dropped part-way by that variable's give-up, and its last pieces keep an old read's value. Not
// good, then, until a read of the whole group ends.
TEST_F(PollerOnSimulator, ASlowGroupThatCannotBeReadWholeIsNoLongerGood) {
    startSim();
    useProject(R"({"settings": {"maxBlockLength": 1, "retryLimit": 0}, "variables": [
        {"label": "Fast", "area": 3, "address": "0", "count": 1},
        {"label": "Slow", "area": 3, "address": "100", "count": 8, "interval": 10}]})");
    const QString slow = QStringLiteral("Slow");
    int endedAt = -1;  // reads of the group ended when "Fast" fell silent
    host::Quality quality = host::Quality::Good;
    poll(
        host::PollOptions(),
        [&](const host::PassModel& p, MutableLine& line) {
            const host::ValueRow* r = rowOf(p, "Slow");
            ASSERT_TRUE(r);
            if (line.silentAt < 0 && r->quality == host::Quality::Good) {
                line.silentAt = 30101;  // word 0 of area 3: "Fast"
                endedAt = watch::ended.value(slow);
            } else if (line.silentAt >= 0) {
                quality = r->quality;
            }
        },
        [&] {
            return endedAt >= 0 &&
                   (quality != host::Quality::Good || watch::ended.value(slow) > endedAt + 2);
        },
        5000);
    ASSERT_GE(endedAt, 0) << "the slow group was never read well";
    EXPECT_TRUE(quality != host::Quality::Good || watch::ended.value(slow) > endedAt + 2)
        << "good for 5 s without a whole read: " << watch::added.join(',').toStdString();
}

// Writes of several front ends that each fit the driver's write list (1024 entries, one per bit
// here) but together do not: the one that would overflow it waits in the host until the list has
// room, and then goes to the driver whole; both are written and confirmed, none goes missing.
TEST_F(PollerOnSimulator, FrontEndWritesThatTogetherOverflowTheWriteListWaitTheirTurnNotLost) {
    startSim();
    useProject(R"({"variables": [
        {"label": "LampsA", "area": 1, "address": "0.0", "count": 600, "writable": true},
        {"label": "LampsB", "area": 1, "address": "100.0", "count": 600, "writable": true}]})");
    struct Outcomes : host::WriteListener {
        QHash<quint64, host::WriteResult> results;
        void writeEnded(quint64 id, const host::WriteRequest&,
                        const host::WriteResult& r) override {
            results.insert(id, r);
        }
    } outcomes;
    host::WriteQueue queue;
    quint64 ids[2] = {};
    const char* labels[2] = {"LampsA", "LampsB"};
    for (int i = 0; i < 2; ++i) {
        const host::WriteAnswer w =
            host::WriteAdmission(project_, host::FrontEnd::Mqtt)
                .admit(QLatin1String(labels[i]),
                       QVector<host::EngValue>(600, host::EngValue::ofInt(1)));
        ASSERT_TRUE(w.ok()) << w.reason().toStdString();
        ids[i] = queue.submit(w, &outcomes);
    }
    host::PollOptions options;
    options.queue = &queue;
    quint64 passesAfterFirst = 0;
    poll(
        options,
        [&](const host::PassModel&, MutableLine&) {
            if (outcomes.results.contains(ids[0])) ++passesAfterFirst;
        },
        [&] { return outcomes.results.size() == 2 || passesAfterFirst > 2000; });
    ASSERT_EQ(outcomes.results.size(), 2);
    const host::WriteResult first = outcomes.results[ids[0]];
    const host::WriteResult second = outcomes.results[ids[1]];
    EXPECT_STREQ(host::outcomeName(first.outcome), "confirmed") << first.reason.toStdString();
    EXPECT_STREQ(host::outcomeName(second.outcome), "confirmed") << second.reason.toStdString();
}
