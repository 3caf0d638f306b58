// SPDX-License-Identifier: MIT
#include "line/serial_port_line.h"

#include <QFileInfo>

#include <algorithm>

#if defined(Q_OS_UNIX)
#    include <cerrno>
#    include <cstring>
#    include <ctime>

#    include <poll.h>
#    include <unistd.h>
#    define NT_HOST_DIRECT_IO 1
#endif
#if defined(Q_OS_LINUX)
#    include <sys/prctl.h>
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

#if defined(NT_HOST_DIRECT_IO)
timespec toTimespec(qint64 us) {
    if (us < 0) us = 0;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    return ts;
}

// Waits up to `us` for `events` on `fd`, or for `wakeFd` (-1: none) to become readable (then
// *woken is set): the revents of `fd`, 0 on time-out, a wake-up or a signal, -1 with errno on
// failure.
int waitFor(int fd, short events, qint64 us, int wakeFd, bool* woken) {
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const timespec ts = toTimespec(us);
    const int r = ::ppoll(p, wakeFd >= 0 ? 2 : 1, &ts, nullptr);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) {
        *woken = true;
        return 0;
    }
    return r == 0 ? 0 : p[0].revents;
}

constexpr short kFailed = POLLHUP | POLLERR | POLLNVAL;
#endif

}  // namespace

SerialPortLine::SerialPortLine(const QString& portName, const LineFormat& format)
    : portName_(portName), format_(format) {
    clock_.start();
}

bool SerialPortLine::open(QString* error) {
    if (port_.isOpen()) port_.close();
    lost_ = false;
    // QSerialPort takes a name without a directory as one under /dev; a relative path that
    // names an existing file (a symlink to a pseudo-terminal, say) is meant as that file.
    QString name = portName_;
    const QFileInfo info(name);
    if (!name.startsWith(QLatin1Char('/')) && info.exists()) name = info.absoluteFilePath();
    port_.setPortName(name);
    port_.setBaudRate(format_.baud);
    port_.setDataBits(format_.dataBits == 7 ? QSerialPort::Data7 : QSerialPort::Data8);
    port_.setParity(toQt(format_.parity));
    port_.setStopBits(format_.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
    port_.setFlowControl(QSerialPort::NoFlowControl);
    if (!port_.open(QIODevice::ReadWrite)) {
        lastError_ = QStringLiteral("cannot open %1: %2").arg(portName_, port_.errorString());
        if (error) *error = lastError_;
        return false;
    }
    port_.clear(QSerialPort::AllDirections);
#if defined(Q_OS_LINUX)
    // The waits of this thread end within a microsecond of their time instead of the default
    // 50 us timer slack: the line's silences are a few character times long.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
#endif
    return true;
}

void SerialPortLine::close() {
    if (port_.isOpen()) port_.close();
}

void SerialPortLine::flush() {
    if (port_.isOpen()) port_.clear(QSerialPort::AllDirections);
}

void SerialPortLine::markLost(int err) {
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
    case QSerialPort::ResourceError:
        what = QStringLiteral("the device went away (unplugged?)");
        break;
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
    lastError_ = QStringLiteral("port %1 failed: %2").arg(portName_, what);
    port_.close();
}

#if defined(NT_HOST_DIRECT_IO)

// The port's descriptor is read and written here directly; Qt's own buffers stay empty, since
// nothing runs an event loop that would fill them.
int SerialPortLine::read(qint64 us, QByteArray* into) {
    if (!port_.isOpen() || lost_ || woken_) return 0;
    const int fd = static_cast<int>(port_.handle());
    const int ready = waitFor(fd, POLLIN, us, wakeFd_, &woken_);
    if (woken_) return 0;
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

bool SerialPortLine::write(const QByteArray& frame, qint64 giveUpAfterUs) {
    if (!port_.isOpen()) return false;
    const int fd = static_cast<int>(port_.handle());
    const char* data = frame.constData();
    qint64 left = frame.size();
    const qint64 giveUpUs = clock_.nsecsElapsed() / 1000 + giveUpAfterUs;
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
        const qint64 wait = giveUpUs - clock_.nsecsElapsed() / 1000;
        if (wait <= 0) {
            markLost(ETIMEDOUT);
            return false;
        }
        const int ready = waitFor(fd, POLLOUT, wait, wakeFd_, &woken_);
        if (woken_) return false;
        if (ready < 0 || (ready & kFailed)) {
            markLost(ready < 0 ? errno : EIO);
            return false;
        }
    }
    return true;
}

#else  // Qt's port waits, in whole milliseconds

constexpr int kStopSliceMs = 50;

int SerialPortLine::read(qint64 us, QByteArray* into) {
    if (!port_.isOpen() || lost_ || woken_) return 0;
    // No descriptor to wake the wait here: it goes in slices, and a stop request ends it between
    // two of them.
    QElapsedTimer waited;
    waited.start();
    while (port_.bytesAvailable() == 0) {
        if (stopAsked()) {
            woken_ = true;
            return 0;
        }
        const qint64 leftUs = us - waited.nsecsElapsed() / 1000;
        if (leftUs <= 0) return 0;
        port_.clearError();
        if (!port_.waitForReadyRead(std::min(waitMs(leftUs), kStopSliceMs))) {
            const QSerialPort::SerialPortError e = port_.error();
            if (e != QSerialPort::NoError && e != QSerialPort::TimeoutError) {
                markLost(0);
                return 0;
            }
        }
    }
    const QByteArray got = port_.readAll();
    into->append(got);
    return got.size();
}

bool SerialPortLine::write(const QByteArray& frame, qint64 giveUpAfterUs) {
    if (!port_.isOpen()) return false;
    const qint64 written = port_.write(frame);
    const int writeWaitMs = waitMs(giveUpAfterUs);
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

}  // namespace host
