// SPDX-License-Identifier: MIT
#include "engine/write_tracker.h"

#include "engine/driver_rules.h"
#include "engine/outside_text.h"
#include "engine/write_queue.h"

#include <algorithm>

namespace host {

WriteTracker::Entry WriteTracker::entryOf(const WriteRequest& w, int hostId,
                                          WriteListener* listener, const Project& project) {
    const ProjectVariable& v = project.variables[w.variable];
    const int m = std::max(1, project.settings.maxBlockLength);
    Entry e;
    e.label = quotedText(v.label);
    e.valueText = quotedText(w.shown());
    e.hostId = hostId;
    e.station = project.effectiveStation(v);
    e.pieces = writePieces(w, project);
    e.broadcast = e.station == kBroadcastStation;
    e.request = w;
    e.listener = listener;
    for (int p = 0; p < e.pieces; ++p) {
        Place place{v.area, e.station, v.bitOrWord + (v.area == 3 ? p * m : p), 1};
        if (v.area == 3) place.count = std::min(m, w.count() - p * m);
        e.places.append(place);
    }
    e.placeDone = QVector<bool>(e.pieces, false);
    return e;
}

bool WriteTracker::takePlace(Entry& e, const Place& p) {
    for (int i = 0; i < e.places.size(); ++i) {
        if (!e.placeDone[i] && e.places[i] == p) {
            e.placeDone[i] = true;
            return true;
        }
    }
    return e.places.isEmpty();  // not followed by place: every acknowledgement counts
}

WriteTracker::Entry* WriteTracker::find(int hostId) {
    for (Entry& e : entries_)
        if (e.hostId == hostId) return &e;
    return nullptr;
}

QStringList WriteTracker::afterFinished(const PlcVar& served, int result, bool multiStation) {
    QStringList lines;
    const bool good = isGoodResult(result);
    if (served.direction == kDirectionWrite) {
        const Place place{served.area, served.station, served.address, served.count};
        for (int k = 0; k < entries_.size(); ++k) {
            Entry& e = entries_[k];
            if (e.hostId != served.hostId || !e.outstanding()) continue;
            if (good) {
                takePlace(e, place);
                if (++e.acked == e.pieces)
                    lines << (e.broadcast
                                  ? QStringLiteral(
                                        "write %1 = %2 sent (broadcast: no station answers)")
                                        .arg(e.label, e.valueText)
                                  : QStringLiteral("write %1 = %2 confirmed by the PLC")
                                        .arg(e.label, e.valueText));
            } else {
                e.failCode = result;
                lines << QStringLiteral("write %1 = %2 failed (result %3)")
                             .arg(e.label, e.valueText)
                             .arg(result);
            }
            // Earlier writes to this place that were still waiting were replaced in the driver's
            // list by this one: their value never went out.
            for (int j = 0; j < k; ++j) {
                Entry& earlier = entries_[j];
                if (!earlier.outstanding() || earlier.places.isEmpty() ||
                    !takePlace(earlier, place))
                    continue;
                earlier.supersededBy =
                    e.request.shown().isEmpty() ? e.valueText : e.request.shown();
                earlier.supersededById = e.hostId;
                earlier.supersededByLabel = e.label;
                if (++earlier.superseded + earlier.acked == earlier.pieces)
                    lines << QStringLiteral(
                                 "write %1 = %2 superseded: the later write %3 = %4 to the same "
                                 "address took its place before it was sent")
                                 .arg(earlier.label, earlier.valueText, e.label, e.valueText);
            }
            break;
        }
    }
    if (!good) {
        // The driver drops the queued writes after a given-up request.
        for (Entry& e : entries_) {
            if (!e.outstanding() || (multiStation && e.station != served.station)) continue;
            e.dropped = true;
            lines << QStringLiteral("write %1 = %2 dropped: a request to station %3 was given up")
                         .arg(e.label, e.valueText)
                         .arg(served.station);
        }
    }
    return lines;
}

void WriteTracker::forgetReported() {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const Entry& e) { return e.listener && e.reported; }),
                   entries_.end());
}

int WriteTracker::outstanding() const {
    return static_cast<int>(std::count_if(entries_.begin(), entries_.end(),
                                          [](const Entry& e) { return e.outstanding(); }));
}

int WriteTracker::waitingPieces() const {
    int n = 0;
    for (const Entry& e : entries_)
        if (e.outstanding()) n += e.pieces - e.acked - e.superseded;
    return n;
}

bool WriteTracker::allConfirmed() const {
    return std::all_of(entries_.begin(), entries_.end(),
                       [](const Entry& e) { return e.listener || e.resolved(); });
}

void WriteTracker::end(Entry* e, const WriteResult& result) {
    if (!e->listener || e->reported) return;
    e->reported = true;
    e->listener->writeEnded(quint64(e->hostId), e->request, result);
    forgetReported();
}

