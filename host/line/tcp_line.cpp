// SPDX-License-Identifier: MIT
#include "line/tcp_line.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include <algorithm>

#if defined(Q_OS_UNIX)
#    include <cerrno>
#    include <cstring>
#    include <ctime>

#    include <poll.h>
#    include <sys/socket.h>
#    define NT_TCP_DIRECT_IO 1
#    ifndef MSG_NOSIGNAL  // a system without it (macOS) has SO_NOSIGPIPE instead, set in open()
#        define MSG_NOSIGNAL 0
#    endif
#endif

namespace host {

namespace {

constexpr int kConnectTimeoutMs = 3000;
#if defined(NT_TCP_DIRECT_IO)
// Waits up to `us` for `events` on `fd`, or for `wakeFd` (-1: none) to become readable (then
// *woken is set): the revents of `fd`, 0 on time-out, a wake-up or a signal, -1 on failure.
int waitFor(int fd, short events, qint64 us, int wakeFd, bool* woken) {
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    timespec ts;
    us = std::max<qint64>(0, us);
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    const int r = ::ppoll(p, wakeFd >= 0 ? 2 : 1, &ts, nullptr);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) {
        *woken = true;
        return 0;
    }
    return r == 0 ? 0 : p[0].revents;
}
#endif

}  // namespace

TcpLine::TcpLine(const QString& url) : url_(url) { parseTcpPort(url, &host_, &port_); }

TcpLine::~TcpLine() { close(); }

bool TcpLine::isOpen() const {
    return socket_ && !lost_ && socket_->state() == QAbstractSocket::ConnectedState;
}

bool TcpLine::usable() {
    if (!socket_ || lost_) return false;
    // Qt may have seen the connection end (a reset while it connected, say) before any read or
    // write here did: that is a loss like any other, not a line that stays silent.
    if (socket_->state() != QAbstractSocket::ConnectedState) {
        markLost(socket_->errorString());
        return false;
    }
    return true;
}

void TcpLine::close() {
    if (!socket_) return;
    socket_->abort();
    socket_.reset();
}

bool TcpLine::open(QString* error) {
    close();
    lost_ = false;
    if (port_ == 0) {
        lastError_ = QStringLiteral("%1 names no line: use tcp://HOST:PORT").arg(url_);
        if (error) *error = lastError_;
        return false;
    }
    // A new connection each time: nothing of an earlier one can reach a later request.
    socket_.reset(new QTcpSocket);
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket_->connectToHost(host_, static_cast<quint16>(port_));
    // One wait (a stop request ends polling once it is over): Qt gives up a connection attempt
    // whose wait timed out, so the wait cannot go in slices.
    if (!socket_->waitForConnected(kConnectTimeoutMs)) {
        lastError_ = QStringLiteral("%1: cannot connect: %2").arg(url_, socket_->errorString());
        if (error) *error = lastError_;
        close();
        return false;
    }
#if defined(NT_TCP_DIRECT_IO) && defined(SO_NOSIGPIPE)
    // A peer that closed makes a send fail with EPIPE, not end the program with SIGPIPE.
    const int one = 1;
    ::setsockopt(static_cast<int>(socket_->socketDescriptor()), SOL_SOCKET, SO_NOSIGPIPE, &one,
                 sizeof one);
#endif
    return true;
}

void TcpLine::markLost(const QString& why) {
    lost_ = true;
    lastError_ = QStringLiteral("%1: connection lost: %2").arg(url_, why);
    close();
}

#if defined(NT_TCP_DIRECT_IO)

// The socket's descriptor is read and written here directly, to the microsecond; Qt's buffers
// stay empty, since nothing runs an event loop that would fill them.
int TcpLine::read(qint64 waitUs, QByteArray* into) {
    if (woken_ || !usable()) return 0;
    const int fd = static_cast<int>(socket_->socketDescriptor());
    const int ready = waitFor(fd, POLLIN, waitUs, wakeFd_, &woken_);
    if (ready == 0) return 0;
    if (ready < 0) {
        markLost(QString::fromLocal8Bit(std::strerror(errno)));
        return 0;
    }
    int got = 0;
    char buf[512];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            into->append(buf, static_cast<int>(n));
            got += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // all there was
        markLost(n == 0 ? QStringLiteral("closed by the other side")
                        : QString::fromLocal8Bit(std::strerror(errno)));
        break;
    }
    return got;
}

bool TcpLine::write(const QByteArray& frame, qint64 giveUpAfterUs) {
    if (!usable()) return false;
    const int fd = static_cast<int>(socket_->socketDescriptor());
    QElapsedTimer clock;
    clock.start();
    const char* data = frame.constData();
    qint64 left = frame.size();
    while (left > 0) {
        const ssize_t n = ::send(fd, data, static_cast<size_t>(left), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            markLost(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        const qint64 wait = giveUpAfterUs - clock.nsecsElapsed() / 1000;
        if (wait <= 0) {
            markLost(QStringLiteral("it takes no more data"));
            return false;
        }
        const int ready = waitFor(fd, POLLOUT, wait, wakeFd_, &woken_);
        if (woken_) return false;
        if (ready < 0 || (ready & (POLLHUP | POLLERR | POLLNVAL))) {
            markLost(QStringLiteral("closed by the other side"));
            return false;
        }
    }
    return true;
}

void TcpLine::flush() {
    if (!usable()) return;
    const int fd = static_cast<int>(socket_->socketDescriptor());
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {}
    if (n == 0) markLost(QStringLiteral("closed by the other side"));
}

#else  // Qt's socket waits, in whole milliseconds and in slices

namespace {

constexpr int kStopSliceMs = 50;

int waitMsOf(qint64 us) { return static_cast<int>(std::max<qint64>(0, (us + 999) / 1000)); }

}  // namespace

int TcpLine::read(qint64 waitUs, QByteArray* into) {
    if (woken_ || !usable()) return 0;
    QElapsedTimer waited;
    waited.start();
    while (socket_->bytesAvailable() == 0) {
        if (stopAsked()) {
            woken_ = true;
            return 0;
        }
        const qint64 leftUs = waitUs - waited.nsecsElapsed() / 1000;
        if (leftUs <= 0) return 0;
        if (!socket_->waitForReadyRead(std::min(waitMsOf(leftUs), kStopSliceMs)) &&
            socket_->state() != QAbstractSocket::ConnectedState) {
            markLost(socket_->errorString());
            return 0;
        }
    }
    const QByteArray got = socket_->readAll();
    into->append(got);
    return got.size();
}

bool TcpLine::write(const QByteArray& frame, qint64 giveUpAfterUs) {
    if (!usable()) return false;
    if (socket_->write(frame) != frame.size()) {
        markLost(socket_->errorString());
        return false;
    }
    while (socket_->bytesToWrite() > 0)
        if (!socket_->waitForBytesWritten(waitMsOf(giveUpAfterUs))) {
            markLost(socket_->errorString());
            return false;
        }
    return true;
}

void TcpLine::flush() {
    if (!usable()) return;
    socket_->waitForReadyRead(0);
    socket_->readAll();
}

#endif

}  // namespace host
