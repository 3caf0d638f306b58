// SPDX-License-Identifier: MIT
// Scan rates of tessal-host: when a polling pass starts (--interval MS: at most every MS, the line
// quiet in between; an overrun starts the next pass at once and is counted), and the variables of
// slower groups (a project variable's "interval"), which are read through the driver's one-shot
// list when they are due instead of in every pass of its cyclic read list.
//
// The one-shot list suits them: the driver serves it before the cyclic list (five one-shot
// requests, then one cyclic), cuts each variable into pieces of maxBlockLength itself, reports
// the end of each variable's read through the host callback (status 1 or 2), and drops what is
// queued when a request is given up (all of it, or that station's in multi-station mode). The
// cyclic list keeps the fast variables only, so its blocks and their pass do not change when a
// slow group is due.
#pragma once

#include "engine/project_file.h"

#include "core/protocol_numbers.h"

#include <QVector>

namespace host {

// When passes start. Times are nanoseconds of one steady clock.
class PassSchedule {
public:
    // intervalMs 0: passes run back to back.
    explicit PassSchedule(int intervalMs) : intervalNs_(qint64(intervalMs) * 1000000) {}
    bool paced() const { return intervalNs_ > 0; }
    qint64 intervalNs() const { return intervalNs_; }
    // A pass starts at `now`; returns the time it counts as started (its slot on the schedule).
    qint64 passStarted(qint64 now);
    // The pass that started last has ended at `now`: when the next one starts (`now` itself when
    // passes run back to back or this one overran its slot, which is counted).
    qint64 nextStart(qint64 now);
    quint64 overruns() const { return overruns_; }

private:
    qint64 intervalNs_;
    qint64 slot_ = 0;   // the start of the pass running or last run
    qint64 next_ = -1;  // the slot of the next pass; -1 before the first
    quint64 overruns_ = 0;
};

// One piece of a one-shot read as the driver cuts it (driver units: bit address and bytes in
// the bit areas, word address and words in area 3).
struct OncePiece {
    int area = 0;
    int station = 0;
    int address = 0;
    int count = 0;
};
// The pieces the driver makes of a one-shot read of `v` at `station` with `maxBlockLength`.
QVector<OncePiece> oncePieces(const ProjectVariable& v, int station, int maxBlockLength);

// The variables of slower groups: which are due, which waits for the driver, which is with it,
// and what their reads took. One read is with the driver at a time, so that a read the driver
// gives up drops no other slow read with it (a give-up drops the queued one-shot reads).
class SlowReads {
public:
    // Variables whose "interval" is longer than the pass interval (any interval when passes run
    // back to back) are slow; broadcast variables are never read.
    SlowReads(const Project& project, int passIntervalMs);

    bool isSlow(int variable) const { return slow_[variable]; }
    bool any() const { return !order_.isEmpty(); }
    // The host key of a variable's one-shot read, and back (-1: not one of ours).
    static int hostIdOf(int variable) { return kHostIdBase + variable; }
    int variableOf(int hostId) const;

    // At the start of the pass in slot `slot`: the slow variables due (the first pass whose slot
    // is at least their interval after the slot of their last read) join those waiting, in
    // project order. A variable waiting or with the driver is not due again.
    void passStarted(qint64 slot);
    // The variables due and waiting for the driver, in turn.
    const QVector<int>& waiting() const { return waiting_; }
    // `variable` (waiting) goes to the driver in the pass of slot `slot`, at `nowNs`.
    void queued(int variable, qint64 slot, qint64 nowNs);
    // The read with the driver ended at `nowNs`: well, or given up (its own request failed).
    void finished(int variable, bool good, qint64 nowNs);
    // A request to `station` was given up: the driver dropped the queued one-shot reads (all of
    // them in single-station mode). Returns the variables whose reads were dropped: they were
    // not at fault, and wait again, first.
    QVector<int> droppedAfterGiveUp(int station, bool multiStation);
    // The read with the driver, or -1.
    int atDriver() const { return atDriver_; }
    int outstanding() const { return atDriver_ >= 0 ? 1 : 0; }
    // What the last read of `variable` took (-1: never read), and whether it ended well.
    qint64 lastTookNs(int variable) const { return tookNs_[variable]; }
    bool lastGood(int variable) const { return good_[variable]; }
    // The slot in which `variable` became due (it waits since then).
    qint64 dueSince(int variable) const { return dueSlot_[variable]; }
    const QVector<OncePiece>& pieces(int variable) const { return pieces_[variable]; }
    qint64 intervalNs(int variable) const { return intervalNs_[variable]; }
    // Variables with an interval that are read in every pass all the same: their one-shot read
    // would need more pieces than the driver's list holds.
    const QVector<int>& oversized() const { return oversized_; }

    static constexpr int kHostIdBase = 2000000;            // apart from the write ids
    static constexpr int kListCapacity = ::kListCapacity;  // of the driver's one-shot list

private:
    const Project& project_;
    QVector<bool> slow_;
    QVector<int> order_;  // the slow variables
    QVector<int> oversized_;
    QVector<qint64> intervalNs_;
    QVector<qint64> lastSlot_;  // of its last read; -1: never read
    QVector<qint64> dueSlot_;   // since when it waits; -1: not waiting
    QVector<qint64> startNs_;   // when its read went to the driver
    QVector<qint64> tookNs_;    // what its last read took; -1: never read
    QVector<bool> good_;
    QVector<QVector<OncePiece>> pieces_;
    QVector<int> waiting_;
    int atDriver_ = -1;
};

}  // namespace host
