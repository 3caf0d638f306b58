// SPDX-License-Identifier: MIT
// The pass loop of tessal-host, run under the driver's calling contract:
//   SetComInfo once; ReCreatReadVarList with the project's variables; then, in turn,
//   ComCommunication -> send the frame -> collect the reply -> DataCom (exactly one DataCom for
//   every request returned), GetRegisterData for the pass model after every pass (handed to the
//   observers), SetRegisterData for every write the queue holds: the --write values after the
//   first pass, the front ends' writes as they come.
// Result codes of DataCom (engine/driver_rules.h): 0 = the driver sends the request again; 1 and
// 100 = good; anything else = the request was given up.
//
// Its parts: the line keeper (engine/line_keeper.h) opens the line and opens it again after a
// loss; the write tracker (engine/write_tracker.h) follows every write to its outcome; the pacer
// (engine/pacing.h) keeps --interval and the slower groups; pass_end.h says where a pass ends;
// the observers (engine/observers.h) are told of it all. The loop itself runs the exchanges.
#pragma once

#include "engine/driver_api.h"
#include "engine/line_health.h"
#include "engine/line_keeper.h"
#include "engine/observers.h"
#include "engine/pacing.h"
#include "engine/pass_end.h"
#include "engine/pass_model.h"
#include "engine/pass_observer.h"
#include "engine/project_file.h"
#include "engine/value_quality.h"
#include "engine/value_states.h"
#include "engine/write_admission.h"
#include "engine/write_queue.h"
#include "engine/write_tracker.h"
#include "line/rtu_line.h"

#include <QElapsedTimer>
#include <QVector>

#include <functional>

namespace host {

struct PollOptions {
    int passes = 0;  // 0: until stopped
    bool trace = false;
    // false: the host sets ComInfo::retryCount back to 0 after every good reply, so that
    // retryLimit holds for each request on its own; true: the driver's count runs on across
    // requests until one is given up.
    bool sharedRetryCount = false;
    // The command line's writes (admitted: cli/write_option.h): queued with the driver at once
    // after the first pass.
    QVector<WriteAnswer> writes;
    // Who is told of every pass (the terminal view, a bridge), in this order.
    QVector<PassObserver*> observers;
    // Where the writes of the front ends come in (the --write values join it too); none: the
    // poller's own.
    WriteQueue* queue = nullptr;
    // --interval: a pass starts at most every this many milliseconds, the line quiet in between
    // but for writes (0: passes back to back). Variables whose "interval" is longer are read
    // through the driver's one-shot list when they are due (engine/scan_rates.h).
    int intervalMs = 0;
    // --write-max-age: a write that cannot go out on the line within this many milliseconds of
    // coming in (a --write: of the end of the first pass) ends failed and is never executed
    // afterwards (engine/write_tracker.h).
    int writeMaxAgeMs = kDefaultWriteMaxAgeMs;
};

enum class PollEnd { PassesDone, Stopped, PortGone };

class Poller {
public:
    // `api`, `line` and `project` are kept by reference and must outlive the poller.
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
    // One request of the driver on the line and its reply back to the driver; false when the
    // run ends with it (a stop in the middle of the exchange).
    bool exchange(PendingRequest* req);
    // The station's counts and the line's time-outs after an exchange the driver judged.
    void counted(int station, const Exchange& ex, int result);
    // `served`: the driver's record of the request (of the previous finished one after a retry
    // result); `station`: the request's.
    void judged(const PlcVar& served, int station, int result);
    // Nothing to send: the driver's lists are empty (or stalled).
    void idle();
    // The writes that came in wait, in order, for the line and room in the driver's list; those
    // past their age end.
    void takeWrites();
    void toDriver(WriteTracker::Entry* e);
    // Makes the driver give up its waiting request (or its next one) without sending it, until
    // it holds no write of the tracker's (`all`), or none past its age: it drops its queued
    // writes with it, which wait again in the tracker or end.
    void takeBackWrites(bool all);
    bool waitForSlot(const std::function<bool()>& stop);
    void beginPass();
    void endPass();
    void lineWentDown();
    void whileDown();
    // `pass`: the counts of the pass told (none: the pass under way).
    void tell(PassKind kind, const PassCounts* pass = nullptr);
    // Tells the pass that ended and waits to be told (endPass), if one does.
    void tellHeldPass();
    void noteEcho(const Exchange& ex);
    // What the line judged of an exchange that has just ended, before its reply goes to the
    // driver: the reply before it may have been a copy (its values uncertain), the notes about
    // the line, its repeats and guard; then the pass held for it is told.
    void lineJudged(const Exchange& ex);

    const DriverApi& api_;
    RtuLine& line_;
    const Project& project_;
    PollOptions options_;
    ComInfo info_{};
    QList<PlcVarDef> defs_;
    PollStats stats_;
    PassCounts current_;
    PassCounts heldPass_;  // a pass that ended, not yet told (endPass)
    bool passHeld_ = false;
    qint64 observersNs_ = 0;  // the time the held pass took to tell, since the pass began
    ValueStates values_;
    ValueQuality quality_;
    LineHealth health_;
    Observers observers_;
    LineKeeper keeper_;
    Pacer pacer_;
    PassEnd passEnd_;
    WriteTracker writes_;
    WriteQueue ownQueue_;
    WriteQueue* queue_;
    QElapsedTimer passClock_;
    QElapsedTimer steady_;
    QElapsedTimer downToldClock_;  // since the observers were last told the line is down
    int totalWritePieces_ = 0;
    bool writesQueued_ = false;
    bool inPass_ = false;
    qint64 nextSlot_ = 0;
    int idleCalls_ = 0;
    PendingRequest* held_ = nullptr;  // built but not yet on the line (the port failed)
    QVector<ValueRow> lastRows_;      // the rows last read, for the change times
};

}  // namespace host
