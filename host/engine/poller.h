// SPDX-License-Identifier: MIT
// The polling loop of tessal-host, run under the driver's calling contract:
//   SetComInfo once; ReCreatReadVarList with the project's variables; then, in turn,
//   ComCommunication -> send the frame -> collect the reply -> DataCom (exactly one DataCom for
//   every request returned), GetRegisterData for the pass model after every pass (handed to the
//   observers), SetRegisterData for every write the queue holds: the --write values after the
//   first pass, the front ends' writes as they come.
// Result codes of DataCom (engine/driver_rules.h): 0 = the driver sends the request again; 1 and
// 100 = good; anything else = the request was given up.
#pragma once

#include "engine/driver_api.h"
#include "engine/line_health.h"
#include "engine/pass_model.h"
#include "engine/pass_observer.h"
#include "engine/project_file.h"
#include "engine/scan_rates.h"
#include "engine/value_quality.h"
#include "engine/value_states.h"
#include "engine/write_intake.h"
#include "engine/write_queue.h"
#include "line/rtu_line.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

namespace host {

// One block of the driver's read list, as the record DataCom returns names it.
struct BlockKey {
    int area = -1;  // -1: no read block (a write, a one-shot read, a retry)
    int station = 0;
    int address = 0;
    int count = 0;
    QString label;
    bool isBlock() const { return area >= 0; }
    bool operator==(const BlockKey& o) const {
        return area == o.area && station == o.station && address == o.address && count == o.count &&
               label == o.label;
    }
};
// The key of a finished request's read block; no block for writes and one-shot reads.
BlockKey blockKeyOf(const PlcVar& served);

// Where a polling pass ends. The driver raises cycleFinished after one good reply more than its
// read list has blocks; every failed reply, even one whose request is then sent again and
// answered, resets that count, so while the PLC does not answer the flag never comes, and while
// it fails now and then it may not come either. A pass that had a failed reply therefore also
// ends when the first read block of the pass has come round again (so it too spans one request
// more than the read list has blocks): a dead or a flaky line still makes passes, and a bounded
// run ends.
class PassTracker {
public:
    // After a DataCom call: `result` its code, `block` the read block it finished (none for
    // writes and for retries), `cycleFinished` the driver's flag after the call. Returns true
    // when a pass ends with this request.
    bool afterReply(int result, const BlockKey& block, bool cycleFinished);
    // ComCommunication had nothing to send.
    bool afterIdle(bool cycleFinished);

private:
    void reset() {
        first_ = BlockKey();
        failed_ = false;
    }
    BlockKey first_;
    bool failed_ = false;
};

// Follows every write through the driver: each is queued as one or more write entries (one per
// bit, one per block of words) and is confirmed when all of them were acknowledged. A given-up
// request makes the driver drop the queued writes (all of them, or those of the station in
// multi-station mode), which is followed here too. A write entry waiting in the driver's list is
// replaced by a later one for the same place (station, area, address, count): the earlier write
// is then superseded by the later one, whose value the PLC gets in its stead. A broadcast
// (station 0) is acknowledged by nobody: it is "sent". A front end's write is forgotten once its
// outcome was handed back; the command line's stay for the summary at the end.
class WriteTracker {
public:
    struct Place {
        int area = 0;
        int station = 0;
        int address = 0;  // bits in areas 0-2, words in area 3
        int count = 0;
        bool operator==(const Place& o) const {
            return area == o.area && station == o.station && address == o.address &&
                   count == o.count;
        }
    };
    struct Entry {
        QString label;      // as shown: control characters escaped
        QString valueText;  // as shown: escaped and cut short
        int hostId = 0;     // the write's id in the WriteQueue
        int station = 0;
        int pieces = 0;
        int acked = 0;
        int superseded = 0;  // pieces replaced by a later write before they were sent
        int failCode = 0;    // result code when its request was given up
        bool dropped = false;
        bool queued = false;
        WriteListener* listener = nullptr;  // the front end told of its outcome; none: --write
        WriteRequest request;
        bool reported = false;  // its outcome was handed back
        bool broadcast = false;
        // The places of its write entries (empty: not followed by place), those done, and the
        // write that took the place of one of them.
        QVector<Place> places;
        QVector<bool> placeDone;
        QString supersededBy;       // its value as shown
        QString supersededByLabel;  // and its label (quoted)
        int supersededById = 0;
        bool done() const { return acked >= pieces; }
        bool resolved() const { return acked + superseded >= pieces; }
        bool outstanding() const { return queued && !resolved() && failCode == 0 && !dropped; }
    };

