// SPDX-License-Identifier: MIT
#include "engine/scan_rates.h"

#include <algorithm>

namespace host {

// ---- PassSchedule ---------------------------------------------------------------------------------

qint64 PassSchedule::passStarted(qint64 now) {
    // On schedule the pass takes its slot, so that passes keep the interval without drifting by
    // the time a wake-up takes; after an overrun (or at the first pass) the schedule starts anew
    // from now. A pass that starts a whole interval after its slot (what went on between the
    // passes ran long) missed it: an overrun too.
    if (next_ >= 0 && intervalNs_ > 0 && now - next_ >= intervalNs_) ++overruns_;
    slot_ = (next_ >= 0 && now >= next_ && now - next_ < intervalNs_) ? next_ : now;
    return slot_;
}

qint64 PassSchedule::nextStart(qint64 now) {
    if (intervalNs_ <= 0) {
        next_ = now;
        return now;
    }
    next_ = slot_ + intervalNs_;
    if (now > next_) {
        ++overruns_;
        next_ = now;
    }
    return next_;
}

// ---- one-shot pieces ---------------------------------------------------------------------------

QVector<OncePiece> oncePieces(const ProjectVariable& v, int station, int maxBlockLength) {
    const int m = std::max(1, maxBlockLength);
    qint64 start = v.bitOrWord;
    qint64 total = v.count;
    qint64 step = m;
    if (v.area != 3) {
        const qint64 bits = (v.bitOrWord % 8) + qint64(v.count);
        start = v.bitOrWord - v.bitOrWord % 8;
        total = bits / 8 + (bits % 8 ? 1 : 0);
        step = 8LL * m;
    }
    QVector<OncePiece> out;
    for (qint64 i = 0; i * m < total; ++i) {
        OncePiece p;
        p.area = v.area;
        p.station = station;
        p.address = static_cast<int>(start + i * step);
        p.count = static_cast<int>(std::min<qint64>(m, total - i * m));
        out.append(p);
    }
    return out;
}

// ---- SlowReads ---------------------------------------------------------------------------------

SlowReads::SlowReads(const Project& project, int passIntervalMs)
    : project_(project),
      slow_(project.variables.size(), false),
      intervalNs_(project.variables.size(), 0),
      lastSlot_(project.variables.size(), -1),
      dueSlot_(project.variables.size(), -1),
      startNs_(project.variables.size(), 0),
      tookNs_(project.variables.size(), -1),
      good_(project.variables.size(), false),
      pieces_(project.variables.size()) {
    for (int i = 0; i < project.variables.size(); ++i) {
        const ProjectVariable& v = project.variables[i];
        const int interval = v.intervalMs;
        if (!project.isPolled(v) || interval <= 0 ||
            (passIntervalMs > 0 && interval <= passIntervalMs))
            continue;
        QVector<OncePiece> pieces =
            oncePieces(v, project.effectiveStation(v), project.settings.maxBlockLength);
        // More pieces than the one-shot list holds would be cut short by the driver without a
        // word: such a variable is read in every pass instead.
        if (pieces.size() > kListCapacity) {
            oversized_.append(i);
            continue;
        }
        slow_[i] = true;
        intervalNs_[i] = qint64(interval) * 1000000;
        pieces_[i] = pieces;
        order_.append(i);
    }
}

int SlowReads::variableOf(int hostId) const {
    const qint64 i = qint64(hostId) - kHostIdBase;
    if (i < 0 || i >= slow_.size() || !slow_[int(i)]) return -1;
    return int(i);
}

void SlowReads::passStarted(qint64 slot) {
    for (int i : order_) {
        if (dueSlot_[i] >= 0 || atDriver_ == i) continue;  // waiting, or with the driver
        // Due at the first pass whose slot is at least the interval after its last read: slots
        // keep the pass interval exactly, so a 60 s group of a 1 s pass is read every 60th pass
        // (an interval that is no multiple of the pass interval is rounded up to one).
        if (lastSlot_[i] >= 0 && slot - lastSlot_[i] < intervalNs_[i]) continue;
        dueSlot_[i] = slot;
        waiting_.append(i);
    }
}

void SlowReads::queued(int variable, qint64 slot, qint64 nowNs) {
    waiting_.removeOne(variable);
    dueSlot_[variable] = -1;
    lastSlot_[variable] = slot;
    startNs_[variable] = nowNs;
    atDriver_ = variable;
}

void SlowReads::finished(int variable, bool good, qint64 nowNs) {
    if (variable < 0 || variable != atDriver_) return;
    atDriver_ = -1;
    tookNs_[variable] = std::max<qint64>(nowNs - startNs_[variable], 0);
    good_[variable] = good;
}

QVector<int> SlowReads::droppedAfterGiveUp(int station, bool multiStation) {
    QVector<int> out;
    if (atDriver_ < 0) return out;
    const int i = atDriver_;
    if (multiStation && project_.effectiveStation(project_.variables[i]) != station) return out;
    atDriver_ = -1;
    // Still due: it waits again, first, from the slot it was due in.
    dueSlot_[i] = lastSlot_[i];
    waiting_.prepend(i);
    out.append(i);
    return out;
}

}  // namespace host
