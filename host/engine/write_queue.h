// SPDX-License-Identifier: MIT
// The one source of writes inside the poller: every front end submits its writes here, from any
// thread, and gets the write's id; ids are one sequence for the run, and the same ids go to the
// driver as the writes' hostId. A front end that wants the outcome of its writes passes a
// listener; the poller tells it once per write, with the write's one true outcome.
#pragma once

#include "engine/write_intake.h"

#include <QMutex>
#include <QString>

#include <deque>

namespace host {

// How a write ended. Confirmed: the PLC acknowledged this value. Superseded: a later write to the
// same place took its place in the driver's queue before it was sent, so the PLC got the later
// value instead. Failed: it went to the driver and did not reach the PLC (given up, dropped, not
// taken). Refused: it never went to the driver. Sent: a broadcast (station 0) went out on the
// line; every station executes it and none answers, so nobody confirms it.
enum class WriteOutcome { Confirmed, Superseded, Failed, Refused, Sent };

struct WriteResult {
    WriteOutcome outcome = WriteOutcome::Failed;
    QString reason;      // failed and refused: why
    QString replacedBy;  // superseded: the value of the write that took its place (as shown)
    quint64 replacedById = 0;
    bool confirmed() const { return outcome == WriteOutcome::Confirmed; }
};

// The outcome's name as front ends publish it: "confirmed", "superseded", "failed", "refused",
// "sent".
const char* outcomeName(WriteOutcome outcome);

class WriteListener {
public:
    virtual ~WriteListener() = default;
    // The write `id` has ended, once, with `result`. Called on the polling thread.
    virtual void writeEnded(quint64 id, const WriteRequest& write, const WriteResult& result) = 0;
};

struct QueuedWrite {
    quint64 id = 0;
    WriteRequest request;
    WriteListener* listener = nullptr;
    bool afterFirstPass = false;  // held until the first pass has read the PLC (--write)
};

class WriteQueue {
public:
    quint64 submit(const WriteRequest& request, WriteListener* listener = nullptr,
                   bool afterFirstPass = false);
    // The oldest write due, in the order submitted; those held for the first pass only once
    // `firstPassDone`. False when none is due.
    bool take(bool firstPassDone, QueuedWrite* out);

private:
    QMutex mutex_;
    std::deque<QueuedWrite> queue_;
    quint64 nextId_ = 1;
};

}  // namespace host
