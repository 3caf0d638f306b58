// SPDX-License-Identifier: MIT
#include "engine/write_queue.h"

#include <QMutexLocker>

#include <chrono>

namespace host {

qint64 writeClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const char* outcomeName(WriteOutcome outcome) {
    switch (outcome) {
    case WriteOutcome::Confirmed: return "confirmed";
    case WriteOutcome::Superseded: return "superseded";
    case WriteOutcome::Failed: return "failed";
    case WriteOutcome::Refused: return "refused";
    case WriteOutcome::Sent: return "sent";
    }
    return "failed";
}

quint64 WriteQueue::submit(const WriteAnswer& write, WriteListener* listener, bool afterFirstPass) {
    if (!write.ok()) return 0;
    QMutexLocker lock(&mutex_);
    QueuedWrite w;
    w.id = nextId_++;
    w.request = write.request();
    w.listener = listener;
    w.afterFirstPass = afterFirstPass;
    w.submittedMs = writeClockMs();
    queue_.push_back(w);
    return w.id;
}

void WriteQueue::count(WriteOutcome outcome) {
    counts_[int(outcome)].fetch_add(1, std::memory_order_relaxed);
}

WriteCounts WriteQueue::counts() const {
    WriteCounts c;
    for (int i = 0; i < kWriteOutcomes; ++i)
        c.byOutcome[i] = counts_[i].load(std::memory_order_relaxed);
    return c;
}

bool WriteQueue::take(bool firstPassDone, QueuedWrite* out) {
    QMutexLocker lock(&mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->afterFirstPass && !firstPassDone) continue;
        *out = *it;
        queue_.erase(it);
        return true;
    }
    return false;
}

}  // namespace host
