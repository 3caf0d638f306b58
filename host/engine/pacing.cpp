// SPDX-License-Identifier: MIT
#include "engine/pacing.h"

#include "engine/driver_rules.h"
#include "engine/pass_model.h"

#include <QPair>
#include <QVector>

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

}  // namespace

Pacer::Pacer(const DriverApi& api, const Project& project, int intervalMs, ValueQuality& quality,
             Report report)
    : api_(api),
      project_(project),
      quality_(quality),
      report_(std::move(report)),
      schedule_(intervalMs),
      slow_(project, intervalMs) {}

void Pacer::start(const ComInfo* info) {
    info_ = info;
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
    const qint64 slot = schedule_.passStarted(nowNs);
    if (!slow_.any()) return;
    for (int i : slow_.due(slot)) {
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
        if (api_.AddListOnceReadVar(&pv, 0) == 0) {
            slow_.finished(i);
            if (report_)
                report_(QStringLiteral("%1: the driver did not take its read")
                            .arg(printableLabel(v.label)));
        }
    }
}

void Pacer::afterReply(const PlcVar& served, int result) {
    if (!slow_.any()) return;
    QVector<QPair<int, int>> ends;
    std::swap(ends, onceReadEnds());
    for (const auto& end : ends) slow_.finished(slow_.variableOf(end.first));
    if (isRetryResult(result)) return;
    if (served.direction == kDirectionRead && slow_.variableOf(served.hostId) >= 0)
        quality_.afterRead(served.area, served.station, served.address, served.count,
                           isGoodResult(result));
    // A given-up request makes the driver drop the queued one-shot reads too.
    if (!isGoodResult(result))
        lost(slow_.droppedAfterGiveUp(served.station, info_ && info_->multiStation != 0));
}

void Pacer::slowReadsGone() { lost(slow_.droppedAfterGiveUp(0, false)); }

void Pacer::lost(const QVector<int>& variables) {
    for (int i : variables)
        for (const OncePiece& p : slow_.pieces(i))
            quality_.afterRead(p.area, p.station, p.address, p.count, false);
}

}  // namespace host
