// SPDX-License-Identifier: MIT
// The serial line on a real pseudo-terminal pair: the test plays the PLC on the master side.
#include "qt_app.h"
#include "line/reply_match.h"
#include "line/rtu_line.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using host::Exchange;
using host::LineSettings;
using host::ReplyEnd;
using host::RtuLine;

namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// The line passes bytes on as they are (the driver checks them), so only their lengths matter.
const QByteArray kRequest = hex("01047595000279E3");  // read 2 input registers at 30101
const QByteArray kReply = hex("010404000100022B85");
const QByteArray kException = hex("018406C302");

// The PLC side of a pseudo-terminal pair.
class Peer {
public:
    Peer() {
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ >= 0 && grantpt(fd_) == 0 && unlockpt(fd_) == 0)
            name_ = QString::fromLocal8Bit(ptsname(fd_));
    }
    ~Peer() { closeMaster(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool ok() const { return fd_ >= 0 && !name_.isEmpty(); }
    QString device() const { return name_; }
    void closeMaster() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Reads exactly n bytes, waiting at most 5 s in all.
    QByteArray read(int n) {
        QByteArray got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t r =
                ::read(fd_, buf, std::min<size_t>(sizeof buf, size_t(n - got.size())));
            if (r <= 0) break;
            got.append(buf, static_cast<int>(r));
        }
        return got;
    }
    void write(const QByteArray& bytes) {
        if (::write(fd_, bytes.constData(), static_cast<size_t>(bytes.size())) != bytes.size())
            ADD_FAILURE() << "peer write failed";
    }

private:
    int fd_ = -1;
    QString name_;
};

LineSettings settingsFor(const QString& device) {
    LineSettings s;
    s.portName = device;
    s.timeoutMs = 3000;
    s.silenceUs = 300000;  // generous: pieces below come 10 ms apart, even on a loaded machine
    s.turnaroundMs = 20;
    return s;
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class HostSerialLine : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApp();
        ASSERT_TRUE(peer_.ok());
    }
    Peer peer_;
};

}  // namespace

TEST_F(HostSerialLine, AReplyInPiecesIsReadWhole) {
    RtuLine line(settingsFor(peer_.device()));
    QString error;
    ASSERT_TRUE(line.open(&error)) << error.toStdString();
    QByteArray seen;
    std::thread plc([&] {
        seen = peer_.read(kRequest.size());
        peer_.write(kReply.left(3));
        pause(10);
        peer_.write(kReply.mid(3, 4));
        pause(10);
        peer_.write(kReply.mid(7));
    });
    const Exchange ex = line.exchange(kRequest, kReply.size());
    plc.join();
    EXPECT_EQ(seen, kRequest);
    EXPECT_TRUE(ex.sent);
    EXPECT_EQ(ex.end, ReplyEnd::Complete);
    EXPECT_EQ(ex.reply, kReply);
    // The times of the exchange: the request was on the line for its transmit time, the reply's
    // last piece came 20 ms after the request was read at the earliest, and the exchange ended
    // once the line had been silent behind the reply for the inter-frame time (or the cap of 512
    // characters' time, 267 ms at 19200 baud).
    EXPECT_GE(ex.requestEndUs - ex.sentUs,
              host::transmitTimeUs(kRequest.size(), line.settings().format));
    EXPECT_LE(ex.requestEndUs, ex.replyEndUs);
    EXPECT_GE(ex.replyEndUs - ex.sentUs, 20000);
    EXPECT_GE(ex.endedUs - ex.replyEndUs, 250000);
    EXPECT_LE(ex.endedUs, line.nowUs());
}

TEST_F(HostSerialLine, AnExceptionReplyIsHandedOnOnceWhole) {
    RtuLine line(settingsFor(peer_.device()));
    ASSERT_TRUE(line.open(nullptr));
    std::thread plc([&] {
        peer_.read(kRequest.size());
        peer_.write(kException);
    });
    const Exchange ex = line.exchange(kRequest, kReply.size());
    plc.join();
    EXPECT_EQ(ex.end, ReplyEnd::Complete);
    EXPECT_EQ(ex.reply, kException);
}

