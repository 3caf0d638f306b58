// SPDX-License-Identifier: MIT
#include "line/reply_match.h"

#include <algorithm>

namespace host {

namespace {

constexpr int kExceptionLength = 5;  // station, function | 0x80, code, CRC
constexpr int kMinFrame = 4;         // the shortest frame a stray can be taken as whole
constexpr int kMaxFrame = 256;

quint16 crcStep(quint16 crc, quint8 byte) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    return crc;
}

quint8 at(const QByteArray& b, int i) { return static_cast<quint8>(b[i]); }

bool isRtuRead(int function) { return function >= 1 && function <= 4; }

// One pass: the CRC of the first n bytes is compared with the two bytes after them.
int frameAt(const QByteArray& b) {
    const int limit = std::min<int>(b.size(), kMaxFrame);
    quint16 crc = 0xFFFF;
    for (int n = 1; n + 2 <= limit; ++n) {
        crc = crcStep(crc, at(b, n - 1));
        if (n + 2 >= kMinFrame && at(b, n) == (crc & 0xFF) && at(b, n + 1) == (crc >> 8))
            return n + 2;
    }
    return 0;
}

// Where the received bytes cannot be the reply: a whole CRC-closed frame at the start goes at
// once (a late or repeated reply), else a single byte, after which the matching starts again.
Match stray(const QByteArray& b) {
    const int n = frameAt(b);
    return {MatchKind::Stray, n > 0 ? n : 1};
}

// The reply at the start of `b`, echo aside.
Match atStart(const ReplyShape& s, const QByteArray& b) {
    if (b.isEmpty()) return {};
    if (at(b, 0) != s.station()) return stray(b);
    if (b.size() < 2) return {};
    const int function = at(b, 1);
    const int requested = s.recordFrames ? -1 : (s.request.size() > 1 ? at(s.request, 1) : -1);
    const bool exception = s.recordFrames ? (function & 0x80) != 0 : function == (requested | 0x80);
    if (exception) {
        if (b.size() < kExceptionLength) return {};
        return {MatchKind::Reply, kExceptionLength};
    }
    if (s.recordFrames ? (function & 0x80) != 0 : function != requested) return stray(b);

    const int length = s.expectedLength;
    if (length < 0) return {};  // any length: only the line's silence ends it
    if (s.isRead()) {
        if (b.size() >= 3 && at(b, 2) != ((length - 5) & 0xFF)) return stray(b);
    } else if (!s.recordFrames) {
        // A write reply repeats the request's address and value or quantity.
        const int fixed = std::min({int(b.size()), 6, int(s.request.size())});
        for (int i = 2; i < fixed; ++i)
            if (b[i] != s.request[i]) return stray(b);
    }
    if (b.size() < length) return {};
    // A reply that fits in every field but its CRC is this request's, damaged on the line: the
    // driver rejects it and the request is sent again.
    return {MatchKind::Reply, length};
}

}  // namespace

int wholeFrameAt(const QByteArray& bytes) { return frameAt(bytes); }

int ReplyShape::station() const {
    const int i = recordFrames ? 4 : 0;
    return request.size() > i ? at(request, i) : -1;
}

bool ReplyShape::isRead() const {
    if (recordFrames) return request.size() > 2 && at(request, 2) == 0;
    return request.size() > 1 && isRtuRead(at(request, 1));
}

quint16 modbusCrc(const char* data, int size) {
    quint16 crc = 0xFFFF;
    for (int i = 0; i < size; ++i) crc = crcStep(crc, static_cast<quint8>(data[i]));
    return crc;
}

bool crcAt(const QByteArray& b, int length) {
    if (length < 2 || length > b.size()) return false;
    const quint16 crc = modbusCrc(b.constData(), length - 2);
    return at(b, length - 2) == (crc & 0xFF) && at(b, length - 1) == (crc >> 8);
}

Match matchReply(const ReplyShape& s, const QByteArray& b, EchoState echo, bool echoTaken,
                 bool lineQuiet) {
    if (b.isEmpty()) return {};
    const QByteArray& req = s.request;
    if (echo != EchoState::NoEcho && !echoTaken && !req.isEmpty()) {
        const int n = std::min<int>(b.size(), req.size());
        if (std::equal(b.constData(), b.constData() + n, req.constData())) {
            if (b.size() < req.size()) {
                // The echo's start, or the reply's (it begins with the station and function too).
                if (!lineQuiet) return {};
            } else {
                const Match own = atStart(s, req);
                const bool replyLooksLikeRequest = own.kind == MatchKind::Reply &&
                                                   own.length == req.size() &&
                                                   crcAt(req, req.size());
                if (!replyLooksLikeRequest || echo == EchoState::Echoes || b.size() > req.size())
                    return {MatchKind::Echo, int(req.size())};
                // Only the line can tell: a silence after them makes these bytes the reply.
                if (!lineQuiet) return {};
                return {MatchKind::Reply, int(req.size())};
            }
        }
    }
    return atStart(s, b);
}

bool anotherReply(const ReplyShape& s, const QByteArray& taken, const QByteArray& after) {
    for (int at = 0; at < after.size();) {
        const QByteArray rest = QByteArray::fromRawData(after.constData() + at, after.size() - at);
        // The echo was taken before the reply; whatever comes behind it is judged as it stands.
        const Match m = matchReply(s, rest, EchoState::NoEcho, true, true);
        if (m.kind == MatchKind::Incomplete || m.length <= 0) return false;
        if (m.kind == MatchKind::Reply && crcAt(rest, m.length) && rest.left(m.length) != taken)
            return true;
        at += m.length;
    }
    return false;
}

}  // namespace host
