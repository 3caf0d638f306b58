// The request record around a finished frame, shared by both frame variants.
#pragma once

#include <norvad_tessal.h>

#include <utility>

constexpr int32_t kReadPayloadOffset = 3;  // station, function code, byte count
constexpr int32_t kWriteReplyLength = 8;   // a write is answered by its 8-byte echo

// Station 0 is the broadcast address: the PLC does not answer, so no reply is expected.
inline PendingRequest makePendingRequest(const PlcVar& variable, QByteArray frame,
                                         int32_t replyLength, int32_t payloadOffset,
                                         int32_t payloadLength) {
    PendingRequest req{};
    req.frameLength = frame.size();
    req.frame = std::move(frame);
    const bool broadcast = variable.station == 0;
    req.replyLength = broadcast ? 0 : replyLength;
    req.payloadOffset = broadcast ? 0 : payloadOffset;
    req.payloadLength = broadcast ? 0 : payloadLength;
    req.var = variable;
    return req;
}