TEST_F(HostSerialLine, NoReplyEndsAtTheTimeout) {
    LineSettings s = settingsFor(peer_.device());
    s.timeoutMs = 50;
    RtuLine line(s);
    ASSERT_TRUE(line.open(nullptr));
    const Exchange ex = line.exchange(kRequest, kReply.size());
    EXPECT_TRUE(ex.sent);
    EXPECT_EQ(ex.end, ReplyEnd::Timeout);
    EXPECT_TRUE(ex.reply.isEmpty());
    EXPECT_EQ(peer_.read(kRequest.size()), kRequest);
    // No reply byte: the exchange ends when the wait ran out, the time-out after the request.
    EXPECT_EQ(ex.replyEndUs, -1);
    EXPECT_GE(ex.endedUs - ex.requestEndUs, 50000);
}

// A reply that comes after its time-out, or twice: the late copy is dropped behind the first reply
// (a repeat) or in the quiet time kept after the time-out, and never taken for the next request's
// reply, although it has the same length.
TEST_F(HostSerialLine, AfterAnUncleanExchangeALateReplyIsDrainedInTheQuietTime) {
    LineSettings s = settingsFor(peer_.device());
    s.silenceUs = 2000;
    s.timeoutMs = 50;
    s.quietMs = 150;
    RtuLine line(s);
    ASSERT_TRUE(line.open(nullptr));
    const QByteArray other = hex("010404000900082A40");  // same length, other values
    ASSERT_TRUE(host::crcAt(other, other.size()));
    struct Case {
        const char* name;
        int lateMs;  // the first reply comes this long after the request
        bool twice;  // and once more, right after the first copy
    };
    const Case cases[] = {{"after the time-out", 80, false}, {"sent twice", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread plc([&] {
            peer_.read(kRequest.size());
            pause(c.lateMs);
            peer_.write(kReply);
            if (c.twice) {
                pause(1);
                peer_.write(kReply);
            }
        });
        const Exchange first = line.exchange(kRequest, kReply.size());
        plc.join();
        EXPECT_EQ(first.end, c.twice ? ReplyEnd::Complete : ReplyEnd::Timeout);
        std::thread next([&] {
            peer_.read(kRequest.size());
            peer_.write(other);
        });
        const Exchange second = line.exchange(kRequest, kReply.size());
        next.join();
        // Dropped behind the first reply (the copy came within the gap) or before the request.
        EXPECT_EQ(first.surplus + second.stale, kReply);
        EXPECT_EQ(second.reply, other);
    }
}

TEST_F(HostSerialLine, ABroadcastWaitsForNoReply) {
    const QByteArray broadcast = hex("00050001FF00DC2B");  // coil write to station 0
    RtuLine line(settingsFor(peer_.device()));
    ASSERT_TRUE(line.open(nullptr));
    const Exchange ex = line.exchange(broadcast, 0);
    EXPECT_TRUE(ex.sent);
    EXPECT_TRUE(ex.broadcast);
    EXPECT_TRUE(ex.reply.isEmpty());
    EXPECT_EQ(peer_.read(broadcast.size()), broadcast);
}

TEST_F(HostSerialLine, DropsTheLocalEchoBeforeTheReply) {
    LineSettings s = settingsFor(peer_.device());
    s.echo = true;
    RtuLine line(s);
    ASSERT_TRUE(line.open(nullptr));
    std::thread plc([&] {
        const QByteArray req = peer_.read(kRequest.size());
        peer_.write(req);  // what a 2-wire adapter hears of its own sending
        pause(5);
        peer_.write(kReply);
    });
    const Exchange ex = line.exchange(kRequest, kReply.size());
    plc.join();
    EXPECT_EQ(ex.echoBytes, kRequest.size());
    EXPECT_EQ(ex.end, ReplyEnd::Complete);
    EXPECT_EQ(ex.reply, kReply);
}

// A reply that comes after its time-out must not be taken for the reply to the next request.
TEST_F(HostSerialLine, LateBytesAreDroppedBeforeTheNextRequest) {
    LineSettings s = settingsFor(peer_.device());
    s.silenceUs = 20000;
    RtuLine line(s);
    ASSERT_TRUE(line.open(nullptr));
    peer_.write(kException);  // left over from an earlier request
    pause(20);
    std::thread plc([&] {
        peer_.read(kRequest.size());
        peer_.write(kReply);
    });
    const Exchange ex = line.exchange(kRequest, kReply.size());
    plc.join();
    EXPECT_EQ(ex.stale, kException);
    EXPECT_EQ(ex.reply, kReply);
}

// An adapter that is unplugged and plugged in again comes back under the same name (here: a
// link that is pointed at a new pseudo-terminal).
TEST_F(HostSerialLine, APortThatGoesAwayIsReportedAndOpensAgainByName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("plc"));
    ASSERT_TRUE(QFile::link(peer_.device(), link));

    RtuLine line(settingsFor(link));
    ASSERT_TRUE(line.open(nullptr));
    peer_.closeMaster();
    pause(20);
    const Exchange lost = line.exchange(kRequest, kReply.size());
    EXPECT_TRUE(lost.portLost);
    EXPECT_FALSE(line.isOpen());
    EXPECT_FALSE(line.lastError().isEmpty());

    Peer second;
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(QFile::remove(link));
    ASSERT_TRUE(QFile::link(second.device(), link));
    QString error;
    ASSERT_TRUE(line.open(&error)) << error.toStdString();
    std::thread plc([&] {
        second.read(kRequest.size());
        second.write(kReply);
    });
    const Exchange ex = line.exchange(kRequest, kReply.size());
    plc.join();
    EXPECT_FALSE(ex.portLost);
    EXPECT_EQ(ex.reply, kReply);
}

