// SPDX-License-Identifier: MIT
// The whole polling loop: the built driver, loaded as tessal-host loads it, polls a PLC that the
// test plays on a pseudo-terminal pair and that refuses a request now and then.
#include "qt_app.h"
#include "engine/driver_api.h"
#include "engine/poller.h"
#include "engine/project_file.h"
#include "line/rtu_line.h"
#include "cli/write_option.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

namespace {

quint16 crc16(const QByteArray& bytes) {
    quint16 crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= static_cast<quint8>(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

QByteArray withCrc(QByteArray frame) {
    const quint16 crc = crc16(frame);
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

int word(const QByteArray& b, int at) { return (quint8(b[at]) << 8) | quint8(b[at + 1]); }

// A PLC on the master side of a pseudo-terminal: station 1, input register at data address a
// holds a - 30000 until the holding register 10000 above it is written (function 6), then the
// value written; the last write is recorded. Every
// `faultEvery`-th request is refused with exception 06 (server busy), so that no request is
// refused twice in a row.
class FlakyPlc {
public:
    explicit FlakyPlc(int faultEvery) : faultEvery_(faultEvery) {
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ >= 0 && grantpt(fd_) == 0 && unlockpt(fd_) == 0)
            device_ = QString::fromLocal8Bit(ptsname(fd_));
    }
    ~FlakyPlc() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return !device_.isEmpty(); }
    QString device() const { return device_; }
    void start() {
        thread_ = std::thread([this] { serve(); });
    }

    int requests() const { return requests_; }
    int refused() const { return refused_; }
    int lastWriteAddress() const { return writeAddress_; }
    int lastWriteValue() const { return writeValue_; }

private:
    void serve() {
        QByteArray pending;
        QElapsedTimer alive;
        alive.start();
        while (!stop_ && alive.elapsed() < 60000) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            pending.append(buf, int(n));
            // The loop sends reads (function 4) and single-register writes (function 6): 8 bytes each.
            while (pending.size() >= 8) {
                answer(pending.left(8));
                pending.remove(0, 8);
            }
        }
    }
    void answer(const QByteArray& req) {
        const int k = ++requests_;
        const char function = req[1];
        QByteArray reply;
        reply.append(req[0]);
        if (k % faultEvery_ == 0) {
            ++refused_;
            reply.append(char(function | 0x80));
            reply.append(char(6));
        } else if (function == 4) {
            const int start = word(req, 2), count = word(req, 4);
            reply.append(function);
            reply.append(char(2 * count));
            for (int i = 0; i < count; ++i) {
                const auto held = holding_.find(start + i + 10000);
                const int value = held != holding_.end() ? held->second : start + i - 30000;
                reply.append(char(value >> 8));
                reply.append(char(value & 0xFF));
            }
        } else {
            writeAddress_ = word(req, 2);
            writeValue_ = word(req, 4);
            holding_[writeAddress_] = writeValue_;
            reply = req.left(6);  // function 6 is answered with its own request
        }
        reply = withCrc(reply);
        if (::write(fd_, reply.constData(), size_t(reply.size())) != reply.size())
            ADD_FAILURE() << "PLC write failed";
    }

    int faultEvery_;
    int fd_ = -1;
    QString device_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> refused_{0};
    std::atomic<int> writeAddress_{-1};
    std::atomic<int> writeValue_{-1};
    std::map<int, int> holding_;  // the serving thread's own
};

class HostPollLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApp();
        QString error;
        ASSERT_TRUE(driver_.load(QStringLiteral(NT_LIBRARY_PATH), &error)) << error.toStdString();
    }
    host::DriverLibrary driver_;
};

}  // namespace

