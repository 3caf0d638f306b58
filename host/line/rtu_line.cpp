// SPDX-License-Identifier: MIT
#include "line/rtu_line.h"

#include <algorithm>

namespace host {

namespace {

// Bytes no reply can exceed: a Modbus RTU frame is at most 256 bytes; record-frame replies are
// no longer.
constexpr int kMaxFrameBytes = 256;
// Bytes read this soon after the line was last read came while it was watched: their time is the
// time they were read (the poller's work between two exchanges, a busy machine's scheduling).
// Longer than this, nothing read the line (a pause between passes, a reopen).
constexpr qint64 kWatchSlackUs = 10000;

RepeatGuardSettings guardSettings(qint64 baseUs, const LineSettings& line) {
    RepeatGuardSettings s;
    s.baseUs = baseUs;
    s.capUs = std::max<qint64>(qint64(line.timeoutMs) * 1000, baseUs);
    s.cleanUs = line.guardCleanUs;
    s.cleanExchanges = line.guardCleanExchanges;
    return s;
}

// Whether `frame` is a whole reply of `shape` with a valid CRC.
bool ofShape(const ReplyShape& shape, const QByteArray& frame) {
    if (shape.request.isEmpty()) return false;
    const Match m = matchReply(shape, frame, EchoState::NoEcho, true, true);
    return m.kind == MatchKind::Reply && m.length == frame.size() && crcAt(frame, frame.size());
}

// The time of the byte at `offset` of the pieces laid end to end.
qint64 timeAt(const QVector<ReplyCollector::Piece>& pieces, int offset) {
    for (const ReplyCollector::Piece& p : pieces) {
        if (offset < p.bytes.size()) return p.atUs;
        offset -= p.bytes.size();
    }
    return pieces.isEmpty() ? 0 : pieces.last().atUs;
}

QString ms(qint64 us) { return QString::number(double(us) / 1000.0, 'f', us < 10000 ? 1 : 0); }

}  // namespace

RtuLine::RtuLine(const LineSettings& settings, std::unique_ptr<LinePort> port)
    : settings_(settings),
      port_(std::move(port)),
      gapUs_(settings.silenceUs >= 0 ? settings.silenceUs : defaultSilenceUs(settings.format)),
      replySilenceUs_(settings.replySilenceUs >= 0 ? settings.replySilenceUs
                      : gapUs_ > 0                 ? gapUs_
                                                   : interCharacterLimitUs(settings.format)),
      quietUs_(qint64(settings.quietMs >= 0 ? settings.quietMs : settings.timeoutMs) * 1000),
      echo_(settings.echo ? EchoState::Echoes : EchoState::Unknown),
      learning_(settings.repeatGuard),
      guard_(guardSettings(gapUs_, settings)) {
    clock_.start();
}

bool RtuLine::open(QString* error) {
    if (!port_->open(error)) return false;
    lineQuietSinceUs_ = nowUs();
    lastLookUs_ = lineQuietSinceUs_;
    lastExchangeClean_ = true;
    // What the line learnt (the guard, the turnarounds) stays; what the last exchanges left
    // behind belongs to the connection before.
    lastReply_.clear();
    lastReplyAtUs_ = -1;
    lastDoubtful_ = false;
    watchNext_ = false;
    timedOutAtUs_ = -1;
    return true;
}

void RtuLine::close() { port_->close(); }

void RtuLine::learnEcho(EchoState seen, Exchange* ex) {
    if (seen == EchoState::Unknown || seen == echo_) return;
    echo_ = seen;
    ex->echoLearned = seen;
}

void RtuLine::drainUntil(qint64 untilUs, QByteArray* into) {
    for (;;) {
        const qint64 left = untilUs - nowUs();
        if (left <= 0 || stopped()) return;
        receive(left, into);
    }
}

void RtuLine::keepInterFrameSilence(Exchange* ex, QVector<ReplyCollector::Piece>* pieces) {
    // After a clean exchange the inter-frame gap, after any other the quiet time, in which a
    // late reply arrives and is dropped. Stray bytes restart the wait, but a line that never
    // goes quiet must not hold the request back for ever: after one time-out more it is sent
    // anyway.
    const qint64 needUs = lastExchangeClean_ ? gapUs_ : std::max(gapUs_, quietUs_);
    const qint64 giveUpUs = nowUs() + needUs + qint64(settings_.timeoutMs) * 1000;
    // Bytes may wait in the system's buffer already (a reply sent twice, late, noise): take them
    // first, without waiting, also where no gap is kept, so that none of them is taken for the
    // reply to the request about to go out. A closed connection shows here too, before anything
    // is written into it. With no gap to keep, one read takes what there is, and the request goes
    // out without a wait.
    QByteArray chunk;
    // Bytes that waited in the system's buffer while nothing read the line (between the passes
    // of --interval, while the port was away) came at a time not known: -1.
    const bool watched = nowUs() - lastLookUs_ <= kWatchSlackUs;
    idleBefore_ = !watched;
    auto take = [&](qint64 waitUs) {
        chunk.clear();
        if (receive(waitUs, &chunk) == 0) return false;
        const bool known = watched || waitUs > 0;
        lineQuietSinceUs_ = nowUs();
        ex->stale.append(chunk);
        pieces->append({chunk, known ? lineQuietSinceUs_ : -1});
        return true;
    };
    if (needUs == 0) {
        take(0);
        return;
    }
    while (take(0))
        if (lineQuietSinceUs_ >= giveUpUs) break;
    for (;;) {
        const qint64 now = nowUs();
        const qint64 left = lineQuietSinceUs_ + needUs - now;
        if (left <= 0 || now >= giveUpUs || stopped()) return;
        take(std::min(left, giveUpUs - now));
    }
}

void RtuLine::judgeBefore(const QVector<ReplyCollector::Piece>& pieces, Exchange* ex) {
    if (!learning_) return;
    for (const ReplyCollector::Piece& p : pieces) {
        const bool timed = p.atUs >= 0;
        for (int at = 0; at < p.bytes.size();) {
            const QByteArray rest = p.bytes.mid(at);
            const int n = wholeFrameAt(rest);
            if (n == 0) {
                ++at;  // noise: it makes the exchange unclean, and says nothing about a delay
                continue;
            }
            const QByteArray f = rest.left(n);
            at += n;
            // A copy of the last reply, or of a frame that was no reply to the last request; a
            // frame like the last request's reply of a pass before may be its reply, late.
            const qint64 at0 = timed ? p.atUs : nowUs();
            const qint64 original =
                lastReplyAtUs_ >= 0 && f == lastReply_
                    ? lastReplyAtUs_
                    : guard_.copyOf(f, at0,
                                    lastReplyAtUs_ >= 0 ? lastShape_.request : QByteArray());
            if (original >= 0) {
                if (timed) guard_.seen(RepeatGuard::Seen::Repeat, p.atUs - original, p.atUs);
                continue;
            }
            if (!timed) {
                if (lastReplyAtUs_ >= 0 && ofShape(lastShape_, f)) ex->previousSuspect = true;
                continue;
            }
            guard_.remember(f, QByteArray(), p.atUs);
            if (lastReplyAtUs_ >= 0) {
                // Its delay behind the last reply says something only when the line was watched
                // all the time since (not across a pause between passes).
                if (!idleBefore_)
                    guard_.seen(RepeatGuard::Seen::Late, p.atUs - lastReplyAtUs_, p.atUs);
                if (ofShape(lastShape_, f) && f != lastReply_) ex->previousSuspect = true;
            } else if (timedOutAtUs_ >= 0 && ofShape(timedOut_, f)) {
                // The reply to a request that timed out, later than the quiet time held off. The
                // quiet time grows to cover such a reply, up to the time-out (a PLC that answers
                // later than that wants a longer time-out).
                const qint64 late = p.atUs - timedOutAtUs_;
                if (late > quietUs_) {
                    const qint64 needs = late + std::max<qint64>(2000, late / 2);
                    const qint64 quiet =
                        std::max(quietUs_, std::min(needs, qint64(settings_.timeoutMs) * 1000));
                    if (!quietNoted_)
                        ex->notes << QStringLiteral(
                                         "a reply came %1 ms after its time-out, later than the "
                                         "quiet time of %2 ms held off: waiting %3 ms after a "
                                         "time-out from now on; --quiet-ms %4 would hold it off")
                                         .arg(ms(late), ms(quietUs_), ms(quiet))
                                         .arg((needs + 999) / 1000);
                    quietNoted_ = true;
                    quietUs_ = quiet;
                }
            }
        }
    }
}

bool RtuLine::judgeAfter(const ReplyShape& shape, const QByteArray& reply, qint64 replyAtUs,
                         const QVector<ReplyCollector::Piece>& pieces, Exchange* ex,
                         qint64* otherAtUs, int* others, bool* unexplained) {
    QByteArray after;
    for (const ReplyCollector::Piece& p : pieces) after.append(p.bytes);
    if (!learning_) return anotherReply(shape, reply, after);
    bool another = false;
    for (int at = 0; at < after.size();) {
        const QByteArray rest = after.mid(at);
        const qint64 t = timeAt(pieces, at);
        int n = 0;
        qint64 original = -1;
        if (rest.startsWith(reply)) {
            n = reply.size();
            original = replyAtUs;
        } else {
            original = guard_.copyAtStart(rest, t, &n, shape.request);
        }
        if (original >= 0) {
            ex->repeats.append(rest.left(n));
            guard_.seen(RepeatGuard::Seen::Repeat, timeAt(pieces, at + n - 1) - original, t);
            at += n;
            continue;
        }
        n = wholeFrameAt(rest);
        if (n == 0) {
            *unexplained = true;
            ++at;
            continue;
        }
        const QByteArray f = rest.left(n);
        const qint64 end = timeAt(pieces, at + n - 1);
        // Another reply of the request's shape withholds both; what it says of the line is
        // judged with them (exchange()). It is remembered as this request's: the request goes
        // again, and its reply then repeats it. Other frames came late behind the reply.
        const bool replyShaped = ofShape(shape, f);
        guard_.remember(f, replyShaped ? shape.request : QByteArray(), end);
        if (replyShaped) {
            if (!another) *otherAtUs = end;
            another = true;
            ++*others;
        } else {
            *unexplained = true;
            guard_.seen(RepeatGuard::Seen::Late, end - replyAtUs, end);
        }
        at += n;
    }
    return another;
}

void RtuLine::takeNotes(Exchange* ex) {
    const QString n = guard_.takeNote();
    if (!n.isEmpty()) ex->notes << n;
}

Exchange RtuLine::exchange(const QByteArray& frame, int expectedLength, bool recordFrames) {
    Exchange ex;
    if (!port_->isOpen()) return ex;
    const qint64 guardBefore = guard_.guardUs();
    QVector<ReplyCollector::Piece> stale;
    keepInterFrameSilence(&ex, &stale);
    judgeBefore(stale, &ex);
    lastExchangeClean_ = false;  // until this exchange has ended cleanly
    if (port_->woken()) {
        ex.woken = true;
        return ex;
    }
    if (port_->failed()) {
        ex.portLost = true;
        return ex;
    }

    const qint64 writeStart = nowUs();
    // A port that takes no byte for a second beyond the frame's transmit time is as good as gone.
    if (!port_->write(frame, transmitTimeUs(frame.size(), settings_.format) + 1000000)) {
        // Not sent: the caller sends it again once the port is back (it is closed now).
        ex.portLost = port_->failed();
        ex.woken = port_->woken();
        return ex;
    }
    ex.sent = true;
    // The port takes the bytes at once; they are on the line until their transmit time is over.
    const qint64 lineFree =
        std::max(writeStart + transmitTimeUs(frame.size(), settings_.format), nowUs());
    ex.sentUs = writeStart;
    ex.requestEndUs = lineFree;

    if (expectedLength == 0) {
        // Broadcast: nothing answers. Keep the turnaround delay, dropping the echo and anything
        // else that turns up meanwhile.
        ex.broadcast = true;
        QByteArray dropped;
        drainUntil(lineFree + qint64(settings_.turnaroundMs) * 1000, &dropped);
        if (echo_ != EchoState::NoEcho && dropped.startsWith(frame)) {
            ex.echoBytes = frame.size();
            learnEcho(EchoState::Echoes, &ex);
        }
        ex.surplus = dropped.mid(ex.echoBytes);
        ex.end = ReplyEnd::Complete;
        ex.portLost = port_->failed();
        ex.woken = port_->woken();
        lineQuietSinceUs_ = nowUs();
        ex.endedUs = lineQuietSinceUs_;
        lastLookUs_ = lineQuietSinceUs_;
        lastExchangeClean_ = !stopped() && ex.surplus.isEmpty();
        lastReply_.clear();
        lastReplyAtUs_ = -1;
        takeNotes(&ex);
        return ex;
    }

    ReplyCollector::Timing timing;
    timing.timeoutUs = qint64(settings_.timeoutMs) * 1000;
    timing.silenceUs = replySilenceUs_;
    timing.capUs = transmitTimeUs(2 * kMaxFrameBytes, settings_.format);
    ReplyShape shape;
    shape.request = frame;
    shape.expectedLength = expectedLength;
    shape.recordFrames = recordFrames;
    ReplyCollector collector(shape, echo_, lineFree, timing);
    QByteArray chunk;
    for (;;) {
        const qint64 now = nowUs();
        if (collector.check(now) != ReplyEnd::Pending) break;
        chunk.clear();
        if (receive(collector.waitUs(now), &chunk) > 0) {
            collector.feed(chunk, nowUs());
        } else if (stopped()) {
            break;
        }
    }
    ex.end = collector.check(nowUs());
    if (ex.end == ReplyEnd::Pending) ex.end = ReplyEnd::Timeout;  // the port failed meanwhile
    judgeBefore(collector.strayPieces(), &ex);
    // A whole reply ends the exchange only once the line has stayed with it for the guard (at
    // least the inter-frame silence, the wait the next request would keep anyway; with no gap
    // kept, what the port holds already): a copy, or a second reply of its shape, in that time is
    // seen here. A reply that is a copy of an earlier frame, or came sooner than its station
    // answers, is kept for twice the station's slowest turnaround: if it was not this request's
    // reply, the PLC's own comes in that time. So is the reply after it.
    const qint64 replyAt = collector.replyAtUs();
    const int station = shape.station();
    const int key = (station << 8) | (frame.size() > 1 ? quint8(frame[1]) : 0);
    QVector<ReplyCollector::Piece> afterPieces;
    if (!collector.surplus().isEmpty()) afterPieces.append({collector.surplus(), replyAt});
    qint64 candidateCopyOf = -1;  // the reply is a copy of the frame that came then
    bool watchedForItself = false;
    bool earlyTime = false;  // the reply came sooner than its station answers
    qint64 lastByte = collector.lastByteUs();
    if (ex.end == ReplyEnd::Complete) {
        const QByteArray reply = collector.reply();
        qint64 hold = learning_ ? guard_.guardUs() : 0;
        candidateCopyOf = learning_ ? guard_.copyOf(reply, replyAt, frame) : -1;
        // The reply after a watched one is watched too: had the watched one been a copy whose
        // PLC reply came later than the watch, that reply would come now, in the shape of this
        // one, with the PLC's own reply to this request behind it.
        earlyTime = learning_ && turnarounds_.early(key, replyAt - writeStart);
        watchedForItself = learning_ && (candidateCopyOf >= 0 || earlyTime);
        ex.replyIsCopy = candidateCopyOf >= 0;
        if (watchedForItself || (learning_ && watchNext_)) {
            ex.watched = true;
            hold = std::max(hold, turnarounds_.watchUs(key));
        }
        int afterBytes = collector.surplus().size();
        // A line that never goes quiet ends the wait after the cap, and one that floods it once
        // the bytes behind the reply could hold one more reply and then some.
        const qint64 giveUp = nowUs() + std::max(timing.capUs, hold);
        while (!stopped() && afterBytes <= 2 * kMaxFrameBytes) {
            const qint64 left =
                std::min(std::max(lastByte + gapUs_, replyAt + hold), giveUp) - nowUs();
            chunk.clear();
            if (receive(std::max<qint64>(left, 0), &chunk) == 0) {
                if (left <= 0 || stopped()) break;  // the silence was kept
                continue;
            }
            lastByte = nowUs();
            afterPieces.append({chunk, lastByte});
            afterBytes += chunk.size();
        }
    }
    ex.woken = port_->woken();
    ex.reply = collector.reply();
    const qint64 now0 = nowUs();
    for (const ReplyCollector::Piece& p : afterPieces) ex.surplus.append(p.bytes);
    qint64 otherAt = -1;
    int othersAfter = 0;
    bool unexplained = false;
    bool explained = false;  // withheld, with everything that came known for what it was
    if (ex.end == ReplyEnd::Complete && judgeAfter(shape, ex.reply, replyAt, afterPieces, &ex,
                                                   &otherAt, &othersAfter, &unexplained)) {
        // Either may be the copy: neither goes to the driver, which then sends the request again.
        // A reply of the last one's shape among them, no copy of a frame seen, may have been the
        // PLC's own reply to the last request, late: the reply taken then may have been a copy.
        ex.withheld = ex.reply;
        ex.reply.clear();
        if (learning_) {
            // Frames that may be the last request's own reply, late: of its shape, other than the
            // reply taken then, and no copy of a frame that was not a reply to it (with values
            // that stay as they are, its late reply repeats its reply of the pass before). Two of
            // them (or one, behind a last reply that was itself watched) leave no telling which
            // reply belonged to which request: the last reply may have been a copy.
            QVector<ReplyCollector::Piece> all{{ex.withheld, replyAt}};
            all += afterPieces;
            QByteArray bytes;
            for (const ReplyCollector::Piece& p : all) bytes.append(p.bytes);
            QVector<QByteArray> others;
            qint64 firstOther = -1;
            for (int at = 0; lastReplyAtUs_ >= 0 && at < bytes.size();) {
                const int n = wholeFrameAt(bytes.mid(at));
                if (n == 0) {
                    ++at;
                    continue;
                }
                const QByteArray f = bytes.mid(at, n);
                const qint64 t = timeAt(all, at + n - 1);
                if (ofShape(lastShape_, f) && f != lastReply_ && !others.contains(f) &&
                    guard_.copyOf(f, t, lastShape_.request) < 0) {
                    others.append(f);
                    if (firstOther < 0) firstOther = t;
                }
                at += n;
            }
            if (others.size() >= 2 || (others.size() == 1 && lastDoubtful_))
                ex.previousSuspect = true;
            // What the guard is to cover from now on: the time from the last reply to the late
            // one; or, for a reply that was a copy of an earlier frame with the PLC's own behind
            // it: when the copy came sooner than the PLC ever answers, it was a repeat that the
            // line delivered after the next request went out, and the guard is to cover its delay
            // behind the frame it repeats; otherwise the line sent it in front of the PLC's
            // reply, and the guard is to cover the time from the copy to that reply (the copy's
            // delay behind its frame then only says how long an exchange took).
            if (ex.previousSuspect) {
                if (!idleBefore_)
                    guard_.seen(RepeatGuard::Seen::Late, firstOther - lastReplyAtUs_, now0);
            } else if (candidateCopyOf >= 0) {
                guard_.seen(RepeatGuard::Seen::Repeat,
                            earlyTime ? replyAt - candidateCopyOf : otherAt - replyAt, now0);
            }
            // The reply taken was a copy of a frame seen, and behind it came the PLC's own reply
            // and nothing else but repeats, with the guard as it was: all there was to come has
            // come, and the request goes out again without the quiet time (a line that sends a
            // copy in front of replies pays for each one exchange more, not the quiet time). A
            // guard that had to grow did not cover what may still come: the quiet time drains it.
            explained = !ex.previousSuspect && candidateCopyOf >= 0 && othersAfter == 1 &&
                        !unexplained && !idleBefore_ && guard_.guardUs() == guardBefore;
        }
    }
    ex.strays = collector.strays();
    ex.strayRuns = collector.strayRuns();
    ex.echoBytes = collector.echoBytes();
    ex.portLost = port_->failed();
    learnEcho(collector.echoSeen(), &ex);
    const qint64 now = nowUs();
    // The collector stopped taking bytes with the reply's last piece: its last byte is the
    // reply's. A reply that was in before the request's transmit time was over (a line that keeps
    // no baud rate: a pseudo-terminal) shows that the request had left by then.
    if (!ex.reply.isEmpty()) {
        ex.replyEndUs = collector.lastByteUs();
        ex.requestEndUs = std::min(ex.requestEndUs, ex.replyEndUs);
    }
    ex.endedUs = now;
    const bool repeatsOnly = ex.surplus.size() == ex.repeats.size() && learning_;
    lastExchangeClean_ =
        ex.end == ReplyEnd::Complete && ex.strays.isEmpty() && !stopped() &&
        (explained || ((ex.surplus.isEmpty() || repeatsOnly) && crcAt(ex.reply, ex.reply.size())));
    if (learning_) {
        if (lastExchangeClean_ && !explained) turnarounds_.add(key, replyAt - writeStart);
        guard_.exchangeEnded(ex.stale.isEmpty() && ex.strays.isEmpty() && ex.surplus.isEmpty(),
                             now);
        if (!ex.reply.isEmpty() && ex.end == ReplyEnd::Complete) {
            guard_.remember(ex.reply, frame, replyAt);
            lastReply_ = ex.reply;
            lastShape_ = shape;
            lastReplyAtUs_ = replyAt;
            lastDoubtful_ = watchedForItself;
            watchNext_ = watchedForItself;
            timedOutAtUs_ = -1;
        } else {
            lastReply_.clear();
            lastReplyAtUs_ = -1;
            lastDoubtful_ = false;
            watchNext_ = explained;  // the request sent again is watched
            if (ex.end == ReplyEnd::Timeout && collector.reply().isEmpty() && !stopped()) {
                timedOut_ = shape;
                timedOutAtUs_ = now;
            }
        }
        takeNotes(&ex);
    }
    // The next frame keeps its silence from the last byte on the line: the reply's (or the
    // echo's), or the request's own when nothing came; after an unclean exchange the quiet time
    // runs from its end.
    if (lastExchangeClean_)
        lineQuietSinceUs_ = lastByte >= 0 ? lastByte : lineFree;
    else
        lineQuietSinceUs_ = now;
    lastLookUs_ = nowUs();
    return ex;
}

}  // namespace host
