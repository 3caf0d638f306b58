// SPDX-License-Identifier: MIT
// Modbus RTU frame timing on a serial line, and the decision when a reply has ended.
//
// Everything here is pure: times are microseconds on one monotonic clock that the caller reads,
// so the rules can be checked without a port.
#pragma once

#include "line/reply_match.h"

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

namespace host {

struct LineFormat {
    int baud = 19200;
    int dataBits = 8;
    char parity = 'N';  // 'N', 'E' or 'O'
    int stopBits = 1;
};

// Start bit + data bits + parity bit + stop bits.
int bitsPerCharacter(const LineFormat& f);
// Time one character takes on the line, rounded up to whole microseconds.
qint64 characterTimeUs(const LineFormat& f);
// Time `bytes` characters take on the line.
qint64 transmitTimeUs(int bytes, const LineFormat& f);
// The silence that separates two frames: 3.5 character times; above 19200 baud at least
// 1750 us, since a few character times get too short for timers and UARTs to keep.
qint64 defaultSilenceUs(const LineFormat& f);
// The longest gap allowed between two characters of one frame: 1.5 character times; above
// 19200 baud 750 us. A reply that stops short ends after this gap when no inter-frame silence is
// kept (--silence-ms 0).
qint64 interCharacterLimitUs(const LineFormat& f);
// A wait in microseconds as the whole milliseconds a millisecond-only port wait takes: rounded
// up, and at least 1 ms for any positive wait, so that a wait never ends before the time it
// stands for. (Where the system offers it, the line waits in microseconds instead.)
int waitMs(qint64 us);

// How a reply ended.
enum class ReplyEnd {
    Pending,   // still collecting
    Complete,  // the expected number of bytes arrived
    Silence,   // bytes arrived, then the line stayed silent for the inter-frame time
    Timeout,   // no reply byte before the time-out, or a reply that never stopped
};
const char* replyEndName(ReplyEnd end);

// Collects the reply to one request from the pieces a port delivers.
//
// The time-out runs from the moment the request has left the line (`lineFreeUs`). Every piece
// goes through the reply matching (reply_match.h): the request's echo and stray bytes (a late
// or repeated reply to an earlier request, noise) are taken away, and the wait for the real
// reply goes on until the time-out. The reply ends as soon as the matching finds it whole, or
// when the line has been silent for `silenceUs` after the last byte, which hands a short reply
// on at once; with an expected length of -1 (any length) only that silence ends it. Bytes that
// keep streaming in without ever making the reply end at `lineFreeUs + timeoutUs + capUs` at
// the latest.
class ReplyCollector {
public:
    struct Timing {
        qint64 timeoutUs = 300000;
        qint64 silenceUs = 2000;
        qint64 capUs = 300000;
    };

    ReplyCollector(const ReplyShape& shape, EchoState echo, qint64 lineFreeUs,
                   const Timing& timing);

    void feed(const QByteArray& chunk, qint64 nowUs);
    // The state of the reply at `nowUs`; once not Pending it stays as it is.
    ReplyEnd check(qint64 nowUs);
    // How long to wait for more bytes from `nowUs` before calling check() again (> 0 while
    // Pending).
    qint64 waitUs(qint64 nowUs) const;

    // The reply to hand to the driver.
    QByteArray reply() const { return reply_; }
    // Bytes that came after the reply in the same pieces (not part of it).
    QByteArray surplus() const { return surplus_; }
    // Bytes dropped because they could not be the reply, and in how many runs.
    QByteArray strays() const { return strays_; }
    int strayRuns() const { return strayRuns_; }
    // The strays as they were dropped, each with the time of the piece that brought its last byte.
    struct Piece {
        QByteArray bytes;
        qint64 atUs = 0;
    };
    const QVector<Piece>& strayPieces() const { return strayPieces_; }
    // When the reply's last byte came (the piece that completed it), or -1.
    qint64 replyAtUs() const { return replyAtUs_; }
    int echoBytes() const { return echoBytes_; }
    bool anyReplyByte() const { return !pending_.isEmpty() || !reply_.isEmpty(); }
    // What this exchange showed of the adapter: Echoes after an echo, NoEcho after a reply that
    // came without one and could not have been one, else Unknown.
    EchoState echoSeen() const { return echoSeen_; }
    // Time of the last byte received (echo and strays included), or -1.
    qint64 lastByteUs() const { return lastAnyUs_; }

private:
    qint64 deadlineUs() const;
    void resolve(bool lineQuiet);

    ReplyShape shape_;
    EchoState echo_;
    qint64 lineFreeUs_;
    Timing timing_;
    QByteArray pending_;  // received, not yet decided
    QByteArray reply_;
    QByteArray surplus_;
    QByteArray strays_;
    QVector<Piece> strayPieces_;
    qint64 replyAtUs_ = -1;
    int strayRuns_ = 0;
    bool lastWasStray_ = false;
    int echoBytes_ = 0;
    bool echoTaken_ = false;
    EchoState echoSeen_ = EchoState::Unknown;
    qint64 lastAnyUs_ = -1;
    ReplyEnd end_ = ReplyEnd::Pending;
};

}  // namespace host
