// SPDX-License-Identifier: MIT
// The bytes a line delivers after a request, in random pieces at random times on a fake clock,
// with the adapter's echo known, unknown or known absent: the collector never loses or invents a
// byte (echo, strays, reply and surplus are exactly the bytes fed before it ended), ends by its
// time-out at the latest, and never hands on a read's own request (its echo) as the reply.
#include "line/frame_timing.h"
#include "fuzz_check.h"
#include "line/reply_match.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

namespace {

QByteArray withCrc(QByteArray b) {
    const quint16 c = host::modbusCrc(b.constData(), b.size());
    b.append(char(c & 0xFF));
    b.append(char(c >> 8));
    return b;
}

struct Request {
    QByteArray frame;
    int expected;
    bool record;
};

// A request as the driver builds it, with the reply length it expects.
Request request(FuzzedDataProvider& in) {
    const char station = char(in.ConsumeIntegralInRange<int>(1, 3));
    const int count = in.ConsumeIntegralInRange<int>(1, 12);
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:  // register read
        return {
            withCrc(QByteArray(1, station) + QByteArray::fromHex("04759500").append(char(count))),
            2 * count + 5, false};
    case 1:  // bit read of `count` bytes: 3 bytes make the reply as long as the request
        return {withCrc(QByteArray(1, station) + QByteArray::fromHex("010001")
                                                     .append(char((8 * count) >> 8))
                                                     .append(char(8 * count))),
                count + 5, false};
    case 2:  // single register write: the reply is the request
        return {withCrc(QByteArray(1, station) + QByteArray::fromHex("069CA51234")), 8, false};
    case 3: {  // multiple register write
        QByteArray f = QByteArray(1, station) + QByteArray::fromHex("109CAF00");
        f.append(char(count)).append(char(2 * count)).append(QByteArray(2 * count, '\x11'));
        return {withCrc(f), 8, false};
    }
    case 4: {  // record read of area 3
        QByteArray f = QByteArray::fromHex("16000000") + QByteArray(1, station) +
                       QByteArray::fromHex("00030000006400") + QByteArray(1, char(count)) +
                       QByteArray(8, '\0');
        char sum = 0;
        for (char c : f) sum = char(sum + c);
        return {f + QByteArray(1, sum), 2 * count + 5, true};
    }
    default:  // any length
        return {withCrc(QByteArray(1, station) + QByteArray::fromHex("0475950002")), -1, false};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const Request req = request(in);
    const host::EchoState echo = static_cast<host::EchoState>(in.ConsumeIntegralInRange<int>(0, 2));
    host::ReplyShape shape;
    shape.request = req.frame;
    shape.expectedLength = req.expected;
    shape.recordFrames = req.record;
    host::ReplyCollector::Timing timing;
    timing.timeoutUs = 100000;
    timing.silenceUs = in.ConsumeIntegralInRange<int>(1, 5000);
    timing.capUs = 50000;
    const qint64 lineFree = 1000;
    host::ReplyCollector c(shape, echo, lineFree, timing);

    QByteArray fed;
    qint64 now = lineFree;
    while (in.remaining_bytes() > 0) {
        now += in.ConsumeIntegralInRange<int>(0, 8000);
        if (c.check(now) != host::ReplyEnd::Pending) break;
        // Pieces made of the request's own bytes, a good-looking reply start, or anything.
        QByteArray piece;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: piece = req.frame.left(in.ConsumeIntegralInRange<int>(1, req.frame.size())); break;
        case 1: piece = req.frame.left(2) + QByteArray(1, char(req.expected - 5)); break;
        default: piece = QByteArray::fromStdString(in.ConsumeRandomLengthString(40)); break;
        }
        fed += piece;
        c.feed(piece, now);
    }
    const host::ReplyEnd end = c.check(now + 1000000);
    FUZZ_CHECK(end != host::ReplyEnd::Pending);
    FUZZ_CHECK(c.echoBytes() % req.frame.size() == 0 && c.echoBytes() <= req.frame.size());
    // Echo and strays come in any order before the reply; the reply and what followed it end the bytes.
    FUZZ_CHECK(c.echoBytes() + c.strays().size() + c.reply().size() + c.surplus().size() ==
               fed.size());
    FUZZ_CHECK(fed.endsWith(c.reply() + c.surplus()));
    if (end == host::ReplyEnd::Complete && req.expected > 0 && !c.reply().isEmpty()) {
        // A complete reply is as long as expected, or an exception reply.
        FUZZ_CHECK(c.reply().size() == req.expected || c.reply().size() == 5);
        if (!req.record && quint8(req.frame[1]) <= 4)
            FUZZ_CHECK(c.reply() != req.frame);  // a read's echo is never its reply
    }
    return 0;
}
