// SPDX-License-Identifier: MIT
#include "line/frame_timing.h"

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

ReplyCollector::ReplyCollector(const ReplyShape& shape, EchoState echo, qint64 lineFreeUs,
                               const Timing& timing)
    : shape_(shape), echo_(echo), lineFreeUs_(lineFreeUs), timing_(timing) {}

void ReplyCollector::resolve(bool lineQuiet) {
    while (end_ == ReplyEnd::Pending && !pending_.isEmpty()) {
        const Match m = matchReply(shape_, pending_, echo_, echoTaken_, lineQuiet);
        switch (m.kind) {
        case MatchKind::Echo:
            echoBytes_ += m.length;
            echoTaken_ = true;
            echoSeen_ = EchoState::Echoes;
            pending_.remove(0, m.length);
            lastWasStray_ = false;
            continue;
        case MatchKind::Stray:
            if (!lastWasStray_) ++strayRuns_;
            lastWasStray_ = true;
            strays_.append(pending_.left(m.length));
            strayPieces_.append({pending_.left(m.length), lastAnyUs_});
            pending_.remove(0, m.length);
            continue;
        case MatchKind::Reply:
            reply_ = pending_.left(m.length);
            surplus_ = pending_.mid(m.length);
            pending_.clear();
            replyAtUs_ = lastAnyUs_;
            end_ = ReplyEnd::Complete;
            if (!echoTaken_ && reply_ != shape_.request) echoSeen_ = EchoState::NoEcho;
            return;
        case MatchKind::Incomplete:
            if (lineQuiet) {
                // A reply that stopped short: the driver judges it.
                reply_ = pending_;
                pending_.clear();
                replyAtUs_ = lastAnyUs_;
                end_ = ReplyEnd::Silence;
            }
            return;
        }
    }
}

void ReplyCollector::feed(const QByteArray& chunk, qint64 nowUs) {
    if (end_ != ReplyEnd::Pending || chunk.isEmpty()) return;
    lastAnyUs_ = nowUs;
    pending_.append(chunk);
    resolve(false);
}

qint64 ReplyCollector::deadlineUs() const {
    if (pending_.isEmpty()) return lineFreeUs_ + timing_.timeoutUs;
    return std::min(lastAnyUs_ + timing_.silenceUs,
                    lineFreeUs_ + timing_.timeoutUs + timing_.capUs);
}

ReplyEnd ReplyCollector::check(qint64 nowUs) {
    if (end_ != ReplyEnd::Pending) return end_;
    if (!pending_.isEmpty() && nowUs >= lastAnyUs_ + timing_.silenceUs) resolve(true);
    if (end_ != ReplyEnd::Pending) return end_;
    if (nowUs >= deadlineUs()) {
        reply_ = pending_;  // bytes that never stopped, or nothing at all
        pending_.clear();
        end_ = ReplyEnd::Timeout;
    }
    return end_;
}

qint64 ReplyCollector::waitUs(qint64 nowUs) const {
    if (end_ != ReplyEnd::Pending) return 0;
    return std::max<qint64>(deadlineUs() - nowUs, 1);
}

}  // namespace host
