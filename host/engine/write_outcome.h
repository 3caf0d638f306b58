// SPDX-License-Identifier: MIT
// How a write ends: one vocabulary for every front end, from the admission's refusal to the
// PLC's acknowledgement.
#pragma once

#include <QString>
#include <QtGlobal>

namespace host {

struct WriteRequest;

// How a write ended. Confirmed: the PLC acknowledged this value. Superseded: a later write to the
// same place took its place in the driver's queue before it was sent, so the PLC got the later
// value instead. Failed: it was taken and did not reach the PLC (given up, dropped, not taken by
// the driver, not sent within its age). Refused: it was never taken (the admission said no).
// Sent: a broadcast (station 0) went out on the line; every station executes it and none answers,
// so nobody confirms it.
enum class WriteOutcome { Confirmed, Superseded, Failed, Refused, Sent };
constexpr int kWriteOutcomes = 5;

// How many writes ended each way.
struct WriteCounts {
    quint64 byOutcome[kWriteOutcomes] = {};
    quint64 of(WriteOutcome outcome) const { return byOutcome[int(outcome)]; }
};

struct WriteResult {
    WriteOutcome outcome = WriteOutcome::Failed;
    QString reason;      // failed and refused: why; superseded: the write that took its place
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

}  // namespace host