// Two whole replies of the request's shape in one exchange, the second within the inter-frame gap
// after the first (here in pieces 10 ms apart): when they differ, one is a copy of an earlier
// reply, and neither is handed on (the exchange was not clean: the line keeps the quiet time
// before the next request); the same reply twice is taken, its repetition dropped as a repeat.
TEST_F(HostSerialLine, ASecondDifferentReplyInOneExchangeWithholdsBoth) {
    LineSettings s = settingsFor(peer_.device());
    s.quietMs = 50;
    RtuLine line(s);
    ASSERT_TRUE(line.open(nullptr));
    const QByteArray other = hex("010404000900082A40");  // the shape of kReply, other values
    struct Case {
        const char* name;
        QByteArray first;
        QByteArray reply;     // handed on
        QByteArray withheld;  // held back
        QByteArray repeats;   // dropped behind the reply as its repeat
    };
    const Case cases[] = {{"a copy of another reply first", other, QByteArray(), other, {}},
                          {"the same reply twice", kReply, kReply, QByteArray(), kReply}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread plc([&] {
            peer_.read(kRequest.size());
            peer_.write(c.first);
            pause(10);
            peer_.write(kReply.left(4));
            pause(10);
            peer_.write(kReply.mid(4));
        });
        const Exchange ex = line.exchange(kRequest, kReply.size());
        plc.join();
        EXPECT_EQ(ex.end, ReplyEnd::Complete);
        EXPECT_EQ(ex.reply, c.reply);
        EXPECT_EQ(ex.withheld, c.withheld);
        EXPECT_EQ(ex.surplus, kReply);
        EXPECT_EQ(ex.repeats, c.repeats);
        EXPECT_TRUE(ex.stale.isEmpty());
    }
}

