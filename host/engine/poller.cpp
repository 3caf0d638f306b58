// SPDX-License-Identifier: MIT
#include "engine/poller.h"

#include "engine/driver_rules.h"
#include "engine/outside_text.h"

#include <QDateTime>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace host {

namespace {

bool isGood(int result) { return isGoodResult(result); }

void sleepMs(int ms, const std::function<bool()>& stop) {
    for (int waited = 0; waited < ms && !stop(); waited += 20)
        QThread::msleep(std::min(20, ms - waited));
}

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

// Read blocks made by the driver carry hostId -1; writes made for the host carry its own id.
BlockKey blockKeyOf(const PlcVar& v) {
    BlockKey k;
    if (v.direction != kDirectionRead || v.hostId != -1) return k;
    k.area = v.area;
    k.station = v.station;
    k.address = v.address;
    k.count = v.count;
    k.label = v.label;
    return k;
}

QString hexBytes(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

// ---- PassTracker -------------------------------------------------------------------------------

bool PassTracker::afterReply(int result, const BlockKey& block, bool cycleFinished) {
    if (!isGood(result)) failed_ = true;
    if (result == 0) return false;  // the request is sent again; nothing finished
    if (cycleFinished) {
        reset();
        return true;
    }
    if (!block.isBlock()) return false;
    if (!first_.isBlock()) {
        first_ = block;
        return false;
    }
    if (block == first_ && failed_) {
        // Every block has been served once since the pass began, and the first one again: one
        // request more than the read list has blocks, as a good pass has.
        reset();
        return true;
    }
    return false;
}

bool PassTracker::afterIdle(bool cycleFinished) {
    if (!cycleFinished) return false;
    reset();
    return true;
}

// ---- WriteTracker ------------------------------------------------------------------------------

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
    const bool good = isGood(result);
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

// ---- Poller ------------------------------------------------------------------------------------

Poller::Poller(const DriverApi& api, RtuLine& line, const Project& project,
               const PollOptions& options)
    : api_(api),
      line_(line),
      project_(project),
      options_(options),
      values_(project),
      quality_(project),
      health_(project),
      queue_(options.queue ? options.queue : &ownQueue_),
      schedule_(options.intervalMs),
      slow_(project, options.intervalMs) {
    toldClock_.resize(options_.observers.size());
    const ProjectSettings& s = project.settings;
    info_.maxBlockLength = s.maxBlockLength;
    info_.defaultStation = s.defaultStation;
    info_.retryLimit = s.retryLimit;
    info_.multiStation = s.multiStation;
    info_.frameVariant = s.frameVariant;
    info_.linkId = s.linkId;
    info_.writeMode = s.writeMode;

    for (const ProjectVariable& v : project.variables) {
        // Slower groups are read through the one-shot list when they are due.
        if (!project.isPolled(v) || slow_.isSlow(int(&v - project.variables.constData()))) continue;
        PlcVarDef d{};
        d.area = static_cast<uint8_t>(v.area);
        d.station = static_cast<uint8_t>(project.effectiveStation(v));
        d.addressText = v.address;
        d.label = v.label;
        d.count = v.count;
        defs_.append(d);
    }

    for (const WriteRequest& w : options_.writes) {
        const quint64 id = queue_->submit(w, nullptr, true);
        const WriteTracker::Entry e = writeEntry(w, int(id));
        totalWritePieces_ += e.pieces;
        writes_.add(e);
    }
}

WriteTracker::Entry Poller::writeEntry(const WriteRequest& w, int hostId) const {
    const ProjectVariable& v = project_.variables[w.variable];
    const int m = std::max(1, project_.settings.maxBlockLength);
    WriteTracker::Entry e;
    e.label = quotedText(v.label);
    e.valueText = quotedText(w.shown());
    e.hostId = hostId;
    e.station = project_.effectiveStation(v);
    e.pieces = writePieces(w, project_);
    e.broadcast = e.station == kBroadcastStation;
    e.request = w;
    for (int p = 0; p < e.pieces; ++p) {
        WriteTracker::Place place{v.area, e.station, v.bitOrWord + (v.area == 3 ? p * m : p), 1};
        if (v.area == 3) place.count = std::min(m, w.count() - p * m);
        e.places.append(place);
    }
    e.placeDone = QVector<bool>(e.pieces, false);
    return e;
}

void Poller::note(NoteKind kind, const QString& message) {
    for (PassObserver* o : options_.observers) o->note(kind, message);
}

void Poller::traceReply(const Exchange& ex, int result) {
    QString how;
    if (ex.broadcast) {
        how = QStringLiteral(" [broadcast, no reply expected]");
    } else {
        how = QStringLiteral(" [%1 byte%2, %3")
                  .arg(ex.reply.size())
                  .arg(ex.reply.size() == 1 ? QString() : QStringLiteral("s"))
                  .arg(ex.withheld.isEmpty() ? QLatin1String(replyEndName(ex.end))
                                             : QLatin1String("two different replies"));
        if (ex.echoBytes > 0) how += QStringLiteral(", %1 echo bytes dropped").arg(ex.echoBytes);
        if (ex.watched)
            how += ex.replyIsCopy ? QStringLiteral(", a copy of an earlier frame: watched")
                                  : QStringLiteral(
                                        ", at an unusual time or behind a doubtful reply: "
                                        "watched");
        how += QLatin1Char(']');
    }
    if (!ex.strays.isEmpty())
        traceFrame("dropped", ex.strays, QStringLiteral(" [stray: no reply to this request]"));
    if (!ex.withheld.isEmpty())
        traceFrame("dropped", ex.withheld,
                   QStringLiteral(" [a reply, but another one of its shape followed: either may "
                                  "be a copy, neither is taken]"));
    if (ex.previousSuspect)
        note(NoteKind::Trace,
             QStringLiteral("note: a reply of the shape of the last one came after "
                            "it: the last reply may have been a copy, its values "
                            "are uncertain"));
    traceFrame("RX", ex.reply, how + QStringLiteral(" -> result %1").arg(result));
    if (!ex.surplus.isEmpty())
        traceFrame("dropped", ex.surplus,
                   !ex.withheld.isEmpty()                   ? QStringLiteral(" [the other reply]")
                   : ex.surplus.size() == ex.repeats.size() ? QStringLiteral(" [a repeat]")
                                                            : QStringLiteral(" [after the reply]"));
}

void Poller::noteEcho(const Exchange& ex) {
    if (ex.echoLearned == EchoState::Echoes)
        report(QStringLiteral(
            "note: the adapter echoes every request (2-wire RS-485); the echo is dropped"));
    else if (ex.echoLearned == EchoState::NoEcho && line_.settings().echo)
        report(QStringLiteral(
            "note: the adapter does not echo after all; replies are taken as they come"));
}

void Poller::traceFrame(const char* dir, const QByteArray& bytes, const QString& suffix) {
    if (!options_.trace) return;
    note(NoteKind::Trace,
         QStringLiteral("%1 %2%3").arg(
             QLatin1String(dir), bytes.isEmpty() ? QStringLiteral("-") : hexBytes(bytes), suffix));
}

QVector<ValueRow> Poller::readValues() {
    QVector<ValueRow> rows;
    rows.reserve(project_.variables.size());
    for (const ProjectVariable& v : project_.variables) {
        ValueRow r;
        r.label = v.label;
        r.area = v.area;
        r.address = v.address;
        r.station = project_.effectiveStation(v);
        r.polled = project_.isPolled(v);
        const int index = int(&v - project_.variables.constData());
        for (int i = 0; i < v.count; ++i) r.sources.append(values_.source(index, i));
        r.stationAnswered = !r.polled || values_.answered(r.station);
        r.quality = shownQuality(quality_.quality(index), r.sources);
        r.qualityReason = QLatin1String(qualityReasonText(r.quality));
        QByteArray buf;
        api_.GetRegisterData(&v.label, v.area, &v.address, r.station, &buf, v.count);
        r.values = v.area == 3 ? wordsOfBuffer(buf, v.count) : bitsOfBuffer(buf, v.count);
        if (v.format.typed()) {
            r.typed = true;
            r.value = decodeValue(v.format, v.area, v.count, buf);
            r.format = v.format;
            markUnknownElements(&r);
            markNonFiniteValue(&r);
        }
        rows.append(r);
    }
    // When each value last changed, as far as this host saw it.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < rows.size(); ++i) {
        ValueRow& r = rows[i];
        const bool same = i < lastRows_.size() && lastRows_[i].values == r.values &&
                          lastRows_[i].quality == r.quality && lastRows_[i].sources == r.sources;
        r.changedMs = same ? lastRows_[i].changedMs : now;
    }
    lastRows_ = rows;
    return rows;
}

void Poller::takeWrites() {
    const bool firstPass = writesQueued_;
    QueuedWrite w;
    bool noted = false;
    while (queue_->take(firstPass, &w)) {
        tellHeldPass();  // the pass's values as they were read, before a write changes the image
        if (w.afterFirstPass && !noted && !writesReachPlc(project_.settings.writeMode)) {
            report(QStringLiteral("note: writeMode is %1, not 2: --write changes the local image "
                                  "only and sends nothing to the PLC")
                       .arg(project_.settings.writeMode));
            noted = true;
        }
        toDriver(w);
    }
}

void Poller::endWrite(WriteTracker::Entry* e, const WriteResult& result) {
    e->reported = true;
    e->listener->writeEnded(quint64(e->hostId), e->request, result);
}

void Poller::toDriver(const QueuedWrite& w) {
    // The command line's writes have their entries from the start; others get one now.
    WriteTracker::Entry* e = w.listener ? nullptr : writes_.find(int(w.id));
    if (!e) {
        WriteTracker::Entry fresh = writeEntry(w.request, int(w.id));
        fresh.listener = w.listener;
        // The driver's list drops what does not fit it, without a word: a write that would not
        // fit after those still waiting is refused here.
        const QString full = fitRefusal(w.request, project_, writes_.waitingPieces());
        writes_.add(fresh);
        e = &writes_.entries().last();
        if (!full.isEmpty() && e->listener) {
            WriteResult refused;
            refused.outcome = WriteOutcome::Refused;
            refused.reason = full;
            endWrite(e, refused);
            writes_.forgetReported();
            return;
        }
    }
    const ProjectVariable& v = project_.variables[w.request.variable];
    const int r = api_.SetRegisterData(&v.label, v.area, &v.address, e->station, &w.request.bytes,
                                       w.request.count(), 0, e->hostId);
    if (r == 0) {
        if (e->listener) {
            WriteResult failed;
            failed.reason = QStringLiteral("not accepted by the driver");
            endWrite(e, failed);
            writes_.forgetReported();
        } else {
            report(QStringLiteral("write %1 = %2 was not accepted by the driver")
                       .arg(e->label, e->valueText));
        }
        return;
    }
    if (!writesReachPlc(project_.settings.writeMode)) {
        e->acked = e->pieces;  // nothing to confirm: the image is all that changes
        values_.written(v.area, e->station, v.bitOrWord, w.request.count(), ValueSource::Written);
        if (e->listener) {
            // Never said to be confirmed: the PLC did not get it.
            WriteResult failed;
            failed.reason = QStringLiteral(
                                "the project's writeMode is %1: the write changed the local image "
                                "only")
                                .arg(project_.settings.writeMode);
            endWrite(e, failed);
            writes_.forgetReported();
        }
        return;
    }
    e->queued = true;
    values_.written(v.area, e->station, v.bitOrWord, w.request.count(), ValueSource::Unconfirmed);
    if (!e->listener)
        note(NoteKind::Event, QStringLiteral("write %1 = %2 queued").arg(e->label, e->valueText));
}

void Poller::tellExchange(const QByteArray& frame, const Exchange& ex, const PlcVar& served) {
    ExchangeRecord r;
    bool made = false;
    for (PassObserver* o : options_.observers) {
        if (!o->wantsExchanges()) continue;
        if (!made) {
            r.atMs = QDateTime::currentMSecsSinceEpoch();
            r.station = served.station;
            r.request = frame;
            r.reply = ex.reply;
            r.broadcast = ex.broadcast;
            r.end = ex.end;
            r.result = served.resultCode;
            r.stale = ex.stale;
            r.strays = ex.strays;
            r.surplus = ex.surplus;
            r.echoBytes = ex.echoBytes;
            made = true;
        }
        o->exchanged(r);
    }
}

void Poller::tellHeldPass() {
    if (!passHeld_) return;
    passHeld_ = false;
    tell(PassKind::Pass, &heldPass_);
}

void Poller::tell(PassKind kind, const PassReport* pass) {
    PassModel model;
    model.kind = kind;
    model.pass = pass ? *pass : current_;
    model.stats = stats_;
    model.stations = health_.stations();
    model.line = health_.line();
    bool rowsRead = false;
    for (int i = 0; i < options_.observers.size(); ++i) {
        PassObserver* o = options_.observers[i];
        // A pass far shorter than an observer's interval (a pty at full speed) is not handed to
        // it: reading the values would cost more than the polling, while a change still reaches
        // it at most one pass and that interval late.
        if (kind == PassKind::Pass && toldClock_[i].isValid() &&
            toldClock_[i].nsecsElapsed() < o->minIntervalNs())
            continue;
        if (kind == PassKind::Pass) toldClock_[i].start();
        if (o->wantsRows() && !rowsRead) {
            model.rows = readValues();
            rowsRead = true;
        }
        if (o->wantsRows()) {
            o->passEnded(model);
        } else {
            PassModel bare = model;
            bare.rows.clear();
            o->passEnded(bare);
        }
    }
}

void Poller::endPass() {
    ++stats_.passes;
    current_.number = stats_.passes;
    current_.milliseconds = passClock_.nsecsElapsed() / 1e6;
    current_.totalFrames = stats_.framesSent;
    current_.totalGood = stats_.repliesGood;
    current_.totalRetries = stats_.retries;
    current_.totalFailures = stats_.failures;
    health_.passEnded();
    // Only observers that want them make the values be read (a quiet view takes none). Passes
    // back to back are shown once the line has judged the next exchange too: what comes on the
    // line after the pass's last reply may show that reply to have been a copy (its values are
    // then uncertain), and the values are read before that next reply reaches the driver.
    heldPass_ = current_;
    passHeld_ = true;
    if (schedule_.paced()) tellHeldPass();
    current_ = PassReport();
    passClock_.restart();
    if (!writesQueued_) {
        writesQueued_ = true;
        takeWrites();
    }
    if (schedule_.paced()) {
        inPass_ = false;
        blocksServed_ = 0;
        nextSlot_ = schedule_.nextStart(steady_.nsecsElapsed());
        stats_.overruns = schedule_.overruns();
    } else {
        beginPass();
    }
}

// ---- scan rates --------------------------------------------------------------------------------

void Poller::alive() {
    for (PassObserver* o : options_.observers) o->alive();
}

void Poller::beginPass() {
    inPass_ = true;
    idleCalls_ = 0;
    const qint64 slot = schedule_.passStarted(steady_.nsecsElapsed());
    if (slow_.any()) queueSlowReads(slot);
}

bool Poller::waitForSlot(const std::function<bool()>& stop) {
    while (!stop()) {
        const qint64 now = steady_.nsecsElapsed();
        if (now >= nextSlot_) return true;
        // A write from a front end goes out at once, not at the next pass.
        takeWrites();
        if (writes_.outstanding() > 0) return false;
        alive();
        QThread::usleep(
            static_cast<unsigned long>(std::min<qint64>(20000, (nextSlot_ - now) / 1000 + 1)));
    }
    return false;
}

void Poller::queueSlowReads(qint64 slot) {
    for (int i : slow_.due(slot)) {
        const ProjectVariable& v = project_.variables[i];
        PlcVar pv{};
        pv.hostType = 0;
        pv.hostId = SlowReads::hostIdOf(i);
        pv.direction = kDirectionRead;
        pv.frameVariant = info_.frameVariant;
        pv.linkId = info_.linkId;  // same-link: the driver reports the end of the read
        pv.label = v.label;
        pv.addressText = v.address;
        pv.area = v.area;
        pv.station = project_.effectiveStation(v);
        pv.count = v.count;
        if (api_.AddListOnceReadVar(&pv, 0) == 0) {
            slow_.finished(i);
            report(QStringLiteral("%1: the driver did not take its read")
                       .arg(printableLabel(v.label)));
        }
    }
}

void Poller::afterSlowReads(const PlcVar& served, int result) {
    QVector<QPair<int, int>> ends;
    std::swap(ends, onceReadEnds());
    for (const auto& end : ends) slow_.finished(slow_.variableOf(end.first));
    if (isRetryResult(result)) return;
    if (served.direction == kDirectionRead && slow_.variableOf(served.hostId) >= 0)
        quality_.afterRead(served.area, served.station, served.address, served.count,
                           isGood(result));
    // A given-up request makes the driver drop the queued one-shot reads too.
    if (!isGood(result))
        slowReadsLost(slow_.droppedAfterGiveUp(served.station, info_.multiStation != 0));
}

void Poller::slowReadsLost(const QVector<int>& variables) {
    for (int i : variables)
        for (const OncePiece& p : slow_.pieces(i))
            quality_.afterRead(p.area, p.station, p.address, p.count, false);
}

bool Poller::pacedPassDone(const PlcVar& served, int result) {
    if (isRetryResult(result)) return false;  // sent again; nothing finished
    const BlockKey block = blockKeyOf(served);
    if (block.isBlock()) {
        if (blocks_ >= 0) {
            ++blocksServed_;
        } else if (seenBlocks_.contains(block)) {
            // The first block again: the read list has as many blocks as were seen.
            blocks_ = seenBlocks_.size();
            blocksServed_ = blocks_;
            seenBlocks_.clear();
        } else {
            seenBlocks_.append(block);
        }
    }
    return blocks_ >= 0 && blocksServed_ >= blocks_ && slow_.outstanding() == 0;
}

// The line's state as the log tells it: one line when it is lost (or cannot be opened), one when
// it is back. A connection counts as back once bytes came back on it (a broadcast, which expects
// none, once it went out): a device server that accepts and then resets or closes, says nothing,
// or is a listener on its way out brings no "is back". A connection that fails, or ends before it
// brought a byte or within kLineSettleMs of opening, doubles the wait before the next attempt,
// up to kReopenMaxMs; the "is back" line counts the attempts that failed meanwhile.
bool Poller::ensureOpen(const std::function<bool()>& stop) {
    if (line_.isOpen()) return true;
    tellHeldPass();
    while (!stop()) {
        for (int waited = 0; waited < reopenDelayMs_ && !stop(); waited += 200) {
            alive();  // the loop is not hung: it waits for the port
            sleepMs(std::min(200, reopenDelayMs_ - waited), stop);
        }
        if (stop()) break;
        if (lossReported_ && options_.passes > 0 && downClock_.elapsed() >= kReopenGiveUpMs) {
            report(QStringLiteral("port %1 did not come back within %2 s; giving up")
                       .arg(line_.settings().portName)
                       .arg(kReopenGiveUpMs / 1000));
            return false;
        }
        QString error;
        if (line_.open(&error)) {
            openedClock_.start();
            lineProven_ = false;
            return true;
        }
        ++failedAttempts_;
        if (!lossReported_) {
            report(QStringLiteral("%1; trying again").arg(error));
            lineWentDown();
        }
        // The observers learn that the values went stale while the line stays down.
        tell(PassKind::LineDown);
        reopenDelayMs_ = nextReopenDelay(reopenDelayMs_);
    }
    return false;
}

int Poller::nextReopenDelay(int ms) {
    return ms <= 0 ? kReopenFirstMs : std::min(ms * 2, kReopenMaxMs);
}

void Poller::lineWentDown() {
    if (!lossReported_) downClock_.start();
    lossReported_ = true;
    quality_.lineDown();
    health_.lineDown();
}

void Poller::lineLost() {
    const bool quick = !lineProven_ || openedClock_.elapsed() < kLineSettleMs;
    reopenDelayMs_ = quick ? nextReopenDelay(reopenDelayMs_) : kReopenFirstMs;
    if (lossReported_) {
        ++failedAttempts_;  // it never came back: one attempt more
    } else {
        const QString why = line_.lastError();
        report(QStringLiteral("%1; reopening")
                   .arg(why.isEmpty()
                            ? QStringLiteral("%1: connection lost").arg(line_.settings().portName)
                            : why));
        failedAttempts_ = 0;
    }
    lineWentDown();
}

void Poller::afterExchange(const Exchange& ex) {
    if (lineProven_ || !ex.sent) return;
    if (ex.reply.isEmpty() && ex.stale.isEmpty() && !ex.broadcast) return;
    lineProven_ = true;
    if (!lossReported_) return;
    report(
        failedAttempts_ > 0
            ? QStringLiteral("port %1 is back (after %2 attempt(s) that failed or ended at once)")
                  .arg(line_.settings().portName)
                  .arg(failedAttempts_)
            : QStringLiteral("port %1 is back").arg(line_.settings().portName));
    lossReported_ = false;
    failedAttempts_ = 0;
}

void Poller::reportOutcomes() {
    bool any = false;
    for (WriteTracker::Entry& e : writes_.entries()) {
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
        endWrite(&e, result);
        any = true;
    }
    if (any) writes_.forgetReported();
}

void Poller::endUnfinishedWrites() {
    // Every write of a front end gets its outcome, also those the run ends under.
    WriteResult failed;
    failed.reason = QStringLiteral("the host stopped before the PLC confirmed it");
    for (WriteTracker::Entry& e : writes_.entries())
        if (e.listener && !e.reported) endWrite(&e, failed);
    writes_.forgetReported();
    QueuedWrite w;
    failed.reason = QStringLiteral("the host stopped before it was sent");
    while (queue_->take(true, &w))
        if (w.listener) w.listener->writeEnded(w.id, w.request, failed);
}

PollEnd Poller::run(const std::function<bool()>& stop) {
    QElapsedTimer clock;
    clock.start();
    const PollEnd end = poll(stop);
    stats_.seconds = clock.nsecsElapsed() / 1e9;
    tellHeldPass();
    endUnfinishedWrites();
    tell(PassKind::Final);  // the last values too
    return end;
}

PollEnd Poller::poll(const std::function<bool()>& stop) {
    api_.SetComInfo(&info_);
    api_.ReCreatReadVarList(&defs_);
    if (slow_.any()) {
        onceReadEnds().clear();
        api_.RegistCallBackFuncIntf(&onceReadEnded, 0);
    }
    for (int i : slow_.oversized())
        report(QStringLiteral("note: %1 is read in every pass: its one-shot read would need more "
                              "than %2 requests")
                   .arg(printableLabel(project_.variables[i].label))
                   .arg(SlowReads::kListCapacity));
    passClock_.start();
    openedClock_.start();  // the caller may have opened the line already
    steady_.start();
    nextSlot_ = 0;
    if (!schedule_.paced()) beginPass();

    PendingRequest* held = nullptr;  // built but not yet on the line (the port failed)
    while (!stop()) {
        if (options_.passes > 0 && stats_.passes >= quint64(options_.passes) &&
            (writes_.outstanding() == 0 ||
             stats_.passes >= quint64(options_.passes) + 1 + quint64(totalWritePieces_)))
            return PollEnd::PassesDone;
        if (!ensureOpen(stop)) return stop() ? PollEnd::Stopped : PollEnd::PortGone;

        takeWrites();
        // --interval: between passes the line is quiet until the next pass's slot; only writes
        // go out meanwhile.
        if (schedule_.paced() && !inPass_ && !held && writes_.outstanding() == 0) {
            if (!waitForSlot(stop)) continue;
            beginPass();
        }
        PendingRequest* req = held ? held : api_.ComCommunication();
        held = nullptr;
        if (!req) {
            const bool finished = info_.cycleFinished != 0;
            info_.cycleFinished = 0;
            if (schedule_.paced()) {
                // Nothing to send: no cyclic blocks (every variable slow, or none polled). Two
                // calls in a row with nothing mean the driver holds no one-shot read either.
                ++idleCalls_;
                if (blocks_ < 0 && seenBlocks_.isEmpty()) blocks_ = 0;
                if (inPass_ && blocks_ == 0 && (slow_.outstanding() == 0 || idleCalls_ >= 2)) {
                    slowReadsLost(slow_.droppedAfterGiveUp(0, false));
                    endPass();
                }
            } else if (passTracker_.afterIdle(finished)) {
                endPass();
            }
            tellHeldPass();  // no exchange follows at once
            alive();
            sleepMs(schedule_.paced() && inPass_ ? 1 : 10, stop);
            continue;
        }
        idleCalls_ = 0;

        // The driver puts a write's value into its image when it builds the request: from here
        // until the PLC acknowledges it, that value is not the PLC's.
        if (req->var.direction == kDirectionWrite)
            values_.written(req->var.area, req->var.station, req->var.address,
                            req->var.area == 3 ? req->var.count : 1, ValueSource::Unconfirmed);
        const QByteArray frame = req->frame.left(req->frameLength);
        const int expected = req->replyLength;
        const Exchange ex = line_.exchange(frame, expected, info_.frameVariant != 0);
        // The line's judgement of the reply before (a copy of an earlier one?) and of itself.
        quality_.exchangeEnded(ex.previousSuspect);
        for (const QString& n : ex.notes) report(QStringLiteral("note: ") + n);
        stats_.repeats = line_.repeats();
        stats_.guardUs = line_.guardUs();
        stats_.baseGuardUs = line_.baseGuardUs();
        tellHeldPass();
        if (!ex.stale.isEmpty()) {
            ++stats_.lateReplies;
            traceFrame("dropped", ex.stale,
                       QStringLiteral(" [late: came before this request was sent]"));
        }
        noteEcho(ex);
        // A stop request in the middle of an exchange: the reply is not complete, and the run
        // ends without handing it on.
        if (ex.woken) {
            if (ex.sent) ++stats_.framesSent;
            return PollEnd::Stopped;
        }
        if (!ex.sent) {
            held = req;  // sent again, unchanged, once the port is back
            // A connection that closed before anything could be sent is lost as well: the next
            // attempt waits its turn.
            if (ex.portLost || !line_.isOpen()) lineLost();
            continue;
        }
        ++stats_.framesSent;
        ++current_.requests;
        traceFrame("TX", frame, QString());

        if (ex.echoBytes > 0) ++stats_.echoes;
        stats_.strays += quint64(ex.strayRuns) + (ex.surplus.size() > ex.repeats.size() ? 1 : 0) +
                         (ex.withheld.isEmpty() ? 0 : 1);
        const PlcVar* served = api_.DataCom(&ex.reply, ex.reply.size());
        const int result = served->resultCode;
        if (options_.trace) traceReply(ex, result);
        tellExchange(frame, ex, *served);
        if (served->station != kBroadcastStation)
            health_.requestEnded(served->station, isGood(result));

        if (isGood(result)) {
            ++stats_.repliesGood;
            if (served->station != kBroadcastStation) values_.stationAnswered(served->station);
            if (served->direction == kDirectionRead)
                values_.blockRead(served->area, served->station, served->address, served->count);
            else if (served->direction == kDirectionWrite)
                values_.written(served->area, served->station, served->address,
                                served->area == 3 ? served->count : 1, ValueSource::Written);
            // The driver counts failures against retryLimit until a request is given up, so
            // failures of earlier requests, though recovered, would use up the allowance of
            // later ones: the count starts afresh with every request that ended well.
            if (!options_.sharedRetryCount) info_.retryCount = 0;
        } else if (isRetryResult(result)) {
            ++stats_.retries;
            ++current_.retries;
        } else {
            ++stats_.failures;
            ++current_.failures;
        }
        if (result != 0) {
            for (const QString& line :
                 writes_.afterFinished(*served, result, info_.multiStation != 0)) {
                note(isGood(result) ? NoteKind::Event : NoteKind::Warning, line);
            }
            reportOutcomes();
            const BlockKey block = blockKeyOf(*served);
            if (block.isBlock())
                quality_.afterRead(block.area, block.station, block.address, block.count,
                                   isGood(result));
        }
        if (slow_.any()) afterSlowReads(*served, result);
        alive();
        const bool finished = info_.cycleFinished != 0;
        info_.cycleFinished = 0;
        if (schedule_.paced()) {
            if (inPass_ && pacedPassDone(*served, result)) endPass();
        } else if (passTracker_.afterReply(result, result != 0 ? blockKeyOf(*served) : BlockKey(),
                                           finished)) {
            endPass();
        }
        afterExchange(ex);
        if (ex.portLost) lineLost();
    }
    return PollEnd::Stopped;
}

}  // namespace host
