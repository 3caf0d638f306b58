#include "serial_line.h"

#include <QFileInfo>

#include <algorithm>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <unistd.h>
#define NT_HOST_DIRECT_IO 1
#endif
#if defined(Q_OS_LINUX)
#include <sys/prctl.h>
#endif

namespace host {

namespace {

QSerialPort::Parity toQt(char parity) {
    switch (parity) {
    case 'E': return QSerialPort::EvenParity;
    case 'O': return QSerialPort::OddParity;
    default: return QSerialPort::NoParity;
    }
}

// Bytes no reply can exceed: a Modbus RTU frame is at most 256 bytes; record-frame replies are
// no longer.
constexpr int kMaxFrameBytes = 256;

#if defined(NT_HOST_DIRECT_IO)
timespec toTimespec(qint64 us) {
    if (us < 0) us = 0;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    return ts;
}

// Waits up to `us` for `events` on `fd`: the revents, 0 on time-out or a signal, -1 with errno
// on failure.
int waitFor(int fd, short events, qint64 us) {
    pollfd p{fd, events, 0};
    const timespec ts = toTimespec(us);
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r == 0 ? 0 : p.revents;
}

constexpr short kFailed = POLLHUP | POLLERR | POLLNVAL;
#endif

}  // namespace

SerialLine::SerialLine(const SerialSettings& settings)
    : settings_(settings),
      gapUs_(settings.silenceUs >= 0 ? settings.silenceUs : defaultSilenceUs(settings.format)),
      replySilenceUs_(gapUs_ > 0 ? gapUs_ : interCharacterLimitUs(settings.format)) {
    clock_.start();
}

bool SerialLine::open(QString* error) {
    if (port_.isOpen()) port_.close();
    lost_ = false;
    // QSerialPort takes a name without a directory as one under /dev; a relative path that
    // names an existing file (a symlink to a pseudo-terminal, say) is meant as that file.
    QString name = settings_.portName;
    const QFileInfo info(name);
    if (!name.startsWith(QLatin1Char('/')) && info.exists()) name = info.absoluteFilePath();
    port_.setPortName(name);
    port_.setBaudRate(settings_.format.baud);
    port_.setDataBits(settings_.format.dataBits == 7 ? QSerialPort::Data7 : QSerialPort::Data8);
    port_.setParity(toQt(settings_.format.parity));
    port_.setStopBits(settings_.format.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
    port_.setFlowControl(QSerialPort::NoFlowControl);
    if (!port_.open(QIODevice::ReadWrite)) {
        lastError_ = QStringLiteral("cannot open %1: %2").arg(settings_.portName, port_.errorString());
        if (error) *error = lastError_;
        return false;
    }
    port_.clear(QSerialPort::AllDirections);
#if defined(Q_OS_LINUX)
    // The waits of this thread end within a microsecond of their time instead of the default
    // 50 us timer slack: the line's silences are a few character times long.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
#endif
    lineQuietSinceUs_ = nowUs();
    return true;
}

void SerialLine::close() {
    if (port_.isOpen()) port_.close();
}

void SerialLine::markLost(int err) {
    lost_ = true;
    QString what;
#if defined(NT_HOST_DIRECT_IO)
    switch (err) {
    case 0:
    case EIO:
    case ENXIO:
    case ENODEV: what = QStringLiteral("the device went away (unplugged?)"); break;
    case EACCES:
    case EPERM: what = QStringLiteral("permission denied"); break;
    case ETIMEDOUT: what = QStringLiteral("it takes no more data"); break;
    default: what = QString::fromLocal8Bit(std::strerror(err)); break;
    }
#else
    Q_UNUSED(err);
    switch (port_.error()) {
    case QSerialPort::ResourceError: what = QStringLiteral("the device went away (unplugged?)"); break;
    case QSerialPort::ReadError: what = QStringLiteral("reading failed"); break;
    case QSerialPort::WriteError: what = QStringLiteral("writing failed"); break;
    case QSerialPort::PermissionError: what = QStringLiteral("permission denied"); break;
    case QSerialPort::DeviceNotFoundError: what = QStringLiteral("no such device"); break;
    default: what = QStringLiteral("it takes no more data"); break;
    }
    const QString detail = port_.errorString();
    if (!detail.isEmpty() && detail != QLatin1String("Unknown error") &&
        detail != QLatin1String("No error"))
        what += QStringLiteral(" (%1)").arg(detail);
#endif
    lastError_ = QStringLiteral("port %1 failed: %2").arg(settings_.portName, what);
    port_.close();
}

#if defined(NT_HOST_DIRECT_IO)

// The port's descriptor is read and written here directly; Qt's own buffers stay empty, since
// nothing runs an event loop that would fill them.
int SerialLine::receive(qint64 us, QByteArray* into) {
    if (!port_.isOpen() || lost_) return 0;
    const int fd = static_cast<int>(port_.handle());
    const int ready = waitFor(fd, POLLIN, us);
    if (ready == 0) return 0;
    if (ready < 0) {
        markLost(errno);
        return 0;
    }
    int got = 0;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into->append(buf, static_cast<int>(n));
            got += static_cast<int>(n);
            if (n < static_cast<ssize_t>(sizeof buf)) break;  // all there was
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            markLost(errno);
            return got;
        }
        break;  // nothing more now
    }
    // A device that reports itself ready but yields nothing has hung up (a USB adapter that was
    // unplugged reads as empty for ever).
    if (got == 0) markLost((ready & kFailed) ? EIO : 0);
    return got;
}