// retryLimit 1 and a PLC that refuses every third request: each request is refused at most once
// and answered on its retry. Counted per request, nothing is given up and the write arrives; the
// driver's own count, run on across requests, gives requests up (and with them the queued writes)
// although none of them failed more than once.
TEST_F(HostPollLoop, RetryLimitHoldsForEachRequestOnItsOwn) {
    host::Project project;
    const QByteArray json = R"({"settings": {"retryLimit": 1}, "variables": [
        {"label": "Level", "area": 3, "address": "0", "count": 2},
        {"label": "Set", "area": 3, "address": "40", "count": 1}]})";
    QString error;
    ASSERT_TRUE(host::parseProject(json, QStringLiteral("project.json"), &project, &error))
        << error.toStdString();

    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "driver's shared count" : "count per request");
        FlakyPlc plc(3);
        ASSERT_TRUE(plc.ok());
        plc.start();

        host::LineSettings serial;
        serial.portName = plc.device();
        serial.timeoutMs = 2000;
        serial.silenceUs = 0;
        host::RtuLine line(serial);
        ASSERT_TRUE(line.open(&error)) << error.toStdString();
        host::PollOptions options;
        options.passes = 6;
        options.sharedRetryCount = shared;
        host::WriteAnswer write;
        ASSERT_TRUE(host::parseWrite(QStringLiteral("Set=4660"), project, &write, &error))
            << error.toStdString();
        options.writes.append(write);

        host::Poller poller(driver_.api(), line, project, options);
        QElapsedTimer bound;
        bound.start();
        const host::PollEnd end = poller.run([&] { return bound.elapsed() > 30000; });
        line.close();
        ASSERT_EQ(end, host::PollEnd::PassesDone);

        const host::PollStats& st = poller.stats();
        EXPECT_EQ(st.framesSent, quint64(plc.requests()));
        EXPECT_GE(plc.refused(), 3);  // more refusals than retryLimit allows in all
        if (!shared) {
            EXPECT_EQ(st.failures, 0u);
            EXPECT_EQ(st.retries, quint64(plc.refused()));
            EXPECT_EQ(st.repliesGood + st.retries, st.framesSent);
            EXPECT_TRUE(poller.writes().allConfirmed());
            EXPECT_EQ(plc.lastWriteAddress(), 40121);
            EXPECT_EQ(plc.lastWriteValue(), 4660);
            const QVector<host::ValueRow> rows = poller.readValues();
            ASSERT_EQ(rows.size(), 2);
            EXPECT_EQ(rows[0].values, QVector<int>({101, 102}));
            EXPECT_EQ(rows[1].values, QVector<int>({4660}));  // read back from the PLC
        } else {
            EXPECT_GE(st.failures, 1u);
            EXPECT_EQ(st.retries + st.failures, quint64(plc.refused()));
        }
    }
}

namespace {

// A PLC on a line that, once, sends a copy of the reply before in place of the reply to the
// last read of a pass, and the PLC's own reply 150 ms later, after the host has sent the next
// pass's first request: input register a holds a - 30000. The copy has the shape of the reply
// the host waits for, and comes at the PLC's usual time.
class CopyAtThePassEndPlc {
public:
    CopyAtThePassEndPlc(int copyAt, int copyOnRead) : copyAt_(copyAt), copyOnRead_(copyOnRead) {
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ >= 0 && grantpt(fd_) == 0 && unlockpt(fd_) == 0)
            device_ = QString::fromLocal8Bit(ptsname(fd_));
    }
    ~CopyAtThePassEndPlc() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return !device_.isEmpty(); }
    QString device() const { return device_; }
    void start() {
        thread_ = std::thread([this] { serve(); });
    }
    bool copySent() const { return copySent_; }

private:
    void serve() {
        QByteArray pending;
        QByteArray last;
        int reads = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            pending.append(buf, int(n));
            while (pending.size() >= 8) {  // reads of input registers only: 8 bytes each
                const QByteArray req = pending.left(8);
                pending.remove(0, 8);
                const int start = word(req, 2), count = word(req, 4);
                QByteArray reply;
                reply.append(req[0]).append(req[1]).append(char(2 * count));
                for (int i = 0; i < count; ++i) {
                    const int value = start + i - 30000;
                    reply.append(char(value >> 8)).append(char(value & 0xFF));
                }
                reply = withCrc(reply);
                if (start == copyAt_ && ++reads == copyOnRead_ && !last.isEmpty()) {
                    send(last);
                    copySent_ = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                }
                send(reply);
                last = reply;
            }
        }
    }
    void send(const QByteArray& bytes) {
        if (::write(fd_, bytes.constData(), size_t(bytes.size())) != bytes.size())
            ADD_FAILURE() << "PLC write failed";
    }

    int copyAt_;
    int copyOnRead_;
    int fd_ = -1;
    QString device_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> copySent_{false};
};

// Every pass as the observers are told of it: each variable's quality and values.
class PassRecorder : public host::PassObserver {
public:
    void passEnded(const host::PassModel& pass) override {
        if (pass.kind == host::PassKind::Pass) passes.append(pass.rows);
    }
    QVector<QVector<host::ValueRow>> passes;
};

}  // namespace

