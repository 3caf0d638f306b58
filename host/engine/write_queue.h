// SPDX-License-Identifier: MIT
// The one source of writes inside the poller: every front end submits its writes here, from any
// thread, and gets the write's id; ids are one sequence for the run, and the same ids go to the
// driver as the writes' hostId. A front end that wants the outcome of its writes passes a
// listener; the poller tells it once per write.
#pragma once

#include "engine/write_intake.h"

#include <QMutex>
#include <QString>

#include <deque>

namespace host {

class WriteListener {
public:
    virtual ~WriteListener() = default;
    // The write `id` has ended: confirmed by the PLC, or failed with `reason`. A confirmed write
    // with a reason was merged into a later write to the same place (the PLC has that value).
    virtual void writeEnded(quint64 id, const WriteRequest& write, bool confirmed,
                            const QString& reason) = 0;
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
