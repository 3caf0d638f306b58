// SPDX-License-Identifier: MIT
// The pace of the polling: when passes start (--interval, on the schedule of PassSchedule) and
// the slower groups (a variable's "interval"), which go to the driver's one-shot list when they
// are due and are followed until the driver reports their end or drops them
// (engine/scan_rates.h).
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
    void start(const ComInfo* info);
    // A pass starts at `nowNs` (a steady clock): the slow variables due are queued.
    void passStarted(qint64 nowNs);
    // The pass that started last has ended at `nowNs`: when the next one starts.
    qint64 passEnded(qint64 nowNs) { return schedule_.nextStart(nowNs); }
    quint64 overruns() const { return schedule_.overruns(); }

    // After every DataCom: `served` the driver's record, `result` its code.
    void afterReply(const PlcVar& served, int result);
    // The driver holds no one-shot read any more: those still counted as queued were dropped.
    void slowReadsGone();
    // Slow reads queued and not yet ended.
    int outstanding() const { return slow_.outstanding(); }

private:
    void lost(const QVector<int>& variables);

    const DriverApi& api_;
    const Project& project_;
    ValueQuality& quality_;
    Report report_;
    const ComInfo* info_ = nullptr;
    PassSchedule schedule_;
    SlowReads slow_;
};

}  // namespace host