// The last read of a pass takes a copy of the reply before (the copy comes at the PLC's usual
// time; the PLC's own reply long after the watch behind a copy ended): what shows that reply to
// have been a copy comes only in the next pass's first exchange. Passes back to back are told
// once that exchange was judged, so that no observer is ever shown the copy's value as good:
// the pass is told with the value uncertain, and the next read of the block makes it good again.
TEST_F(HostPollLoop, APassIsToldOnceTheLineHasJudgedItsLastReply) {
    host::Project project;
    const QByteArray json = R"({"variables": [
        {"label": "A", "area": 3, "address": "0", "count": 1},
        {"label": "B", "area": 3, "address": "200", "count": 1}]})";
    QString error;
    ASSERT_TRUE(host::parseProject(json, QStringLiteral("project.json"), &project, &error))
        << error.toStdString();
    // Passes back to back span one request more than the read list has blocks (A B A, B A B,
    // ...): B's third read ends the second pass.
    CopyAtThePassEndPlc plc(30201, 3);
    ASSERT_TRUE(plc.ok());
    plc.start();
    host::LineSettings serial;
    serial.portName = plc.device();
    serial.timeoutMs = 1000;
    serial.silenceUs = 2000;
    host::RtuLine line(serial);
    ASSERT_TRUE(line.open(&error)) << error.toStdString();
    PassRecorder recorder;
    host::PollOptions options;
    options.passes = 5;
    options.observers = {&recorder};
    host::Poller poller(driver_.api(), line, project, options);
    QElapsedTimer bound;
    bound.start();
    ASSERT_EQ(poller.run([&] { return bound.elapsed() > 30000; }), host::PollEnd::PassesDone);
    line.close();
    ASSERT_TRUE(plc.copySent());

    int uncertain = 0;
    for (int p = 0; p < recorder.passes.size(); ++p) {
        SCOPED_TRACE(p + 1);
        ASSERT_EQ(recorder.passes[p].size(), 2);
        for (const host::ValueRow& r : recorder.passes[p]) {
            const int own = r.label == QLatin1String("A") ? 101 : 201;
            if (r.quality == host::Quality::Good) {
                EXPECT_EQ(r.values, QVector<int>({own})) << r.label.toStdString();
            }
            if (r.quality == host::Quality::Uncertain) {
                ++uncertain;
                EXPECT_FALSE(r.qualityReason.isEmpty());
            }
        }
    }
    EXPECT_EQ(uncertain, 1);
    const host::ValueRow last = recorder.passes.last()[1];
    EXPECT_EQ(last.quality, host::Quality::Good);
    EXPECT_EQ(last.values, QVector<int>({201}));
}

// Passes back to back are told during the next pass (above); the observers' time is no part of
// that pass's time, as it is no part of the time of the pass told.
TEST_F(HostPollLoop, APassesTimeHoldsNoneOfTheObserversTime) {
    host::Project project;
    const QByteArray json = R"({"variables": [
        {"label": "A", "area": 3, "address": "0", "count": 1},
        {"label": "B", "area": 3, "address": "200", "count": 1}]})";
    QString error;
    ASSERT_TRUE(host::parseProject(json, QStringLiteral("project.json"), &project, &error))
        << error.toStdString();
    CopyAtThePassEndPlc plc(-1, 0);  // no copy: a clean line
    ASSERT_TRUE(plc.ok());
    plc.start();
    host::LineSettings serial;
    serial.portName = plc.device();
    serial.timeoutMs = 1000;
    serial.silenceUs = 2000;
    host::RtuLine line(serial);
    ASSERT_TRUE(line.open(&error)) << error.toStdString();
    struct Slow : host::PassObserver {
        void passEnded(const host::PassModel& pass) override {
            if (pass.kind != host::PassKind::Pass) return;
            milliseconds.append(pass.pass.milliseconds);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        QVector<double> milliseconds;
    } slow;
    host::PollOptions options;
    options.passes = 4;
    options.observers = {&slow};
    host::Poller poller(driver_.api(), line, project, options);
    QElapsedTimer bound;
    bound.start();
    ASSERT_EQ(poller.run([&] { return bound.elapsed() > 30000; }), host::PollEnd::PassesDone);
    line.close();
    ASSERT_GE(slow.milliseconds.size(), 4);
    // Three exchanges of a few milliseconds each; far less than an observer's 300.
    for (double ms : slow.milliseconds) EXPECT_LT(ms, 200.0);
    EXPECT_LT(poller.stats().passSeconds, 0.2 * double(poller.stats().passes));
}
