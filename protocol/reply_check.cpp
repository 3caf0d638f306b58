// SPDX-License-Identifier: MIT
#include "protocol/reply_check.h"

#include "protocol/checksums.h"

namespace {

// The failure that the reply's length shows before its bytes are looked at, or 0.
int32_t lengthFailure(const PendingRequest& req, int32_t length, int32_t s) {
    if (length == 0 && req.replyLength != 0) return result_code::kNoReply + s;
    // An expected length of -1 switches this comparison off, so any non-zero count passes on to
    // the CRC check.
    if (length != req.replyLength && req.replyLength != -1) return result_code::kWrongLength + s;
    return 0;
}

}  // namespace

ReplyCheck checkReply(const PendingRequest& request, const QByteArray& reply, int32_t length) {
    const PlcVar& var = request.var;
    // Broadcast: no reply expected, none came.
    if (var.station == kBroadcastStation && length == 0) return kReplyAck;
    // Fewer than two bytes cannot hold the CRC, and length - 2 would turn negative and become a
    // huge size_t. The second test keeps the raw reads below inside the buffer.
    if (length < 2 || reply.size() < length) return kReplyInvalid;
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply.constData());
    const uint16_t crc = crc16Span(bytes, std::size_t(length - 2));
    // The CRC travels low byte first: 0x1234 ends the reply as 34 12.
    if (bytes[length - 2] != (crc & 0xFF) || bytes[length - 1] != (crc >> 8)) return kReplyInvalid;
    if (var.direction == kDirectionRead) return kReplyData;
    if (var.direction == kDirectionWrite) return kReplyAck;
    return kReplyInvalid;
}

int32_t failureShift(const PlcVar& var) {
    // hostType 2 gives 3, so a missing reply is reported as 43 on the same link and as 143 on
    // another link; hostType 12 and -1 both give 1.
    return (var.hostType >= 0 && var.hostType < result_code::kShiftedHostTypes) ? var.hostType + 1
                                                                                : 1;
}

ReplyVerdict judgeOwnLinkReply(const PendingRequest& request, const QByteArray& reply,
                               int32_t length) {
    const int32_t s = failureShift(request.var);
    // Runs before the CRC check, so a reply cut short of a known expected length gets 70 + s, not
    // 10 + s.
    if (const int32_t failed = lengthFailure(request, length, s)) return {failed, false};
    switch (checkReply(request, reply, length)) {
    case kReplyData: return {result_code::kOk, true};
    case kReplyAck: return {result_code::kOk, false};
    default: return {result_code::kInvalid + s, false};
    }
}

ReplyVerdict judgeOtherLinkReply(const PendingRequest& request, const QByteArray& reply,
                                 int32_t length, int32_t repliesDone) {
    const int32_t s = failureShift(request.var) + result_code::kOtherLinkBase;
    if (const int32_t failed = lengthFailure(request, length, s)) return {failed, false};
    // Data and acknowledgement count alike here; from this point param1 alone decides whether the
    // reply is stored.
    if (checkReply(request, reply, length) == kReplyInvalid) {
        return {result_code::kInvalid + s, false};
    }
    if (request.var.param1 != -1) return {result_code::kOtherLinkOk, false};
    return {repliesDone == 1 ? result_code::kOtherLinkOk : result_code::kOk, true};
}
