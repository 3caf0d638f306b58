// Modbus RTU frame timing on a serial line, and the decision when a reply has ended.
//
// Everything here is pure: times are microseconds on one monotonic clock that the caller reads,
// so the rules can be checked without a port.
#pragma once

#include <QByteArray>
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
// The time-out runs from the moment the request has left the line (`lineFreeUs`). Once reply
// bytes arrive, the reply ends as soon as `expectedLength` bytes are there (-1: any length, so
// only silence ends it), or when the line has been silent for `silenceUs` after the last byte,
// which hands a short or exception reply on at once. A reply that keeps streaming ends at
// `lineFreeUs + timeoutUs + capUs` at the latest.
//
// With `discardEcho`, the first bytes received are the local echo of the request sent (a 2-wire
// RS-485 adapter hears itself) and are dropped. Echo bytes must repeat the request: at the
// first byte that differs, the bytes taken for echo so far are given back to the reply, since
// they were the start of a reply that no echo preceded.
class ReplyCollector {
public:
    struct Timing {
        qint64 timeoutUs = 300000;
        qint64 silenceUs = 2000;
        qint64 capUs = 300000;
    };

    ReplyCollector(const QByteArray& sentFrame, int expectedLength, bool discardEcho,
                   qint64 lineFreeUs, const Timing& timing);

    void feed(const QByteArray& chunk, qint64 nowUs);
    // The state of the reply at `nowUs`; once not Pending it stays as it is.
    ReplyEnd check(qint64 nowUs);
    // How long to wait for more bytes from `nowUs` before calling check() again (> 0 while
    // Pending).
    qint64 waitUs(qint64 nowUs) const;

    // The reply to hand to the driver: all reply bytes, or exactly `expectedLength` of them when
    // more came in the same pieces.
    QByteArray reply() const;
    // Reply bytes that came beyond `expectedLength` (not part of the reply).
    QByteArray surplus() const;
    int echoBytes() const { return echoMatched_; }
    bool echoMismatch() const { return echoMismatch_; }
    bool anyReplyByte() const { return !bytes_.isEmpty(); }
    // Time of the last byte received (echo included), or -1.
    qint64 lastByteUs() const { return lastAnyUs_; }

private:
    qint64 deadlineUs() const;

    QByteArray frame_;
    int expected_;
    bool echoActive_;
    int echoMatched_ = 0;
    bool echoMismatch_ = false;
    qint64 lineFreeUs_;
    Timing timing_;
    QByteArray bytes_;
    qint64 lastReplyUs_ = -1;
    qint64 lastAnyUs_ = -1;
    ReplyEnd end_ = ReplyEnd::Pending;
};

}  // namespace host
