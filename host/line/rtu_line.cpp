// SPDX-License-Identifier: MIT
#include "line/rtu_line.h"

#include <algorithm>

namespace host {

namespace {

// Bytes no reply can exceed: a Modbus RTU frame is at most 256 bytes; record-frame replies are
// no longer.
constexpr int kMaxFrameBytes = 256;

}  // namespace

RtuLine::RtuLine(const LineSettings& settings, std::unique_ptr<LinePort> port)
    : settings_(settings),
      port_(std::move(port)),
      gapUs_(settings.silenceUs >= 0 ? settings.silenceUs : defaultSilenceUs(settings.format)),
      replySilenceUs_(settings.replySilenceUs >= 0 ? settings.replySilenceUs
                      : gapUs_ > 0                 ? gapUs_
                                                   : interCharacterLimitUs(settings.format)),
      quietUs_(qint64(settings.quietMs >= 0 ? settings.quietMs : settings.timeoutMs) * 1000),
      echo_(settings.echo ? EchoState::Echoes : EchoState::Unknown) {
    clock_.start();
}

bool RtuLine::open(QString* error) {
    if (!port_->open(error)) return false;
    lineQuietSinceUs_ = nowUs();
    lastExchangeClean_ = true;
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

void RtuLine::keepInterFrameSilence(Exchange* ex) {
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
    if (needUs == 0) {
        if (receive(0, &ex->stale) > 0) lineQuietSinceUs_ = nowUs();
        return;
    }
    while (receive(0, &ex->stale) > 0) {
        lineQuietSinceUs_ = nowUs();
        if (lineQuietSinceUs_ >= giveUpUs) break;
    }
    for (;;) {
        const qint64 now = nowUs();
        const qint64 left = lineQuietSinceUs_ + needUs - now;
        if (left <= 0 || now >= giveUpUs || stopped()) return;
        if (receive(std::min(left, giveUpUs - now), &ex->stale) > 0) lineQuietSinceUs_ = nowUs();
    }
}

Exchange RtuLine::exchange(const QByteArray& frame, int expectedLength, bool recordFrames) {
    Exchange ex;
    if (!port_->isOpen()) return ex;
    keepInterFrameSilence(&ex);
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
        lastExchangeClean_ = !stopped() && ex.surplus.isEmpty();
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
    // A whole reply ends the exchange only once the line has kept the inter-frame silence behind
    // it (the wait the next request would keep anyway; with no gap kept, what the port holds
    // already): a second reply of the same shape in that time means that one of the two is a copy
    // of an earlier reply.
    QByteArray after = collector.surplus();
    if (ex.end == ReplyEnd::Complete) {
        qint64 lastByte = collector.lastByteUs();
        // A line that never goes quiet ends the wait after the cap, and one that floods it once
        // the bytes behind the reply could hold one more reply and then some.
        const qint64 giveUp = nowUs() + timing.capUs;
        while (!stopped() && after.size() <= 2 * kMaxFrameBytes) {
            const qint64 left = std::min(lastByte + gapUs_, giveUp) - nowUs();
            chunk.clear();
            if (receive(std::max<qint64>(left, 0), &chunk) == 0) break;  // the silence was kept
            after.append(chunk);
            lastByte = nowUs();
        }
    }
    ex.woken = port_->woken();
    ex.reply = collector.reply();
    ex.surplus = after;
    if (ex.end == ReplyEnd::Complete && anotherReply(shape, ex.reply, after)) {
        // Either may be the copy: neither goes to the driver, which then sends the request again.
        ex.withheld = ex.reply;
        ex.reply.clear();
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
    lastExchangeClean_ = ex.end == ReplyEnd::Complete && ex.surplus.isEmpty() &&
                         ex.strays.isEmpty() && crcAt(ex.reply, ex.reply.size()) && !stopped();
    // The next frame keeps its silence from the last byte on the line: the reply's (or the
    // echo's), or the request's own when nothing came; after an unclean exchange the quiet time
    // runs from its end.
    if (lastExchangeClean_)
        lineQuietSinceUs_ = collector.lastByteUs() >= 0 ? collector.lastByteUs() : lineFree;
    else
        lineQuietSinceUs_ = now;
    return ex;
}

}  // namespace host
