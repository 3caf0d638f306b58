// SPDX-License-Identifier: MIT
// The pace of the polling: when passes start (--interval, on the schedule of PassSchedule) and
// the slower groups (a variable's "interval"), which go to the driver's one-shot list when they
// are due, one read at a time, and are followed until the driver reports their end or drops them
// (engine/scan_rates.h).
//
// Back to back, a slow read goes to the driver as soon as it is due and the one before it has
// ended; the driver serves it between the cyclic blocks. Paced, the slow reads go out in the gaps
// between the passes, never inside one, so that a pass takes what its blocks take: a read starts
// in a gap only when what it is expected to take fits before the next pass's slot, else it waits
// for the next gap and is counted (deferred). What a read is expected to take: what its last read
// took (with the quiet time the line keeps after it when it failed); before its first, when its
// station answers or is not known yet, its pieces times the longest good exchange seen on the
// line, and when its station does not answer, its pieces times every try of the time-out and
// quiet time. Reads of stations that answer go first. A read that found no gap for ten of its
// intervals goes in the next gap all the same (that pass may then start late).
#pragma once

#include "engine/driver_api.h"
#include "engine/project_file.h"
#include "engine/scan_rates.h"
#include "engine/value_quality.h"

#include <QString>

#include <functional>

namespace host {

class Pacer {
public:
    using Report = std::function<void(const QString&)>;

    // What a request costs at most when nothing answers: every try (retryLimit + 1) of the
    // request's and reply's transmit time, the time-out and the quiet time after it.
    struct Cost {
        qint64 tryNs = 0;
        int tries = 1;
        qint64 quietNs = 0;  // the quiet time the line keeps after a time-out
    };

    // `intervalMs`: --interval (0: passes back to back). The reads of slow variables mark their
    // blocks in `quality`.
    Pacer(const DriverApi& api, const Project& project, int intervalMs, ValueQuality& quality,
          Report report);

    bool paced() const { return schedule_.paced(); }
    // Whether a variable is read in the slower groups rather than in the cyclic read list.
    bool isSlow(int variable) const { return slow_.isSlow(variable); }
    bool anySlow() const { return slow_.any(); }

    // Before the first request, with the settings the driver has: registers the host callback
    // that reports the end of a one-shot read and says which variables cannot be slow.
    void start(const ComInfo* info, const Cost& cost);
    // A pass starts at `nowNs` (a steady clock): the slow variables due wait for the driver (back
    // to back: the first goes to it).
    void passStarted(qint64 nowNs);
    // The pass that started last has ended at `nowNs`: when the next one starts.
    qint64 passEnded(qint64 nowNs) { return schedule_.nextStart(nowNs); }
    quint64 overruns() const { return schedule_.overruns(); }

    // What the passes showed of a station: it answered, it did not, not known yet.
    enum class Station { Up, Unknown, Down };
    using StationOf = std::function<Station(int station)>;
    // Paced, between passes: hands the next waiting slow read that fits before `nextSlotNs` to
    // the driver, those of stations that answer first; true when one went.
    bool fillGap(qint64 nowNs, qint64 nextSlotNs, const StationOf& station);
    // Slow reads that waited for a gap that held them.
    quint64 deferred() const { return deferred_; }

    // Every exchange: what it took, whether its reply was good, and whether the line keeps its
    // quiet time after it (a time-out, an exchange that did not end cleanly).
    void exchanged(qint64 tookNs, bool good, bool quietAfter);
    // After every DataCom at `nowNs`: `served` the driver's record, `result` its code.
    void afterReply(const PlcVar& served, int result, qint64 nowNs);
    // The host made the driver give up `served` without sending it: the slow read it dropped
    // with it (or `served` itself) waits again.
    void takenBack(const PlcVar& served);
    // The driver holds no one-shot read any more (at `nowNs`): the one still counted as queued
    // was dropped.
    void slowReadsGone(qint64 nowNs);
    // Slow reads with the driver and not yet ended.
    int outstanding() const { return slow_.outstanding(); }

private:
    bool toDriver(int variable, qint64 nowNs);
    void markDropped(const QVector<int>& variables);
    qint64 expectedNs(int variable, Station station) const;

    const DriverApi& api_;
    const Project& project_;
    ValueQuality& quality_;
    Report report_;
    const ComInfo* info_ = nullptr;
    Cost cost_;
    PassSchedule schedule_;
    SlowReads slow_;
    qint64 slot_ = 0;            // of the pass that started last
    qint64 longestGoodNs_ = -1;  // the longest exchange with a good reply
    bool quietAfter_ = false;    // the last exchange has the line keep its quiet time
    quint64 deferred_ = 0;
    QVector<qint64> deferredIn_;  // per variable: the slot of the gap it was last counted in
};

}  // namespace host
