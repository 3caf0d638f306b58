// SPDX-License-Identifier: MIT
// Which of the bytes received after a request are its reply.
//
// The driver judges a reply by its length and CRC only, so a late reply to an earlier request,
// a reply sent twice or the local echo of a 2-wire RS-485 adapter would be taken for the answer
// when its length happens to fit. The host matches every reply to the request it has just sent
// before the driver sees it:
//   - RTU requests: the station, the function (or its exception form, 5 bytes), the byte count
//     of a read, the address and quantity a write reply repeats, the CRC;
//   - record frames: the station, the byte count of a read, the 8-byte write reply, the CRC (the
//     function the PLC answers with is not in the record).
// Bytes that cannot start the reply are strays and are dropped; the request's own bytes at the
// start are its echo.
//
// A single-coil or single-register write's correct reply is identical to the request. Such
// bytes are the echo when the adapter is known to echo, the reply when it is known not to, and
// while that is not known yet the line decides: more bytes after them make them the echo, a
// silence after them the reply.
//
// Everything here is pure: no clock, no port.
#pragma once

#include <QByteArray>

namespace host {

enum class EchoState { Unknown, Echoes, NoEcho };

// What a request fixes about its reply.
struct ReplyShape {
    QByteArray request;
    int expectedLength = -1;  // from the driver; 0 none (broadcast), -1 any length
    bool recordFrames = false;

    int station() const;
    bool isRead() const;
};

enum class MatchKind {
    Incomplete,  // the bytes may still become the reply (or the echo): wait for more
    Reply,       // the first `length` bytes are the reply
    Stray,       // drop the first `length` bytes: they cannot be the reply
    Echo,        // the first `length` bytes are the request's echo
};

struct Match {
    MatchKind kind = MatchKind::Incomplete;
    int length = 0;
};

// Decides about `received` (the bytes since the request went out, without what earlier calls
// took away). `lineQuiet`: the line has been silent since the last of them for the inter-frame
// time, so they will not grow. `echoTaken`: this exchange's echo was dropped already.
Match matchReply(const ReplyShape& shape, const QByteArray& received, EchoState echo,
                 bool echoTaken, bool lineQuiet);

// Whether `after`, the bytes that came behind the reply `taken` in the same exchange, hold
// another whole, intact frame that would have been taken for this request's reply as well, and
// that differs from `taken`. Then one of the two is a copy of an earlier reply (same station,
// function and byte count), and nothing tells which: neither may be handed on. A repetition of
// `taken` itself is no such frame: whichever is the copy, the values are the same.
bool anotherReply(const ReplyShape& shape, const QByteArray& taken, const QByteArray& after);

// The length of the whole CRC-closed frame at the start of `bytes` (4 to 256 bytes, the shortest
// that fits), or 0 when there is none.
int wholeFrameAt(const QByteArray& bytes);

// CRC-16/MODBUS over `data`.
quint16 modbusCrc(const char* data, int size);
bool crcAt(const QByteArray& bytes, int length);

}  // namespace host
