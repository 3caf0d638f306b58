// SPDX-License-Identifier: MIT
#include "engine/poller.h"

#include "engine/driver_rules.h"
#include "engine/outside_text.h"

#include <QDateTime>
#include <QThread>

#include <algorithm>

namespace host {

namespace {

// While the line is down, the observers are told of it at least this often.
constexpr qint64 kDownTellMs = 1000;

void sleepMs(int ms, const std::function<bool()>& stop) {
    for (int waited = 0; waited < ms && !stop(); waited += 20)
        QThread::msleep(std::min(20, ms - waited));
}

}  // namespace

Poller::Poller(const DriverApi& api, RtuLine& line, const Project& project,
               const PollOptions& options)
    : api_(api),
      line_(line),
      project_(project),
      options_(options),
      values_(project),
      quality_(project),
      health_(project),
      observers_(options.observers, options.trace),
      keeper_(line, options.passes > 0,
              LineKeeper::Events{[this](const QString& m) { observers_.warn(m); },
                                 [this] { whileDown(); }, [this] { lineWentDown(); },
                                 [this] { tell(PassKind::LineDown); }}),
      pacer_(api, project, options.intervalMs, quality_,
             [this](const QString& m) { observers_.warn(m); }),
      passEnd_(options.intervalMs > 0),
      queue_(options.queue ? options.queue : &ownQueue_) {
    const ProjectSettings& s = project.settings;
    info_.maxBlockLength = s.maxBlockLength;
    info_.defaultStation = s.defaultStation;
    info_.retryLimit = s.retryLimit;
    info_.multiStation = s.multiStation;
    info_.frameVariant = s.frameVariant;
    info_.linkId = s.linkId;
    info_.writeMode = s.writeMode;
    for (const StationStatus& st : health_.stations())
        if (st.station != kBroadcastStation) stats_.stations.append(StationCounts{st.station});

    for (int i = 0; i < project.variables.size(); ++i) {
        const ProjectVariable& v = project.variables[i];
        // Slower groups are read through the one-shot list when they are due.
        if (!project.isPolled(v) || pacer_.isSlow(i)) continue;
        PlcVarDef d{};
        d.area = static_cast<uint8_t>(v.area);
        d.station = static_cast<uint8_t>(project.effectiveStation(v));
        d.addressText = v.address;
        d.label = v.label;
        d.count = v.count;
        defs_.append(d);
    }

    for (const WriteAnswer& w : options_.writes) {
        const quint64 id = queue_->submit(w, nullptr, true);
        if (id == 0) continue;
        const WriteTracker::Entry e =
            WriteTracker::entryOf(w.request(), int(id), nullptr, project_);
        totalWritePieces_ += e.pieces;
        writes_.add(e);
    }
}

void Poller::noteEcho(const Exchange& ex) {
    if (ex.echoLearned == EchoState::Echoes)
        observers_.warn(QStringLiteral(
            "note: the adapter echoes every request (2-wire RS-485); the echo is dropped"));
    else if (ex.echoLearned == EchoState::NoEcho && line_.settings().echo)
        observers_.warn(QStringLiteral(
            "note: the adapter does not echo after all; replies are taken as they come"));
}

QVector<ValueRow> Poller::readValues() {
    QVector<ValueRow> rows;
    rows.reserve(project_.variables.size());
    for (int index = 0; index < project_.variables.size(); ++index) {
        const ProjectVariable& v = project_.variables[index];
        ValueRow r;
        r.label = v.label;
        r.area = v.area;
        r.address = v.address;
        r.station = project_.effectiveStation(v);
        r.polled = project_.isPolled(v);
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

// ---- writes into the driver --------------------------------------------------------------------

void Poller::takeWrites() {
    const qint64 now = writeClockMs();
    QueuedWrite w;
    bool noted = false;
    while (queue_->take(writesQueued_, &w)) {
        if (w.afterFirstPass && !noted && !w.request.imageOnly.isEmpty()) {
            observers_.warn(QStringLiteral("note: ") + w.request.imageOnly);
            noted = true;
        }
        // A --write's age counts from the end of the first pass, when it is due.
        writes_.take(w, (w.afterFirstPass ? now : w.submittedMs) + options_.writeMaxAgeMs,
                     project_);
    }
    // Only to a line that is open: a write never waits in the driver while the line is down.
    const bool lineUp = line_.isOpen();
    for (int id : writes_.held()) {
        WriteTracker::Entry* e = writes_.find(id);
        if (!e || now > e->deadlineMs) continue;  // past its age: ended below
        if (e->request.imageOnly.isEmpty()) {
            // The driver's list drops what does not fit it, without a word: the write waits until
            // the writes before it have gone out; those after it wait behind it.
            if (!lineUp || !fitRefusal(e->request, project_, writes_.waitingPieces()).isEmpty())
                break;
        }
        toDriver(e);
    }
    for (const QString& line : writes_.expire(
             now, options_.writeMaxAgeMs,
             lineUp ? QStringLiteral("the line was busy") : QStringLiteral("the line was down")))
        observers_.warn(line);
}

void Poller::toDriver(WriteTracker::Entry* e) {
    tellHeldPass();  // the pass's values as they were read, before the write changes the image
    writes_.handed(e);
    const WriteRequest request = e->request;
    const ProjectVariable& v = project_.variables[request.variable];
    const int r = api_.SetRegisterData(&v.label, v.area, &v.address, e->station, &request.bytes,
                                       request.count(), 0, e->hostId);
    if (r == 0) {
        if (e->listener) {
            WriteResult failed;
            failed.reason = QStringLiteral("not accepted by the driver");
            writes_.end(e, failed);
        } else {
            observers_.warn(QStringLiteral("write %1 = %2 was not accepted by the driver")
                                .arg(e->label, e->valueText));
        }
        return;
    }
    if (!request.imageOnly.isEmpty()) {
        // The admission let it change the local image only: nothing to confirm, and a front end
        // (were one to have such a write) never hears it was confirmed.
        e->acked = e->pieces;
        values_.written(v.area, e->station, v.bitOrWord, request.count(), ValueSource::Written);
        WriteResult failed;
        failed.reason = request.imageOnly;
        writes_.end(e, failed);
        return;
    }
    e->queued = true;
    values_.written(v.area, e->station, v.bitOrWord, request.count(), ValueSource::Unconfirmed);
    if (!e->listener)
        observers_.note(NoteKind::Event,
                        QStringLiteral("write %1 = %2 queued").arg(e->label, e->valueText));
}

void Poller::takeBackWrites(bool all) {
    const QByteArray none;
    const bool multi = info_.multiStation != 0;
    // Each round empties the list of one station at least; the driver's write list holds 1024.
    for (int round = 0; round < kDriverWriteListCapacity + 8; ++round) {
        const qint64 now = writeClockMs();
        bool wanted = false;
        for (const WriteTracker::Entry& e : writes_.entries())
            wanted = wanted || (e.outstanding() && (all || writes_.pastAge(e.hostId, now)));
        if (!wanted) return;
        PendingRequest* req = held_ ? held_ : api_.ComCommunication();
        held_ = nullptr;
        if (!req) return;
        // Given up without a byte sent: the driver drops the queued writes (and one-shot reads)
        // with it. None of it counts as an exchange of the line. Each retry is asked for again
        // before its DataCom, as the calling contract has it (the driver hands back the request
        // that waits for its reply).
        const PlcVar* served = api_.DataCom(&none, 0);
        for (int k = 0; k <= std::max(0, info_.retryLimit) && isRetryResult(served->resultCode);
             ++k) {
            if (!api_.ComCommunication()) break;
            served = api_.DataCom(&none, 0);
        }
        info_.retryCount = 0;
        const PlcVar taken = *served;
        for (const QString& line : writes_.takenBack(
                 taken, multi, now, options_.writeMaxAgeMs,
                 all ? QStringLiteral("the line was lost") : QStringLiteral("the line was busy")))
            observers_.warn(line);
        pacer_.takenBack(taken);
    }
}

// ---- passes ------------------------------------------------------------------------------------

void Poller::tellHeldPass() {
    if (!passHeld_) return;
    passHeld_ = false;
    const qint64 start = steady_.nsecsElapsed();
    tell(PassKind::Pass, &heldPass_);
    // The observers' time belongs to no pass: not to the one told, nor to the one under way.
    observersNs_ += steady_.nsecsElapsed() - start;
}

void Poller::tell(PassKind kind, const PassCounts* pass) {
    stats_.openFailures = keeper_.totalFailedAttempts();
    stats_.downSeconds = keeper_.downMs() / 1000.0;
    stats_.writes = queue_->counts();
    if (kind == PassKind::LineDown) downToldClock_.start();
    PassModel model;
    model.kind = kind;
    model.pass = pass ? *pass : current_;
    model.stats = stats_;
    model.stations = health_.stations();
    model.line = health_.line();
    observers_.tell(std::move(model), [this] { return readValues(); });
}

void Poller::beginPass() {
    inPass_ = true;
    idleCalls_ = 0;
    passEnd_.begin();
    pacer_.passStarted(steady_.nsecsElapsed());
    stats_.overruns = pacer_.overruns();
}

void Poller::endPass() {
    ++stats_.passes;
    current_.number = stats_.passes;
    current_.milliseconds = std::max<qint64>(passClock_.nsecsElapsed() - observersNs_, 0) / 1e6;
    stats_.lastPassSeconds = current_.milliseconds / 1000.0;
    stats_.passSeconds += stats_.lastPassSeconds;
    health_.passEnded();
    // Only observers that want them make the values be read (a quiet view takes none). Passes
    // back to back are told once the line has judged the next exchange too: what comes on the
    // line after the pass's last reply may show that reply to have been a copy (its values are
    // then uncertain), and the values are read before that next reply reaches the driver.
    heldPass_ = current_;
    passHeld_ = true;
    if (pacer_.paced()) tellHeldPass();
    current_ = PassCounts();
    passClock_.restart();
    observersNs_ = 0;
    if (!writesQueued_) {
        writesQueued_ = true;
        takeWrites();
    }
    if (pacer_.paced()) {
        inPass_ = false;
        nextSlot_ = pacer_.passEnded(steady_.nsecsElapsed());
        stats_.overruns = pacer_.overruns();
    } else {
        pacer_.passEnded(steady_.nsecsElapsed());
        beginPass();
    }
}

bool Poller::waitForSlot(const std::function<bool()>& stop) {
    while (!stop()) {
        const qint64 now = steady_.nsecsElapsed();
        if (now >= nextSlot_) return true;
        // A write from a front end goes out at once, not at the next pass.
        takeWrites();
        if (writes_.outstanding() > 0) return false;
        observers_.alive();
        QThread::usleep(
            static_cast<unsigned long>(std::min<qint64>(20000, (nextSlot_ - now) / 1000 + 1)));
    }
    return false;
}

void Poller::whileDown() {
    observers_.alive();  // the loop is not hung: it waits for the port
    takeWrites();        // the writes that come meanwhile, and those whose age is past
    // The observers hear of the outage while it goes on, not only at the attempts to open, which
    // the back-off spaces out to 5 s: its counts, and what a bridge publishes of them.
    if (keeper_.down() && (!downToldClock_.isValid() || downToldClock_.elapsed() >= kDownTellMs))
        tell(PassKind::LineDown);
}

void Poller::lineWentDown() {
    quality_.lineDown();
    health_.lineDown();
    // The writes the driver holds wait in the tracker until the line is back (or their age is
    // past): none is sent minutes later by a driver that kept it.
    takeBackWrites(true);
}

// ---- the loop ----------------------------------------------------------------------------------

PollEnd Poller::run(const std::function<bool()>& stop) {
    QElapsedTimer clock;
    clock.start();
    const PollEnd end = poll(stop);
    stats_.seconds = clock.nsecsElapsed() / 1e9;
    tellHeldPass();
    // Every write of a front end gets its outcome, also those the run ends under.
    writes_.endUnfinished(QStringLiteral("the host stopped before the PLC confirmed it"),
                          QStringLiteral("the host stopped before it was sent"));
    WriteResult failed;
    failed.reason = QStringLiteral("the host stopped before it was sent");
    QueuedWrite w;
    while (queue_->take(true, &w))
        if (w.listener) w.listener->writeEnded(w.id, w.request, failed);
    tell(PassKind::Final);  // the last values too
    return end;
}

void Poller::idle() {
    const bool finished = info_.cycleFinished != 0;
    info_.cycleFinished = 0;
    const bool ended = passEnd_.afterIdle(finished);
    if (pacer_.paced()) {
        // Nothing to send: no cyclic blocks (every variable slow, or none polled). Two calls in a
        // row with nothing mean the driver holds no one-shot read either.
        ++idleCalls_;
        if (inPass_ && passEnd_.blocks() == 0 && (pacer_.outstanding() == 0 || idleCalls_ >= 2)) {
            pacer_.slowReadsGone(steady_.nsecsElapsed());
            endPass();
        } else if (!inPass_ && idleCalls_ >= 2) {
            // Between passes, a slow read that the driver no longer holds.
            pacer_.slowReadsGone(steady_.nsecsElapsed());
        }
    } else if (ended) {
        endPass();
    }
}

bool Poller::exchange(PendingRequest* req) {
    if (req->var.direction == kDirectionWrite && writes_.pastAge(req->var.hostId, writeClockMs())) {
        // A write about to go out past its age (it waited behind others, or its retry is due):
        // taken back instead, never sent now.
        held_ = req;
        takeBackWrites(false);
        takeWrites();
        return true;
    }
    // The driver puts a write's value into its image when it builds the request: from here
    // until the PLC acknowledges it, that value is not the PLC's.
    if (req->var.direction == kDirectionWrite)
        values_.written(req->var.area, req->var.station, req->var.address,
                        req->var.area == 3 ? req->var.count : 1, ValueSource::Unconfirmed);
    const QByteArray frame = req->frame.left(req->frameLength);
    const qint64 startNs = steady_.nsecsElapsed();
    const Exchange ex = line_.exchange(frame, req->replyLength, info_.frameVariant != 0);
    lineJudged(ex);
    if (!ex.stale.isEmpty()) {
        ++stats_.lateReplies;
        observers_.traceFrame("dropped", ex.stale,
                              QStringLiteral(" [late: came before this request was sent]"));
    }
    noteEcho(ex);
    // A stop request in the middle of an exchange: the reply is not complete, and the run ends
    // without handing it on.
    if (ex.woken) {
        if (ex.sent) ++stats_.framesSent;
        return false;
    }
    if (!ex.sent) {
        held_ = req;  // sent again, unchanged, once the port is back
        // A connection that closed before anything could be sent is lost as well: the next
        // attempt waits its turn.
        if (ex.portLost || !line_.isOpen()) keeper_.lost();
        return true;
    }
    ++stats_.framesSent;
    ++current_.requests;
    if (req->var.direction == kDirectionWrite) writes_.sending(req->var.hostId);
    observers_.traceFrame("TX", frame, QString());

    if (ex.echoBytes > 0) ++stats_.echoes;
    // Repeats behind the reply are counted as such, not as strays.
    stats_.strays += quint64(ex.strayRuns) + (ex.surplus.size() > ex.repeats.size() ? 1 : 0) +
                     (ex.withheld.isEmpty() ? 0 : 1);
    // The request's station: after result 0 the driver's record is the previous finished
    // request's, not this one's.
    const int station = req->var.station;
    const PlcVar* served = api_.DataCom(&ex.reply, ex.reply.size());
    const int result = served->resultCode;
    counted(station, ex, result);
    pacer_.exchanged(steady_.nsecsElapsed() - startNs, isGoodResult(result), line_.quietTimeDue());
    observers_.traceReply(ex, result);
    observers_.exchanged(station, frame, ex, result, line_.nowUs());
    judged(*served, station, result);
    keeper_.exchanged(ex);
    if (ex.portLost) keeper_.lost();
    return true;
}

void Poller::lineJudged(const Exchange& ex) {
    // The line's judgement of the reply before (a copy of an earlier one?) reaches the values
    // before the pass that ended with it is told.
    quality_.exchangeEnded(ex.previousSuspect);
    for (const QString& n : ex.notes) observers_.warn(QStringLiteral("note: ") + n);
    stats_.repeats = line_.repeats();
    stats_.guardUs = line_.guardUs();
    stats_.baseGuardUs = line_.baseGuardUs();
    tellHeldPass();
}

void Poller::counted(int station, const Exchange& ex, int result) {
    if (ex.broadcast || station == kBroadcastStation) return;  // nobody answers: the line's only
    const bool timeout = ex.end == ReplyEnd::Timeout && ex.reply.isEmpty();
    if (timeout) ++stats_.timeouts;
    StationCounts* s = nullptr;
    for (StationCounts& c : stats_.stations)
        if (c.station == station) s = &c;
    if (!s) {
        // A station the project does not name (none should come): counted all the same, in
        // its place.
        auto at = std::find_if(stats_.stations.begin(), stats_.stations.end(),
                               [station](const StationCounts& c) { return c.station > station; });
        s = &*stats_.stations.insert(at, StationCounts{station});
    }
    ++s->requests;
    if (timeout) ++s->timeouts;
    if (isGoodResult(result))
        ++s->good;
    else if (isRetryResult(result))
        ++s->retries;
    else
        ++s->failures;
}

void Poller::judged(const PlcVar& served, int station, int result) {
    const bool good = isGoodResult(result);
    if (station != kBroadcastStation) health_.requestEnded(station, good);
    if (good) {
        ++stats_.repliesGood;
        if (served.station != kBroadcastStation) values_.stationAnswered(served.station);
        if (served.direction == kDirectionRead)
            values_.blockRead(served.area, served.station, served.address, served.count);
        else if (served.direction == kDirectionWrite)
            values_.written(served.area, served.station, served.address,
                            served.area == 3 ? served.count : 1, ValueSource::Written);
        // The driver counts failures against retryLimit until a request is given up, so
        // failures of earlier requests, though recovered, would use up the allowance of later
        // ones: the count starts afresh with every request that ended well.
        if (!options_.sharedRetryCount) info_.retryCount = 0;
    } else if (isRetryResult(result)) {
        ++stats_.retries;
        ++current_.retries;
    } else {
        ++stats_.failures;
        ++current_.failures;
    }
    const BlockKey block = isRetryResult(result) ? BlockKey() : blockKeyOf(served);
    if (!isRetryResult(result)) {
        for (const QString& line : writes_.afterFinished(served, result, info_.multiStation != 0))
            observers_.note(good ? NoteKind::Event : NoteKind::Warning, line);
        writes_.reportOutcomes();
        if (block.isBlock())
            quality_.afterRead(block.area, block.station, block.address, block.count, good);
    }
    pacer_.afterReply(served, result, steady_.nsecsElapsed());
    stats_.slowDeferred = pacer_.deferred();
    observers_.alive();
    const bool finished = info_.cycleFinished != 0;
    info_.cycleFinished = 0;
    if (pacer_.paced()) {
        if (inPass_ && passEnd_.afterReply(result, block, finished) && pacer_.outstanding() == 0)
            endPass();
    } else if (passEnd_.afterReply(result, block, finished)) {
        endPass();
    }
}

PollEnd Poller::poll(const std::function<bool()>& stop) {
    api_.SetComInfo(&info_);
    api_.ReCreatReadVarList(&defs_);
    // What a request costs when nothing answers, for the slow reads' place between passes.
    const LineSettings& ls = line_.settings();
    Pacer::Cost cost;
    cost.tries = std::max(0, info_.retryLimit) + 1;
    cost.tryNs = (transmitTimeUs(8, ls.format) +
                  transmitTimeUs(5 + 2 * std::max(1, info_.maxBlockLength), ls.format) +
                  qint64(ls.timeoutMs) * 1000 + line_.quietUs()) *
                 1000;
    cost.quietNs = line_.quietUs() * 1000;
    pacer_.start(&info_, cost);
    passClock_.start();
    keeper_.started();
    steady_.start();
    nextSlot_ = 0;
    if (!pacer_.paced()) beginPass();

    while (!stop()) {
        if (options_.passes > 0 && stats_.passes >= quint64(options_.passes) &&
            (writes_.open() == 0 ||
             stats_.passes >= quint64(options_.passes) + 1 + quint64(totalWritePieces_)))
            return PollEnd::PassesDone;
        if (!line_.isOpen()) tellHeldPass();  // no exchange follows soon
        const LineKeeper::Open open = keeper_.ensureOpen(stop);
        if (open != LineKeeper::Open::Ready)
            return open == LineKeeper::Open::Stopped || stop() ? PollEnd::Stopped
                                                               : PollEnd::PortGone;

        takeWrites();
        // --interval: between passes the line is quiet until the next pass's slot but for the
        // writes and the slow reads that fit the gap.
        if (pacer_.paced() && !inPass_ && !held_ && writes_.outstanding() == 0) {
            if (pacer_.outstanding() == 0) {
                pacer_.fillGap(steady_.nsecsElapsed(), nextSlot_, [this](int station) {
                    for (const StationStatus& s : health_.stations())
                        if (s.station == station)
                            return s.state == StationState::Up     ? Pacer::Station::Up
                                   : s.state == StationState::Down ? Pacer::Station::Down
                                                                   : Pacer::Station::Unknown;
                    return Pacer::Station::Unknown;
                });
                stats_.slowDeferred = pacer_.deferred();
            }
            if (pacer_.outstanding() == 0) {
                if (!waitForSlot(stop)) continue;
                beginPass();
            }
        }
        PendingRequest* req = held_ ? held_ : api_.ComCommunication();
        held_ = nullptr;
        if (!req) {
            idle();
            tellHeldPass();  // no exchange follows at once
            observers_.alive();
            sleepMs(pacer_.paced() && inPass_ ? 1 : 10, stop);
            continue;
        }
        idleCalls_ = 0;
        if (!exchange(req)) return PollEnd::Stopped;
    }
    return PollEnd::Stopped;
}

}  // namespace host
