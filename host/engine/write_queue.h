// SPDX-License-Identifier: MIT
// The one source of writes inside the poller: the front ends submit their admitted writes here
// (engine/write_admission.h), from any thread, and get the write's id; ids are one sequence for
// the run, and the same ids go to the driver as the writes' hostId. A write that comes with a
// listener has its one true outcome told to it once by the poller. The queue also keeps the
// count of how the front ends' writes ended, refusals included: each admission attached to it
// counts every outcome of its front end once.
#pragma once

#include "engine/write_admission.h"
#include "engine/write_outcome.h"

#include <QMutex>
#include <QString>

#include <atomic>
#include <deque>

namespace host {

// Milliseconds of a steady clock, the one the ages of writes are counted on.
qint64 writeClockMs();

struct QueuedWrite {
    quint64 id = 0;
    WriteRequest request;
    WriteListener* listener = nullptr;
    bool afterFirstPass = false;  // held until the first pass has read the PLC (--write)
    qint64 submittedMs = 0;       // writeClockMs() when it was submitted: its age counts from here
};

class WriteQueue {
public:
    // `write` must be admitted (ok()); anything else is not queued and gets id 0.
    quint64 submit(const WriteAnswer& write, WriteListener* listener = nullptr,
                   bool afterFirstPass = false);
    // The oldest write due, in the order submitted; those held for the first pass only once
    // `firstPassDone`. False when none is due.
    bool take(bool firstPassDone, QueuedWrite* out);

    // A write of a front end ended so (from any thread).
    void count(WriteOutcome outcome);
    WriteCounts counts() const;

private:
    std::atomic<quint64> counts_[kWriteOutcomes] = {};
    QMutex mutex_;
    std::deque<QueuedWrite> queue_;
    quint64 nextId_ = 1;
};

}  // namespace host