// --silence-ms 0: no gap between frames, yet bytes left on the line after an exchange that did not
// end cleanly (a short reply) are still dropped in the quiet time before the request, and a short
// reply still ends without waiting for the time-out. After a clean exchange, too, what the port
// holds when the request is about to go out (a reply sent twice, late) is dropped first, without
// a wait, and never taken for the reply.
TEST_F(HostSerialLine, WithoutAGapLateBytesAreStillDroppedAndShortRepliesEnd) {
    LineSettings s = settingsFor(peer_.device());
    s.silenceUs = 0;
    s.quietMs = 50;
    RtuLine line(s);
    ASSERT_TRUE(line.open(nullptr));
    EXPECT_EQ(line.silenceUs(), 0);
    EXPECT_EQ(line.replySilenceUs(), host::interCharacterLimitUs(s.format));
    struct Case {
        const char* name;
        QByteArray late;    // left on the line before the request
        QByteArray answer;  // what the PLC answers
        ReplyEnd end;
    };
    const Case cases[] = {
        {"full reply", QByteArray(), kReply, ReplyEnd::Complete},
        {"exception reply", QByteArray(), kException, ReplyEnd::Complete},
        {"short reply", QByteArray(), kReply.left(5), ReplyEnd::Silence},
        {"late bytes, then the reply", kException, kReply, ReplyEnd::Complete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.late.isEmpty()) {
            peer_.write(c.late);
            pause(20);
        }
        std::thread plc([&] {
            peer_.read(kRequest.size());
            peer_.write(c.answer);
        });
        const Exchange ex = line.exchange(kRequest, kReply.size());
        plc.join();
        EXPECT_EQ(ex.stale, c.late);
        EXPECT_EQ(ex.end, c.end);
        EXPECT_EQ(ex.reply, c.answer);
    }

    const QByteArray other = hex("010404000900082A40");  // the shape of kReply, other values
    for (const QByteArray& waiting : {kException, other}) {
        SCOPED_TRACE(waiting.toHex().toStdString());
        peer_.write(waiting);  // the last exchange was clean
        pause(20);
        std::thread plc([&] {
            peer_.read(kRequest.size());
            peer_.write(kReply);
        });
        const Exchange ex = line.exchange(kRequest, kReply.size());
        plc.join();
        EXPECT_EQ(ex.stale, waiting);
        EXPECT_EQ(ex.reply, kReply);
        EXPECT_TRUE(ex.strays.isEmpty());
    }
}

namespace {

// `bytes` closed by their CRC-16/MODBUS.
QByteArray withCrc(const char* text) {
    QByteArray f = hex(text);
    const quint16 crc = host::modbusCrc(f.constData(), f.size());
    f.append(char(crc & 0xFF));
    f.append(char(crc >> 8));
    return f;
}

LineSettings learningSettings(const QString& device) {
    LineSettings s;
    s.portName = device;
    s.timeoutMs = 3000;
    s.silenceUs = 2000;
    s.quietMs = 2000;
    return s;
}

}  // namespace

// The line learns what comes behind its replies. A frame of the last reply's shape, not that reply
// and no copy of a frame seen, that comes after it was handed on and before the next reply (here a
// stray to a coil read) shows that reply suspect, and the guard grows to cover its delay: from
// then on a copy of a reply that comes as late is seen behind it, in the guard, where it is a
// repeat that leaves the exchange clean (the next request keeps no quiet time).
TEST_F(HostSerialLine, TheGuardGrowsToCoverWhatCameBehindARepliesAndRepeatsInItAreClean) {
    RtuLine line(learningSettings(peer_.device()));
    ASSERT_TRUE(line.open(nullptr));
    EXPECT_EQ(line.guardUs(), 2000);
    const QByteArray other = withCrc("010404000900 08");  // kReply's shape, other values
    const QByteArray coils = withCrc("010100000008");
    const QByteArray coilReply = withCrc("01010105");
    std::thread plc([&] {
        peer_.read(kRequest.size());
        peer_.write(kReply);
        peer_.read(coils.size());
        pause(30);
        peer_.write(other);
        peer_.write(coilReply);
    });
    const Exchange first = line.exchange(kRequest, kReply.size());
    const Exchange second = line.exchange(coils, coilReply.size());
    plc.join();
    EXPECT_EQ(first.reply, kReply);
    EXPECT_FALSE(first.previousSuspect);
    EXPECT_EQ(second.strays, other);
    EXPECT_EQ(second.reply, coilReply);
    EXPECT_TRUE(second.previousSuspect);
    EXPECT_GE(line.guardUs(), 45000);  // 30 ms and half as much again
    EXPECT_LE(line.guardUs(), 3000000);
    ASSERT_EQ(second.notes.size(), 1);
    EXPECT_TRUE(second.notes[0].startsWith("bytes come up to ")) << second.notes[0].toStdString();

    std::thread repeat([&] {
        peer_.read(kRequest.size());
        peer_.write(kReply);
        pause(25);
        peer_.write(kReply);
        peer_.read(kRequest.size());
        peer_.write(kReply);
    });
    const Exchange third = line.exchange(kRequest, kReply.size());
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    const Exchange fourth = line.exchange(kRequest, kReply.size());
    const auto fourthTook = std::chrono::steady_clock::now() - start;
    repeat.join();
    EXPECT_EQ(third.reply, kReply);
    EXPECT_EQ(third.repeats, kReply);
    EXPECT_EQ(third.surplus, kReply);
    EXPECT_EQ(line.repeats(), 1u);
    EXPECT_TRUE(fourth.stale.isEmpty());
    EXPECT_EQ(fourth.reply, kReply);
    EXPECT_FALSE(fourth.previousSuspect);
    // A quiet time (2 s) would have been kept, had the repeat made the exchange unclean.
    EXPECT_LT(fourthTook, std::chrono::milliseconds(2000));
}