    void add(const Entry& e) { entries_.append(e); }
    QVector<Entry>& entries() { return entries_; }
    const QVector<Entry>& entries() const { return entries_; }
    // The entry of the write `hostId`; null when there is none (any more).
    Entry* find(int hostId);
    // After a finished request: `served` is the driver's record of it (lastResult). Returns the
    // lines worth showing (confirmations, supersessions, failures, drops).
    QStringList afterFinished(const PlcVar& served, int result, bool multiStation);
    // Forgets the front ends' writes whose outcome was handed back.
    void forgetReported();
    int outstanding() const;
    // The write entries still waiting in the driver's list, at most (a replaced entry counts
    // until the write that replaced it is done).
    int waitingPieces() const;
    // Every command-line write was confirmed, or superseded by a later one of the same run.
    bool allConfirmed() const;

private:
    // Marks the place of `served` done for entry `e`; false when it has no such place left.
    static bool takePlace(Entry& e, const Place& p);
    QVector<Entry> entries_;
};

struct PollOptions {
    int passes = 0;  // 0: until stopped
    bool trace = false;
    // false: the host sets ComInfo::retryCount back to 0 after every good reply, so that
    // retryLimit holds for each request on its own; true: the driver's count runs on across
    // requests until one is given up.
    bool sharedRetryCount = false;
    // The command line's writes: queued with the driver at once after the first pass.
    QVector<WriteRequest> writes;
    // Who is told of every pass (the terminal view, a bridge), in this order.
    QVector<PassObserver*> observers;
    // Where the writes of the front ends come in (the --write values join it too); none: the
    // poller's own.
    WriteQueue* queue = nullptr;
    // --interval: a pass starts at most every this many milliseconds, the line quiet in between
    // but for writes (0: passes back to back). Variables whose "interval" is longer are read
    // through the driver's one-shot list when they are due (engine/scan_rates.h).
    int intervalMs = 0;
};

enum class PollEnd { PassesDone, Stopped, PortGone };

class Poller {
public:
    Poller(const DriverApi& api, RtuLine& line, const Project& project, const PollOptions& options);

    // Runs until the passes are done, `stop` returns true, or (with a pass count) the port stays
    // gone. Reopens a failed port with back-off.
    PollEnd run(const std::function<bool()>& stop);

    QVector<ValueRow> readValues();
    const PollStats& stats() const { return stats_; }
    const WriteTracker& writes() const { return writes_; }
    WriteQueue& writeQueue() { return *queue_; }

private:
    PollEnd poll(const std::function<bool()>& stop);
    bool ensureOpen(const std::function<bool()>& stop);
    static int nextReopenDelay(int ms);
    void lineWentDown();
    void lineLost();
    void afterExchange(const Exchange& ex);
    // The tracker's entry of a write, with the places of the driver's write entries it makes.
    WriteTracker::Entry writeEntry(const WriteRequest& w, int hostId) const;
    void takeWrites();
    void toDriver(const QueuedWrite& w);
    void reportOutcomes();
    void endWrite(WriteTracker::Entry* e, const WriteResult& result);
    void endUnfinishedWrites();
    void endPass();
    // --interval and the slower groups (engine/scan_rates.h).
    void beginPass();
    bool waitForSlot(const std::function<bool()>& stop);
    void queueSlowReads(qint64 slot);
    void afterSlowReads(const PlcVar& served, int result);
    void slowReadsLost(const QVector<int>& variables);
    // After a finished request in a paced pass: true when the pass is complete.
    bool pacedPassDone(const PlcVar& served, int result);
    void alive();
    // `pass`: the counts of the pass told (none: the pass under way).
    void tell(PassKind kind, const PassReport* pass = nullptr);
    void tellHeldPass();
    void tellExchange(const QByteArray& frame, const Exchange& ex, const PlcVar& served);
    void note(NoteKind kind, const QString& message);
    void report(const QString& message) { note(NoteKind::Warning, message); }
    void traceFrame(const char* dir, const QByteArray& bytes, const QString& suffix);
    void traceReply(const Exchange& ex, int result);
    void noteEcho(const Exchange& ex);

    const DriverApi& api_;
    RtuLine& line_;
    const Project& project_;
    PollOptions options_;
    ComInfo info_{};
    QList<PlcVarDef> defs_;
    PollStats stats_;
    PassTracker passTracker_;
    WriteTracker writes_;
    PassReport current_;
    PassReport heldPass_;  // a pass ended, not yet told (endPass)
    bool passHeld_ = false;
    ValueStates values_;
    QElapsedTimer passClock_;
    int totalWritePieces_ = 0;
    bool writesQueued_ = false;
    bool lossReported_ = false;  // a lost port was reported and is not back yet
    bool lineProven_ = false;    // an exchange on this connection showed the line is there
    QElapsedTimer openedClock_;  // since the line was last opened
    QElapsedTimer downClock_;    // since the loss was reported
    int reopenDelayMs_ = 0;      // the wait before the next attempt to open
    int failedAttempts_ = 0;     // since the loss was reported
    ValueQuality quality_;
    LineHealth health_;
    WriteQueue ownQueue_;
    WriteQueue* queue_;
    QVector<QElapsedTimer> toldClock_;  // per observer: since it was last told of a pass
    QVector<ValueRow> lastRows_;        // the rows last read, for the change times
    // Scan rates: the pass schedule, the slower groups, and in a paced pass the cyclic blocks
    // served so far (`blocks_`: the number of blocks of the read list, learnt in the first pass
    // as the count of blocks until the first one comes round again; -1 until then).
    QElapsedTimer steady_;
    PassClock schedule_;
    SlowReads slow_;
    bool inPass_ = false;
    qint64 nextSlot_ = 0;
    int blocks_ = -1;
    int blocksServed_ = 0;
    QVector<BlockKey> seenBlocks_;  // the first pass's blocks, while blocks_ is learnt
    int idleCalls_ = 0;
};

// The milliseconds a lost port is tried again before a run with a pass count gives up.
constexpr int kReopenGiveUpMs = 30000;
// The back-off of a line that cannot be opened, or is lost soon after: the first wait, doubled
// after every such attempt up to the last.
constexpr int kReopenFirstMs = 100;
constexpr int kReopenMaxMs = 5000;
// A connection lost within this time of opening counts as a failed attempt.
constexpr int kLineSettleMs = 1000;

QString hexBytes(const QByteArray& bytes);

}  // namespace host