bool SerialLine::send(const QByteArray& frame) {
    if (!port_.isOpen()) return false;
    const int fd = static_cast<int>(port_.handle());
    const char* data = frame.constData();
    qint64 left = frame.size();
    // A port that takes no byte for a second beyond the frame's transmit time is as good as gone.
    const qint64 giveUpUs = nowUs() + transmitTimeUs(frame.size(), settings_.format) + 1000000;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n > 0) {
            data += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            markLost(errno);
            return false;
        }
        const qint64 wait = giveUpUs - nowUs();
        if (wait <= 0) {
            markLost(ETIMEDOUT);
            return false;
        }
        const int ready = waitFor(fd, POLLOUT, wait);
        if (ready < 0 || (ready & kFailed)) {
            markLost(ready < 0 ? errno : EIO);
            return false;
        }
    }
    return true;
}

#else  // Qt's port waits, in whole milliseconds

int SerialLine::receive(qint64 us, QByteArray* into) {
    if (!port_.isOpen() || lost_) return 0;
    if (port_.bytesAvailable() == 0) {
        port_.clearError();
        if (!port_.waitForReadyRead(waitMs(us))) {
            const QSerialPort::SerialPortError e = port_.error();
            if (e != QSerialPort::NoError && e != QSerialPort::TimeoutError) markLost(0);
            return 0;
        }
    }
    const QByteArray got = port_.readAll();
    into->append(got);
    return got.size();
}

bool SerialLine::send(const QByteArray& frame) {
    if (!port_.isOpen()) return false;
    const qint64 written = port_.write(frame);
    const int writeWaitMs = waitMs(transmitTimeUs(frame.size(), settings_.format)) + 1000;
    while (written == frame.size() && port_.bytesToWrite() > 0) {
        port_.clearError();
        if (!port_.waitForBytesWritten(writeWaitMs)) break;
    }
    if (written != frame.size() || port_.bytesToWrite() > 0) {
        markLost(0);
        return false;
    }
    return true;
}

#endif

void SerialLine::drainUntil(qint64 untilUs, QByteArray* into) {
    for (;;) {
        const qint64 left = untilUs - nowUs();
        if (left <= 0 || lost_) return;
        receive(left, into);
    }
}

