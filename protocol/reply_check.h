// SPDX-License-Identifier: MIT
// Judging a reply against the request it answers: pure functions of the request, the received
// bytes and their count. They change nothing; storing the data is the caller's business.
#pragma once

#include <norvad_tessal.h>

#include "core/protocol_numbers.h"

// Is the reply intact, and is it data or an acknowledgement? Judged by length, CRC-16/MODBUS and
// the request's direction; the reply's station byte, function code and byte count are not looked
// at. Bytes of `reply` beyond `length` are ignored.
ReplyCheck checkReply(const PendingRequest& request, const QByteArray& reply, int32_t length);

// The shift of the failure codes: hostType + 1 for hostType 0..11, 1 otherwise.
int32_t failureShift(const PlcVar& variable);

// The verdict on a reply: the handler's result code, and whether the reply's data go into the
// register image.
struct ReplyVerdict {
    int32_t code;
    bool store;
};

// A same-link request's reply: 1 for a good reply (stored when it is data), 40 + s when nothing
// came although a reply was expected, 70 + s for a wrong length, 10 + s for an invalid reply.
ReplyVerdict judgeOwnLinkReply(const PendingRequest& request, const QByteArray& reply,
                               int32_t length);
// An other-link request's reply: the same failures offset by 100; a good reply is stored only when
// the request's param1 is -1, and is then 100 when `repliesDone` is 1, else 1; unstored it is 100.
ReplyVerdict judgeOtherLinkReply(const PendingRequest& request, const QByteArray& reply,
                                 int32_t length, int32_t repliesDone);