// A reply that is a byte-for-byte copy of another request's reply is kept for twice the station's
// slowest turnaround: the PLC's own reply, when it comes then, withholds both, and the driver
// sends the request again. The first time, the guard grows to cover the copy's lead, and the
// quiet time drains what may still come; once the guard covers it, all that was to come has
// come, and the request goes again at once, its reply watched in turn. Without the learning
// (--repeat-guard off) the copy is handed on after the inter-frame gap, as before.
TEST_F(HostSerialLine, AReplyThatIsACopyIsKeptForTheTurnaroundAndWithheldWhenThePlcsOwnFollows) {
    const QByteArray requestB = withCrc("01047597 0002");
    const QByteArray replyB = withCrc("010404000300 04");
    for (const bool learning : {true, false}) {
        SCOPED_TRACE(learning ? "learning" : "off");
        LineSettings s = learningSettings(peer_.device());
        s.quietMs = 1000;
        s.repeatGuard = learning;
        RtuLine line(s);
        ASSERT_TRUE(line.open(nullptr));
        // A, then B behind a copy of A's reply; learning: B again, A, B behind a copy again, B.
        std::thread plc([&] {
            for (int round = 0; round < (learning ? 2 : 1); ++round) {
                peer_.read(kRequest.size());
                pause(40);  // the PLC's turnaround
                peer_.write(kReply);
                peer_.read(requestB.size());
                pause(40);
                peer_.write(kReply);  // a copy of the reply before, in the shape of this one's
                pause(round == 0 ? 30 : 5);  // the second time well inside the guard
                peer_.write(replyB);
                if (!learning) break;
                peer_.read(requestB.size());
                pause(40);
                peer_.write(replyB);
            }
        });
        const Exchange first = line.exchange(kRequest, kReply.size());
        const Exchange second = line.exchange(requestB, replyB.size());
        EXPECT_EQ(first.reply, kReply);
        EXPECT_EQ(second.watched, learning);
        EXPECT_EQ(second.reply, learning ? QByteArray() : kReply);
        EXPECT_EQ(second.withheld, learning ? kReply : QByteArray());
        if (learning) {
            EXPECT_GE(line.guardUs(),
                      15000);  // the copy's lead (30 ms, read late on a loaded machine)
            const auto first = std::chrono::steady_clock::now();
            EXPECT_EQ(line.exchange(requestB, replyB.size()).reply, replyB);
            EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(1000));
            EXPECT_EQ(line.exchange(kRequest, kReply.size()).reply, kReply);
            const Exchange again = line.exchange(requestB, replyB.size());
            EXPECT_EQ(again.withheld, kReply);
            const auto start = std::chrono::steady_clock::now();
            const Exchange retry = line.exchange(requestB, replyB.size());
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(retry.reply, replyB);
            EXPECT_TRUE(retry.watched);
            EXPECT_LT(took, std::chrono::milliseconds(1000));  // no quiet time (1 s) before it
            // The PLC's reply withheld before was this request's: its repetition is no copy.
            EXPECT_FALSE(retry.replyIsCopy);
        }
        plc.join();
        line.close();  // opening the next line drops what is left
    }
}