void WriteTracker::reportOutcomes() {
    bool any = false;
    for (Entry& e : entries_) {
        if (!e.listener || e.reported || !e.queued) continue;
        WriteResult result;
        if (e.failCode != 0) {
            result.reason =
                QStringLiteral("the PLC did not confirm it (result %1)").arg(e.failCode);
        } else if (e.dropped) {
            result.reason =
                QStringLiteral("dropped: a request to station %1 was given up").arg(e.station);
        } else if (!e.resolved()) {
            continue;
        } else if (e.superseded > 0) {
            result.outcome = WriteOutcome::Superseded;
            result.replacedBy = e.supersededBy;
            result.replacedById = quint64(e.supersededById);
            result.reason = QStringLiteral(
                                "the later write %1 = %2 to the same address took its "
                                "place before it was sent")
                                .arg(e.supersededByLabel, quotedText(e.supersededBy));
        } else if (e.broadcast) {
            result.outcome = WriteOutcome::Sent;
            result.reason = QStringLiteral(
                "a broadcast: every station executes it and none answers, so no PLC confirms it");
        } else {
            result.outcome = WriteOutcome::Confirmed;
        }
        e.reported = true;
        e.listener->writeEnded(quint64(e.hostId), e.request, result);
        any = true;
    }
    if (any) forgetReported();
}

void WriteTracker::endUnfinished(const QString& reason, const QString& heldReason) {
    for (Entry& e : entries_) {
        if (!e.listener || e.reported) continue;
        WriteResult failed;
        failed.reason = e.held ? heldReason : reason;
        e.held = false;
        e.reported = true;
        e.listener->writeEnded(quint64(e.hostId), e.request, failed);
    }
    forgetReported();
}

namespace {

QString ageReason(int ageMs, const QString& cause, bool sent) {
    return sent ? QStringLiteral(
                      "no confirmation within its age of %1 ms (--write-max-age) while "
                      "%2; not sent again: the PLC may have executed it once")
                      .arg(ageMs)
                      .arg(cause)
                : QStringLiteral(
                      "not sent within its age of %1 ms (--write-max-age) while %2; "
                      "it is never executed")
                      .arg(ageMs)
                      .arg(cause);
}

}  // namespace

void WriteTracker::take(const QueuedWrite& w, qint64 deadlineMs, const Project& project) {
    Entry* e = w.listener ? nullptr : find(int(w.id));
    if (!e) {
        add(entryOf(w.request, int(w.id), w.listener, project));
        e = &entries_.last();
    }
    e->held = true;
    e->deadlineMs = deadlineMs;
}

QVector<int> WriteTracker::held() const {
    QVector<int> ids;
    for (const Entry& e : entries_)
        if (e.held) ids.append(e.hostId);
    return ids;
}

void WriteTracker::handed(Entry* e) { e->held = false; }

QStringList WriteTracker::expire(qint64 nowMs, int ageMs, const QString& cause) {
    QStringList lines;
    QVector<int> ids;
    for (const Entry& e : entries_)
        if (e.held && e.deadlineMs >= 0 && nowMs > e.deadlineMs) ids.append(e.hostId);
    for (int id : ids) {
        Entry* e = find(id);
        if (!e) continue;
        e->held = false;
        e->expired = true;
        WriteResult failed;
        failed.reason = ageReason(ageMs, cause, e->sent);
        if (e->listener)
            end(e, failed);
        else
            lines << QStringLiteral("write %1 = %2 failed: %3")
                         .arg(e->label, e->valueText, failed.reason);
    }
    return lines;
}

void WriteTracker::sending(int hostId) {
    if (Entry* e = find(hostId)) e->sent = true;
}

bool WriteTracker::pastAge(int hostId, qint64 nowMs) const {
    for (const Entry& e : entries_)
        if (e.hostId == hostId) return e.outstanding() && e.deadlineMs >= 0 && nowMs > e.deadlineMs;
    return false;
}

QStringList WriteTracker::takenBack(const PlcVar& served, bool multiStation, qint64 nowMs,
                                    int ageMs, const QString& cause) {
    QStringList lines;
    QVector<int> ids;
    for (const Entry& e : entries_)
        if (e.outstanding() && (!multiStation || e.station == served.station)) ids.append(e.hostId);
    for (int id : ids) {
        Entry* e = find(id);
        if (!e) continue;
        e->queued = false;
        WriteResult failed;
        if (e->deadlineMs >= 0 && nowMs > e->deadlineMs) {
            e->expired = true;
            failed.reason = ageReason(ageMs, cause, e->sent);
        } else if (e->acked > 0) {
            e->dropped = true;
            failed.reason = QStringLiteral(
                                "the line was lost after %1 of its %2 requests were confirmed; "
                                "the rest is not sent")
                                .arg(e->acked)
                                .arg(e->pieces);
        } else {
            // Back to wait for the driver, as it came.
            e->held = true;
            e->superseded = 0;
            e->placeDone.fill(false);
            e->supersededBy.clear();
            e->supersededByLabel.clear();
            e->supersededById = 0;
            continue;
        }
        if (e->listener)
            end(e, failed);
        else
            lines << QStringLiteral("write %1 = %2 failed: %3")
                         .arg(e->label, e->valueText, failed.reason);
    }
    return lines;
}

int WriteTracker::open() const {
    return static_cast<int>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.open(); }));
}

}  // namespace host
