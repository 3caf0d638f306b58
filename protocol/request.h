// SPDX-License-Identifier: MIT
// The request record around a finished frame, shared by both frame variants.
#pragma once

#include <norvad_tessal.h>

#include <utility>

#include "core/protocol_numbers.h"

constexpr int32_t kReadPayloadOffset = 3;  // station, function code, byte count
constexpr int32_t kWriteReplyLength = 8;   // a write is answered by its 8-byte echo

// A request to the broadcast station expects no reply: reply length, payload offset and payload
// length are all 0 for it.
inline PendingRequest makePendingRequest(const PlcVar& variable, QByteArray frame,
                                         int32_t replyLength, int32_t payloadOffset,
                                         int32_t payloadLength) {
    PendingRequest req{};
    req.frameLength = frame.size();
    req.frame = std::move(frame);
    const bool broadcast = variable.station == kBroadcastStation;
    req.replyLength = broadcast ? 0 : replyLength;
    req.payloadOffset = broadcast ? 0 : payloadOffset;
    req.payloadLength = broadcast ? 0 : payloadLength;
    req.var = variable;
    return req;
}