// The guard the line grew goes back to the gap only once nothing has come behind any reply for
// the clean time and for as many exchanges in a row (here 300 ms and 3, shortened from 30 s and
// 100): a few clean exchanges in a short time leave it as it is; a repeat starts the count again;
// then it goes back, and the log says so. Requests for registers and for coils take turns, so
// that a repeat that comes after the next request went out is a stray there, not its reply.
TEST_F(HostSerialLine, TheGuardGoesBackToTheGapOnceTheLineWasCleanForAWhile) {
    LineSettings s = learningSettings(peer_.device());
    s.quietMs = 50;
    s.guardCleanUs = 300000;
    s.guardCleanExchanges = 3;
    RtuLine line(s);
    ASSERT_TRUE(line.open(nullptr));
    const QByteArray coils = withCrc("010100000008");
    const QByteArray coilReply = withCrc("01010105");
    constexpr int kExchanges = 9;
    std::thread plc([&] {
        for (int i = 0; i < kExchanges; ++i) {
            const bool registers = i % 2 == 0;
            peer_.read(registers ? kRequest.size() : coils.size());
            peer_.write(registers ? kReply : coilReply);
            if (i == 0 || i == 4) {
                pause(i == 0 ? 20 : 5);
                peer_.write(kReply);  // the line delivers it again, 20 (5) ms later
            }
        }
    });
    int n = 0;
    auto exchange = [&] {
        const bool registers = n++ % 2 == 0;
        return registers ? line.exchange(kRequest, kReply.size())
                         : line.exchange(coils, coilReply.size());
    };
    exchange();
    const Exchange strayRepeat = exchange();  // the repeat came after the coil request
    EXPECT_EQ(strayRepeat.strays, kReply);
    const qint64 grown = line.guardUs();
    EXPECT_GE(grown, 25000);  // 20 ms and half as much again, less what scheduling took off
    exchange();
    exchange();
    pause(350);
    const Exchange inGuard = exchange();  // the repeat is seen behind its reply, in the guard
    EXPECT_EQ(inGuard.repeats, kReply);
    for (int i = 0; i < 3; ++i) {
        const Exchange ex = exchange();
        EXPECT_TRUE(ex.notes.isEmpty()) << ex.notes.join(' ').toStdString();
    }
    EXPECT_GE(line.guardUs(), grown);  // three clean exchanges, but in less than 300 ms
    pause(350);
    const Exchange back = exchange();
    plc.join();
    EXPECT_EQ(back.reply, kReply);
    EXPECT_EQ(line.guardUs(), 2000);
    ASSERT_EQ(back.notes.size(), 1);
    EXPECT_TRUE(back.notes[0].startsWith("the line has been clean for "))
        << back.notes[0].toStdString();
    EXPECT_EQ(line.repeats(), 2u);
}

