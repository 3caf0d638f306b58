// SPDX-License-Identifier: MIT
// The line to the PLC (a LinePort, the serial port by default) driven with Modbus RTU frame
// timing.
//
// One exchange = keep the inter-frame silence, send the request, collect its reply:
// - before sending, the line must have been silent for the inter-frame time since the last byte
//   received (or since the end of the last request when nothing answered); stray bytes (a late
//   reply to an earlier request, noise) are read and dropped, and restart that silence; bytes
//   the port holds already are dropped even where no gap is kept;
// - the reply ends the moment the expected number of bytes is in, else at a silence after its
//   last byte, else at the time-out counted from the end of the request's transmit time
//   (ReplyCollector), which also drops the request's echo and stray bytes that cannot be its
//   reply;
// - a whole reply is handed on once the line has kept the inter-frame silence behind it (with no
//   gap kept: once the port holds nothing more); a second, different reply of the same shape
//   before that makes the exchange unclean, and neither reply is handed on;
// - after a time-out or an exchange that did not end cleanly (strays, bytes after the reply, a
//   reply that failed its CRC or stopped short), the line must stay quiet for the quiet time
//   before the next request, so that a late reply is drained and not taken for the next one;
// - the line learns its repeats (line/repeat_guard.h): a reply is handed on only once the line
//   has stayed with it for the guard, which grows to cover the delays at which copies and late
//   frames were seen behind replies. A copy of the reply (or of an earlier frame) in that time is
//   a repeat: dropped and counted, and the exchange stays clean. A reply that is a copy of an
//   earlier frame, or comes sooner than its station ever answered, is watched for twice the
//   station's slowest turnaround: the PLC's own reply, should it come then, withholds both; so
//   is the reply after it;
// - a frame of the shape of the reply handed on last, other than it and no copy of a frame seen,
//   that comes after it and before this request's reply, marks that reply suspect: it may have
//   been a copy of an earlier reply (Exchange::previousSuspect);
// - a request that expects no reply (broadcast to station 0) waits for none and keeps the
//   turnaround delay instead, so that slow slaves are done with it before the next request;
// - the local echo of a 2-wire RS-485 adapter is recognised and dropped whether or not the
//   adapter was said to echo; what the line showed is kept for the next exchanges;
// - a failing port (adapter unplugged) is closed and reported as lost; the caller reopens it.
//
#pragma once

#include "line/frame_timing.h"
#include "line/line_port.h"
#include "line/repeat_guard.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace host {

struct LineSettings {
    QString portName;
    LineFormat format;
    int timeoutMs = 300;
    // Inter-frame silence: below 0 the default for the line format; 0 keeps no gap between
    // frames (a short reply then ends after the inter-character limit).
    qint64 silenceUs = -1;
    int turnaroundMs = 100;
    // The adapter is known to echo (the line still shows otherwise).
    bool echo = false;
    // Quiet time after a time-out or an unclean exchange; below 0 the time-out.
    int quietMs = -1;
    // Silence after a reply's last byte that ends a short reply; below 0 the inter-frame
    // silence (or, with no gap kept, the line format's inter-character limit).
    qint64 replySilenceUs = -1;
    // Learn the line's repeats (line/repeat_guard.h); false keeps the inter-frame gap after every
    // reply and makes copies behind it unclean, as before the guard was learnt (for comparisons).
    bool repeatGuard = true;
    // How long, and for how many exchanges in a row, nothing may come behind any reply before
    // the guard goes back to the gap (line/repeat_guard.h).
    qint64 guardCleanUs = 30000000;
    int guardCleanExchanges = 100;
};

struct Exchange {
    bool sent = false;       // the whole frame was handed to the port
    bool portLost = false;   // the port failed; it is closed now
    bool broadcast = false;  // no reply was expected
    QByteArray reply;        // what to hand to the driver
    ReplyEnd end = ReplyEnd::Timeout;
    bool woken = false;  // a stop request ended the exchange early: nothing to hand on
    int echoBytes = 0;   // local echo bytes dropped
    QByteArray stale;    // bytes dropped before sending (late replies, noise)
    QByteArray strays;   // bytes dropped while waiting: they could not be the reply
    int strayRuns = 0;
    QByteArray surplus;  // bytes that came after the reply, dropped
    // A whole reply that another, different reply of the same shape followed in this exchange:
    // one of them is a copy of an earlier reply, so neither is handed on (`reply` is empty, and
    // the other one is in `surplus`).
    QByteArray withheld;
    // The adapter was first seen to echo (Echoes) or not to (NoEcho) in this exchange.
    EchoState echoLearned = EchoState::Unknown;
    // Times on the line's clock (RtuLine::nowUs), -1 where there is none: the request handed to
    // the port; the request's end on the line (its transmit time over, where the time-out starts,
    // or the reply's end if that came first: a line that keeps no baud rate); the last byte of
    // `reply` (-1: no reply byte); the exchange's end (after the silence behind a reply; after a
    // time-out, when the wait ran out).
    qint64 sentUs = -1;
    qint64 requestEndUs = -1;
    qint64 replyEndUs = -1;
    qint64 endedUs = -1;
    // Of `surplus`: the bytes that were copies of the reply or of earlier frames (repeats). They
    // leave the exchange clean.
    QByteArray repeats;
    // The reply was a copy of an earlier frame, or came sooner than its station
    // answers, or came behind such a reply: the line stayed with it for twice the station's
    // slowest turnaround.
    bool watched = false;
    bool replyIsCopy = false;  // the reply was a byte-for-byte copy of a frame seen
    // A frame of the shape of the reply handed on in the exchange before, other than it and no
    // copy of a frame seen, came after it and before this exchange's reply: that reply may have
    // been a copy of an earlier one, and its values are not to be trusted until read again.
    bool previousSuspect = false;
    // What the log should say once about the line (the guard it keeps, late replies after the
    // quiet time), or nothing.
    QStringList notes;
};