void SerialLine::keepInterFrameSilence(Exchange* ex) {
    // Stray bytes restart the silence, but a line that never goes quiet must not hold the
    // request back for ever: after one time-out it is sent anyway.
    const qint64 giveUpUs = nowUs() + qint64(settings_.timeoutMs) * 1000;
    // Bytes may wait in the system's buffer already (a late reply to a request that timed out):
    // take them first, without waiting. After a clean exchange with no gap to keep there are
    // none to expect, and noise would fail the next reply's check and be drained on its retry.
    if (gapUs_ == 0 && lastExchangeClean_) return;
    while (receive(0, &ex->stale) > 0) {
        lineQuietSinceUs_ = nowUs();
        if (lineQuietSinceUs_ >= giveUpUs) break;
    }
    for (;;) {
        const qint64 now = nowUs();
        const qint64 left = lineQuietSinceUs_ + gapUs_ - now;
        if (left <= 0 || now >= giveUpUs || lost_) return;
        if (receive(std::min(left, giveUpUs - now), &ex->stale) > 0) lineQuietSinceUs_ = nowUs();
    }
}

Exchange SerialLine::exchange(const QByteArray& frame, int expectedLength) {
    Exchange ex;
    if (!port_.isOpen()) return ex;
    keepInterFrameSilence(&ex);
    lastExchangeClean_ = false;  // until this exchange has ended cleanly
    if (lost_) {
        ex.portLost = true;
        return ex;
    }

    const qint64 writeStart = nowUs();
    if (!send(frame)) {
        // A port that takes no bytes is as good as gone: it is closed now, so that it is reopened.
        ex.portLost = true;
        return ex;  // not sent: the caller sends it again once the port is back
    }
    ex.sent = true;
    // The port takes the bytes at once; they are on the line until their transmit time is over.
    const qint64 lineFree = std::max(writeStart + transmitTimeUs(frame.size(), settings_.format),
                                     nowUs());

    if (expectedLength == 0) {
        // Broadcast: nothing answers. Keep the turnaround delay, dropping the echo and anything
        // else that turns up meanwhile.
        ex.broadcast = true;
        QByteArray dropped;
        drainUntil(lineFree + qint64(settings_.turnaroundMs) * 1000, &dropped);
        ex.echoBytes = settings_.echo ? std::min<int>(dropped.size(), frame.size()) : 0;
        if (dropped.size() > ex.echoBytes) ex.surplus = dropped.mid(ex.echoBytes);
        ex.end = ReplyEnd::Complete;
        ex.portLost = lost_;
        lineQuietSinceUs_ = nowUs();
        lastExchangeClean_ = !lost_;
        return ex;
    }

    ReplyCollector::Timing timing;
    timing.timeoutUs = qint64(settings_.timeoutMs) * 1000;
    timing.silenceUs = replySilenceUs_;
    timing.capUs = transmitTimeUs(2 * kMaxFrameBytes, settings_.format);
    ReplyCollector collector(frame, expectedLength, settings_.echo, lineFree, timing);
    QByteArray chunk;
    for (;;) {
        const qint64 now = nowUs();
        if (collector.check(now) != ReplyEnd::Pending) break;
        chunk.clear();
        if (receive(collector.waitUs(now), &chunk) > 0) {
            collector.feed(chunk, nowUs());
        } else if (lost_) {
            break;
        }
    }
    ex.end = collector.check(nowUs());
    if (ex.end == ReplyEnd::Pending) ex.end = ReplyEnd::Timeout;  // the port failed meanwhile
    ex.reply = collector.reply();
    ex.surplus = collector.surplus();
    ex.echoBytes = collector.echoBytes();
    ex.echoMismatch = collector.echoMismatch();
    ex.portLost = lost_;
    // The next frame keeps its silence from the last byte on the line: the reply's (or the
    // echo's), or the request's own when nothing came.
    lineQuietSinceUs_ = collector.lastByteUs() >= 0 ? collector.lastByteUs() : lineFree;
    lastExchangeClean_ = ex.end == ReplyEnd::Complete && ex.surplus.isEmpty() && !lost_;
    return ex;
}

}  // namespace host
