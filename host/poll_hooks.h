// SPDX-License-Identifier: MIT
// What the polling loop hands to a bridge beside the table (the MQTT bridge is one), and takes
// from it: values after every pass, writes from outside between two requests, and their outcome.
// The loop calls every hook on its own thread; a bridge that is fed from another thread (a
// network loop) guards its side itself.
#pragma once

#include "live_view.h"
#include "write_values.h"

#include <QString>
#include <QVector>

namespace host {

struct PollStats;

struct ExternalWrite {
    WriteRequest request;  // variable, raw values and bytes, the value text as given
    quint64 token = 0;     // the bridge's own number of the write
};

class PollHooks {
public:
    virtual ~PollHooks() = default;
    // After every pass: every variable's value and quality, and the statistics so far.
    virtual void afterPass(const QVector<ValueRow>& rows, const PollStats& stats) = 0;
    // A write to queue with the driver now; false when none is waiting.
    virtual bool takeWrite(ExternalWrite* out) = 0;
    // A write taken with takeWrite has ended: confirmed by the PLC, or failed with `reason`.
    virtual void writeFinished(const ExternalWrite& write, bool confirmed,
                               const QString& reason) = 0;
};

}  // namespace host
