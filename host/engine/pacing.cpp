// SPDX-License-Identifier: MIT
#include "engine/pacing.h"

#include "engine/driver_rules.h"
#include "engine/pass_model.h"

#include <QPair>
#include <QVector>

#include <algorithm>
#include <utility>

namespace host {

namespace {

// The ends of one-shot reads the driver reported (host callback) during the DataCom call now
// running: hostId and status. The callback runs on the polling thread, inside DataCom, with the
// driver's list lock held: it only notes them.
QVector<QPair<int, int>>& onceReadEnds() {
    static QVector<QPair<int, int>> ends;
    return ends;
}

void NT_CALL onceReadEnded(int32_t, int32_t, int32_t hostId, int32_t status) {
    onceReadEnds().append({hostId, status});
}

// A read that found no gap for this many of its intervals goes in the next gap all the same.
constexpr int kDeferredIntervals = 10;

}  // namespace

Pacer::Pacer(const DriverApi& api, const Project& project, int intervalMs, ValueQuality& quality,
             Report report)
    : api_(api),
      project_(project),
      quality_(quality),
      report_(std::move(report)),
      schedule_(intervalMs),
      slow_(project, intervalMs),
      deferredIn_(project.variables.size(), -1) {}

void Pacer::start(const ComInfo* info, const Cost& cost) {
    info_ = info;
    cost_ = cost;
    if (slow_.any()) {
        onceReadEnds().clear();
        api_.RegistCallBackFuncIntf(&onceReadEnded, 0);
    }
    for (int i : slow_.oversized())
        if (report_)
            report_(QStringLiteral("note: %1 is read in every pass: its one-shot read would need "
                                   "more than %2 requests")
                        .arg(printableLabel(project_.variables[i].label))
                        .arg(SlowReads::kListCapacity));
}

void Pacer::passStarted(qint64 nowNs) {
    slot_ = schedule_.passStarted(nowNs);
    if (!slow_.any()) return;
    slow_.passStarted(slot_);
    if (!paced()) {
        while (slow_.outstanding() == 0 && !slow_.waiting().isEmpty())
            toDriver(slow_.waiting().first(), nowNs);
    }
}

bool Pacer::toDriver(int i, qint64 nowNs) {
    const ProjectVariable& v = project_.variables[i];
    PlcVar pv{};
    pv.hostType = 0;
    pv.hostId = SlowReads::hostIdOf(i);
    pv.direction = kDirectionRead;
    pv.frameVariant = info_ ? info_->frameVariant : 0;
    pv.linkId = info_ ? info_->linkId : 0;  // same-link: the driver reports the end of the read
    pv.label = v.label;
    pv.addressText = v.address;
    pv.area = v.area;
    pv.station = project_.effectiveStation(v);
    pv.count = v.count;
    slow_.queued(i, slot_, nowNs);
    if (api_.AddListOnceReadVar(&pv, 0) != 0) return true;
    slow_.finished(i, false, nowNs);
    if (report_)
        report_(
            QStringLiteral("%1: the driver did not take its read").arg(printableLabel(v.label)));
    return false;
}

qint64 Pacer::expectedNs(int i, Station station) const {
    const qint64 took = slow_.lastTookNs(i);
    if (took >= 0) return took;
    const qint64 pieces = slow_.pieces(i).size();
    if (longestGoodNs_ < 0 || station == Station::Down) return pieces * cost_.tries * cost_.tryNs;
    return pieces * longestGoodNs_;
}

bool Pacer::fillGap(qint64 nowNs, qint64 nextSlotNs, const StationOf& stationOf) {
    if (!slow_.any() || slow_.outstanding() > 0) return false;
    // Those of stations that answer first, then those not known, then those that do not.
    QVector<QPair<int, Station>> order;
    for (int i : slow_.waiting()) {
        const int s = project_.effectiveStation(project_.variables[i]);
        order.append({i, stationOf ? stationOf(s) : Station::Unknown});
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return int(a.second) < int(b.second); });
    for (const auto& o : order) {
        const int i = o.first;
        const bool late = slot_ - slow_.dueSince(i) >= kDeferredIntervals * slow_.intervalNs(i);
        if (late || nowNs + expectedNs(i, o.second) <= nextSlotNs) return toDriver(i, nowNs);
        if (deferredIn_[i] != slot_) {
            deferredIn_[i] = slot_;  // counted once per gap
            ++deferred_;
        }
    }
    return false;
}

void Pacer::exchanged(qint64 tookNs, bool good, bool quietAfter) {
    if (good && tookNs > longestGoodNs_) longestGoodNs_ = tookNs;
    quietAfter_ = quietAfter;
}

void Pacer::afterReply(const PlcVar& served, int result, qint64 nowNs) {
    if (!slow_.any()) return;
    QVector<QPair<int, int>> ends;
    std::swap(ends, onceReadEnds());
    // A read that failed costs the line's quiet time after it too, paid by the next request.
    for (const auto& end : ends)
        slow_.finished(slow_.variableOf(end.first), end.second == 1,
                       end.second == 1 || !quietAfter_ ? nowNs : nowNs + cost_.quietNs);
    if (isRetryResult(result)) return;
    const int mine = served.direction == kDirectionRead ? slow_.variableOf(served.hostId) : -1;
    if (mine >= 0)
        quality_.afterRead(served.area, served.station, served.address, served.count,
                           isGoodResult(result));
    if (!isGoodResult(result)) {
        // Its own request given up: the read has ended, badly (the driver may say so too).
        if (mine >= 0) slow_.finished(mine, false, quietAfter_ ? nowNs + cost_.quietNs : nowNs);
        // Another request given up: the driver dropped the read queued with it, which was not at
        // fault and waits again.
        markDropped(slow_.droppedAfterGiveUp(served.station, info_ && info_->multiStation != 0));
    }
    if (!paced()) {
        while (slow_.outstanding() == 0 && !slow_.waiting().isEmpty())
            toDriver(slow_.waiting().first(), nowNs);
    }
}

void Pacer::takenBack(const PlcVar& served) {
    if (!slow_.any()) return;
    onceReadEnds().clear();  // a given-up read's end: it was not its own failure
    markDropped(slow_.droppedAfterGiveUp(served.station, info_ && info_->multiStation != 0));
}

void Pacer::markDropped(const QVector<int>& variables) {
    // What the dropped read had not reached yet keeps the value of an older read: not good until
    // a read of the whole variable ends. (Its pieces read this time are read again with it.)
    for (int i : variables)
        for (const OncePiece& p : slow_.pieces(i))
            quality_.readDropped(p.area, p.station, p.address, p.count);
}

void Pacer::slowReadsGone(qint64 nowNs) {
    const int i = slow_.atDriver();
    if (i < 0) return;
    // The driver holds nothing: the read was dropped; it is read again when due.
    slow_.finished(i, false, nowNs);
    for (const OncePiece& p : slow_.pieces(i))
        quality_.afterRead(p.area, p.station, p.address, p.count, false);
}

}  // namespace host
