// SPDX-License-Identifier: MIT
// Follows every write through the driver to its one true outcome. Each write is queued as one or
// more write entries (one per bit, one per block of words) and is confirmed when all of them were
// acknowledged. A given-up request makes the driver drop the queued writes (all of them, or those
// of the station in multi-station mode), which is followed here too. A write entry waiting in the
// driver's list is replaced by a later one for the same place (station, area, address, count):
// the earlier write is then superseded by the later one, whose value the PLC gets in its stead. A
// broadcast (station 0) is acknowledged by nobody: it is "sent". A front end's write is told its
// outcome once and then forgotten; the command line's stay for the summary at the end.
//
// Every write has an age: it must go out on the line within kDefaultWriteMaxAgeMs (or
// --write-max-age) of coming in (a --write: of the end of the first pass), or it ends failed and
// is never executed afterwards. Until it goes to the driver it waits here (while the line is
// down, or the driver's list is full); one the driver holds when the line is lost, or that is
// about to go out past its age, the host takes back (the driver drops it with the request the
// host makes it give up): it waits here again, or ends.
#pragma once

#include "engine/project_file.h"
#include "engine/write_admission.h"
#include "engine/write_outcome.h"

#include "norvad_tessal.h"

#include <QString>
#include <QStringList>
#include <QVector>

namespace host {

struct QueuedWrite;

// The age of a write unless --write-max-age says otherwise.
constexpr int kDefaultWriteMaxAgeMs = 5000;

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
        // It must go out on the line by this time (writeClockMs()), or is never executed; -1: not
        // taken yet (a --write before the end of the first pass).
        qint64 deadlineMs = -1;
        bool held = false;     // taken, and waiting to go to the driver
        bool sent = false;     // a request of it went out on the line
        bool expired = false;  // ended by its age
        bool done() const { return acked >= pieces; }
        bool resolved() const { return acked + superseded >= pieces; }
        bool outstanding() const { return queued && !resolved() && failCode == 0 && !dropped; }
        bool open() const { return held || outstanding(); }
    };

    // The entry of the write `request` with id `hostId`, with the places of the driver's write
    // entries it makes; `listener` told of its outcome (none: the command line's).
    static Entry entryOf(const WriteRequest& request, int hostId, WriteListener* listener,
                         const Project& project);

    void add(const Entry& e) { entries_.append(e); }
    QVector<Entry>& entries() { return entries_; }
    const QVector<Entry>& entries() const { return entries_; }
    // The entry of the write `hostId`; null when there is none (any more).
    Entry* find(int hostId);
    // After a finished request: `served` is the driver's record of it (lastResult). Returns the
    // lines worth showing (confirmations, supersessions, failures, drops).
    QStringList afterFinished(const PlcVar& served, int result, bool multiStation);
    // Tells the front ends the outcome of each of their writes that has one now, and forgets
    // them.
    void reportOutcomes();
    // Ends the write of entry `e` with `result` at once (a front end's: told now, and forgotten).
    void end(Entry* e, const WriteResult& result);
    // Every front end's write still open ends as failed, with `reason` (`heldReason` for those
    // that never went to the driver).
    void endUnfinished(const QString& reason, const QString& heldReason);

    // Takes `w` from the queue: it waits to go to the driver, and must go out by `deadlineMs`.
    void take(const QueuedWrite& w, qint64 deadlineMs, const Project& project);
    // The ids of the writes waiting to go to the driver, in the order they came.
    QVector<int> held() const;
    // A waiting write goes to the driver.
    void handed(Entry* e);
    // Ends the waiting writes past their age at `nowMs` (`ageMs`), as failed: `cause` says what
    // kept them. Returns the lines worth showing.
    QStringList expire(qint64 nowMs, int ageMs, const QString& cause);
    // A request of the write `hostId` goes out on the line.
    void sending(int hostId);
    // The write `hostId` is with the driver and past its age at `nowMs`.
    bool pastAge(int hostId, qint64 nowMs) const;
    // The host made the driver give up `served` without sending it, so that it dropped its queued
    // writes (all of them, or those of `served.station` in multi-station mode): each waits again,
    // unless its age is past at `nowMs` (`cause`: what kept it) or part of it was confirmed
    // (then it ends failed). Returns the lines worth showing.
    QStringList takenBack(const PlcVar& served, bool multiStation, qint64 nowMs, int ageMs,
                          const QString& cause);
    // Writes taken and not ended: waiting, or with the driver.
    int open() const;
    int outstanding() const;
    // The write entries still waiting in the driver's list, at most (a replaced entry counts
    // until the write that replaced it is done).
    int waitingPieces() const;
    // Every command-line write was confirmed, or superseded by a later one of the same run.
    bool allConfirmed() const;

private:
    // Marks the place of `served` done for entry `e`; false when it has no such place left.
    static bool takePlace(Entry& e, const Place& p);
    void forgetReported();
    QVector<Entry> entries_;
};

}  // namespace host