// A reply to a request that timed out, coming later than the quiet time held off (here as a stray
// to the next request, a coil read): the quiet time grows to cover it, up to the time-out, and the
// log says so once, with the --quiet-ms that would have held it off.
TEST_F(HostSerialLine, ALateReplyAfterTheQuietTimeMakesTheQuietTimeLonger) {
    LineSettings s = learningSettings(peer_.device());
    s.timeoutMs = 50;
    s.quietMs = 20;
    RtuLine line(s);
    ASSERT_TRUE(line.open(nullptr));
    const QByteArray coils = withCrc("010100000008");
    const QByteArray coilReply = withCrc("01010105");
    std::thread plc([&] {
        peer_.read(kRequest.size());  // no answer in time
        peer_.read(coils.size());
        pause(40);
        peer_.write(kReply);  // the first request's, late
        peer_.write(coilReply);
    });
    const Exchange first = line.exchange(kRequest, kReply.size());
    const Exchange second = line.exchange(coils, coilReply.size());
    plc.join();
    EXPECT_EQ(first.end, ReplyEnd::Timeout);
    EXPECT_EQ(second.strays, kReply);
    EXPECT_EQ(second.reply, coilReply);
    EXPECT_FALSE(second.previousSuspect);
    EXPECT_EQ(line.quietUs(), 50000);  // 60 ms after the time-out and more: up to the time-out
    ASSERT_EQ(second.notes.size(), 1);
    EXPECT_TRUE(second.notes[0].contains("after its time-out")) << second.notes[0].toStdString();
    EXPECT_TRUE(second.notes[0].contains("--quiet-ms ")) << second.notes[0].toStdString();
}

// What the guard learns from a reply that was a copy, withheld with the PLC's own behind it: a copy
// that came before the PLC answers (after 30 ms, where it takes 40) was a repeat the line
// delivered late, and the guard is to cover its delay behind the frame it repeats (32 ms and
// more, not the 10 ms to the reply); one at the PLC's usual time, or later, was sent in front of
// the reply, and the guard is to cover the time from it to that reply (25 or 10 ms, not the 40 or
// 60 ms and more since the frame it copies).
TEST_F(HostSerialLine, TheGuardCoversARepeatsDelayOrTheTimeToTheReplyBehindACopy) {
    const QByteArray requestB = withCrc("01047597 0002");
    const QByteArray replyB = withCrc("010404000300 04");
    struct Case {
        const char* name;
        int copyAfterMs, replyAfterMs;  // after the request
        qint64 minGuardUs, maxGuardUs;
    };
    const Case cases[] = {{"a repeat, early", 30, 40, 45000, 3000000},
                          {"a copy in front", 40, 65, 30000, 60000},
                          {"a copy in front, late", 60, 70, 12000, 45000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtuLine line(learningSettings(peer_.device()));
        ASSERT_TRUE(line.open(nullptr));
        std::thread plc([&] {
            peer_.read(kRequest.size());
            pause(40);
            peer_.write(kReply);
            peer_.read(requestB.size());
            pause(c.copyAfterMs);
            peer_.write(kReply);
            pause(c.replyAfterMs - c.copyAfterMs);
            peer_.write(replyB);
        });
        const Exchange first = line.exchange(kRequest, kReply.size());
        const Exchange second = line.exchange(requestB, replyB.size());
        plc.join();
        EXPECT_EQ(first.reply, kReply);
        EXPECT_EQ(second.withheld, kReply);
        EXPECT_GE(line.guardUs(), c.minGuardUs);
        EXPECT_LT(line.guardUs(), c.maxGuardUs);
        line.close();
    }
}

// A reply that comes far sooner than the PLC ever answered, though no copy of a frame seen (a
// reply to an earlier request of another master, a repeat too old to be known): watched, and
// withheld with the PLC's own behind it.
TEST_F(HostSerialLine, AReplySoonerThanThePlcEverAnsweredIsWatched) {
    RtuLine line(learningSettings(peer_.device()));
    ASSERT_TRUE(line.open(nullptr));
    const QByteArray other = withCrc("010404000900 08");  // kReply's shape, other values
    std::thread plc([&] {
        peer_.read(kRequest.size());
        pause(40);
        peer_.write(kReply);
        peer_.read(kRequest.size());
        pause(5);
        peer_.write(other);
        pause(35);
        peer_.write(kReply);
    });
    const Exchange first = line.exchange(kRequest, kReply.size());
    const Exchange second = line.exchange(kRequest, kReply.size());
    plc.join();
    EXPECT_EQ(first.reply, kReply);
    EXPECT_TRUE(second.watched);
    EXPECT_FALSE(second.replyIsCopy);
    EXPECT_EQ(second.withheld, other);
}