class RtuLine {
public:
    // On the serial port the settings name (made by makeSerialPort, line/port_factory.h).
    explicit RtuLine(const LineSettings& settings);
    RtuLine(const LineSettings& settings, std::unique_ptr<LinePort> port);

    bool open(QString* error);
    void close();
    bool isOpen() const { return port_->isOpen(); }
    // Sends `frame` and collects the reply of `expectedLength` bytes (0: none expected;
    // -1: any length); `recordFrames`: the frame is a record frame, not an RTU request.
    Exchange exchange(const QByteArray& frame, int expectedLength, bool recordFrames = false);

    // The gap kept between frames, and the silence after the last byte that ends a short reply.
    qint64 silenceUs() const { return gapUs_; }
    qint64 replySilenceUs() const { return replySilenceUs_; }
    qint64 quietUs() const { return quietUs_; }
    // The last exchange did not end cleanly: the next request keeps the quiet time first.
    bool quietTimeDue() const { return !lastExchangeClean_; }
    // The guard kept after every reply now, and the copies of earlier frames seen so far.
    qint64 guardUs() const { return guard_.guardUs(); }
    qint64 baseGuardUs() const { return guard_.settings().baseUs; }
    quint64 repeats() const { return guard_.repeats(); }
    // Turns the learning of the guard off: the line keeps the inter-frame gap after a reply, and
    // copies behind it make the exchange unclean, as before the guard was learnt (for comparisons).
    void setLearning(bool on) { learning_ = on; }
    EchoState echoState() const { return echo_; }
    const LineSettings& settings() const { return settings_; }
    QString lastError() const { return port_->lastError(); }
    // A stop request: readability of `fd` ends every wait at once, and where a port has no
    // descriptor to wait on, `check` is asked between the slices of its waits.
    void setWakeFd(int fd) { port_->setWakeFd(fd); }
    void setStopCheck(std::function<bool()> check) { port_->setStopCheck(std::move(check)); }
    // The line's clock, a steady one: microseconds since the line was made.
    qint64 nowUs() const { return clock_.nsecsElapsed() / 1000; }

private:
    int receive(qint64 us, QByteArray* into) { return port_->read(us, into); }
    bool stopped() const { return port_->failed() || port_->woken(); }
    void keepInterFrameSilence(Exchange* ex, QVector<ReplyCollector::Piece>* pieces);
    void drainUntil(qint64 untilUs, QByteArray* into);
    void learnEcho(EchoState seen, Exchange* ex);
    // Judges the whole frames of bytes that came after the last reply was handed on and before
    // this exchange's reply (drained before the request, or strays): copies and late frames are
    // evidence for the guard; one of the last reply's shape marks it suspect; a reply to a
    // request that timed out, coming after the quiet time, makes the quiet time longer.
    void judgeBefore(const QVector<ReplyCollector::Piece>& pieces, Exchange* ex);
    // The bytes after the reply (`pieces`, with their times): repeats and the rest; whether they
    // hold another reply of the request's shape that is no copy of a frame seen.
    // *otherAtUs: when the first such reply came; *others: how many there were; *unexplained:
    // whether other bytes came too (noise, or a frame of another shape that is no copy).
    bool judgeAfter(const ReplyShape& shape, const QByteArray& reply, qint64 replyAtUs,
                    const QVector<ReplyCollector::Piece>& pieces, Exchange* ex, qint64* otherAtUs,
                    int* others, bool* unexplained);
    void takeNotes(Exchange* ex);

    LineSettings settings_;
    std::unique_ptr<LinePort> port_;
    qint64 gapUs_;
    qint64 replySilenceUs_;
    qint64 quietUs_;
    QElapsedTimer clock_;
    qint64 lineQuietSinceUs_ = 0;
    qint64 lastLookUs_ = 0;    // when the line was last read (the end of the last exchange)
    bool idleBefore_ = false;  // nothing read the line for a while before this exchange
    EchoState echo_;
    // The last exchange ended with its whole, intact reply and nothing else on the line.
    bool lastExchangeClean_ = false;
    bool learning_ = true;
    RepeatGuard guard_;
    Turnarounds turnarounds_;
    // The reply handed on in the last exchange (empty: none), its shape and when it came.
    QByteArray lastReply_;
    ReplyShape lastShape_;
    qint64 lastReplyAtUs_ = -1;
    // The reply handed on last was a copy of a frame seen, or came sooner than the PLC answers.
    bool lastDoubtful_ = false;
    bool watchNext_ = false;  // the next reply is watched (after a doubtful one, a copy withheld)
    // The request whose reply timed out last, and when, until a reply is taken again.
    ReplyShape timedOut_;
    qint64 timedOutAtUs_ = -1;
    bool quietNoted_ = false;
};

}  // namespace host
