#include "frame_timing.h"

#include <algorithm>

namespace host {

int bitsPerCharacter(const LineFormat& f) {
    return 1 + f.dataBits + (f.parity == 'N' ? 0 : 1) + f.stopBits;
}

qint64 characterTimeUs(const LineFormat& f) {
    const qint64 baud = f.baud > 0 ? f.baud : 1;
    return (qint64(bitsPerCharacter(f)) * 1000000 + baud - 1) / baud;
}

qint64 transmitTimeUs(int bytes, const LineFormat& f) {
    const qint64 baud = f.baud > 0 ? f.baud : 1;
    return (qint64(bytes) * bitsPerCharacter(f) * 1000000 + baud - 1) / baud;
}

qint64 defaultSilenceUs(const LineFormat& f) {
    const qint64 baud = f.baud > 0 ? f.baud : 1;
    const qint64 threeAndHalf = (qint64(bitsPerCharacter(f)) * 3500000 + baud - 1) / baud;
    return f.baud > 19200 ? std::max<qint64>(threeAndHalf, 1750) : threeAndHalf;
}

qint64 interCharacterLimitUs(const LineFormat& f) {
    const qint64 baud = f.baud > 0 ? f.baud : 1;
    const qint64 oneAndHalf = (qint64(bitsPerCharacter(f)) * 1500000 + baud - 1) / baud;
    return f.baud > 19200 ? std::max<qint64>(oneAndHalf, 750) : oneAndHalf;
}

int waitMs(qint64 us) {
    if (us <= 0) return 0;
    const qint64 ms = (us + 999) / 1000;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

const char* replyEndName(ReplyEnd end) {
    switch (end) {
    case ReplyEnd::Pending: return "pending";
    case ReplyEnd::Complete: return "complete";
    case ReplyEnd::Silence: return "silence";
    case ReplyEnd::Timeout: return "time-out";
    }
    return "?";
}

ReplyCollector::ReplyCollector(const QByteArray& sentFrame, int expectedLength, bool discardEcho,
                               qint64 lineFreeUs, const Timing& timing)
    : frame_(sentFrame),
      expected_(expectedLength),
      echoActive_(discardEcho && !sentFrame.isEmpty()),
      lineFreeUs_(lineFreeUs),
      timing_(timing) {}

void ReplyCollector::feed(const QByteArray& chunk, qint64 nowUs) {
    if (end_ != ReplyEnd::Pending || chunk.isEmpty()) return;
    lastAnyUs_ = nowUs;
    int i = 0;
    while (echoActive_ && i < chunk.size()) {
        if (chunk[i] == frame_[echoMatched_]) {
            ++echoMatched_;
            ++i;
            if (echoMatched_ == frame_.size()) echoActive_ = false;
        } else {
            // Not an echo after all: what looked like one was the start of the reply.
            bytes_ = frame_.left(echoMatched_);
            echoMatched_ = 0;
            echoMismatch_ = true;
            echoActive_ = false;
        }
    }
    if (i < chunk.size()) {
        bytes_.append(chunk.mid(i));
    }
    if (!bytes_.isEmpty()) lastReplyUs_ = nowUs;
}

qint64 ReplyCollector::deadlineUs() const {
    if (bytes_.isEmpty()) return lineFreeUs_ + timing_.timeoutUs;
    return std::min(lastReplyUs_ + timing_.silenceUs, lineFreeUs_ + timing_.timeoutUs + timing_.capUs);
}

ReplyEnd ReplyCollector::check(qint64 nowUs) {
    if (end_ != ReplyEnd::Pending) return end_;
    if (expected_ > 0 && bytes_.size() >= expected_) {
        end_ = ReplyEnd::Complete;
    } else if (nowUs >= deadlineUs()) {
        if (bytes_.isEmpty()) {
            end_ = ReplyEnd::Timeout;
        } else {
            end_ = nowUs >= lastReplyUs_ + timing_.silenceUs ? ReplyEnd::Silence : ReplyEnd::Timeout;
        }
    }
    return end_;
}

qint64 ReplyCollector::waitUs(qint64 nowUs) const {
    if (end_ != ReplyEnd::Pending) return 0;
    return std::max<qint64>(deadlineUs() - nowUs, 1);
}

QByteArray ReplyCollector::reply() const {
    if (expected_ > 0 && bytes_.size() > expected_) return bytes_.left(expected_);
    return bytes_;
}

QByteArray ReplyCollector::surplus() const {
    if (expected_ > 0 && bytes_.size() > expected_) return bytes_.mid(expected_);
    return QByteArray();
}

}  // namespace host
