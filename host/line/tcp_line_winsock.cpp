// SPDX-License-Identifier: MIT
// TcpLine on Winsock, for the Windows build: a non-blocking socket, waits with WSAPoll in slices
// of at most 50 ms with the stop check between them (Windows has no descriptor to wake a wait),
// so a stop request ends a wait within 50 ms. Winsock counts whole milliseconds: a wait is
// rounded up.
#include "line/tcp_line.h"

#include <QElapsedTimer>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace host {

namespace {

constexpr int kConnectTimeoutMs = 3000;
constexpr int kStopSliceMs = 50;

SOCKET sock(std::uintptr_t s) { return static_cast<SOCKET>(s); }

QString winsockError(int code) {
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString why = text ? QString::fromWCharArray(text).trimmed() : QString();
    if (text) LocalFree(text);
    return QStringLiteral("%1 (Winsock error %2)").arg(why).arg(code);
}

bool wouldWait(int code) {
    return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS || code == WSAEINTR;
}

bool startWinsock(QString* error) {
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0 && error) *error = QStringLiteral("Winsock: %1").arg(winsockError(started));
    return started == 0;
}

}  // namespace

TcpLine::TcpLine(const QString& url) : url_(url) { parseTcpPort(url, &host_, &port_); }

TcpLine::~TcpLine() { close(); }

bool TcpLine::isOpen() const { return socket_ != kNoSocket && !lost_; }

void TcpLine::close() {
    if (socket_ == kNoSocket) return;
    closesocket(sock(socket_));
    socket_ = kNoSocket;
}

bool TcpLine::open(QString* error) {
    close();
    lost_ = false;
    auto fail = [&](const QString& why) {
        lastError_ = QStringLiteral("%1: cannot connect: %2").arg(url_, why);
        if (error) *error = lastError_;
        close();
        return false;
    };
    if (port_ == 0) {
        lastError_ = QStringLiteral("%1 names no line: use tcp://HOST:PORT").arg(url_);
        if (error) *error = lastError_;
        return false;
    }
    QString why;
    if (!startWinsock(&why)) return fail(why);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host_.toUtf8().constData(), QByteArray::number(port_).constData(),
                               &hints, &found);
    if (rc != 0) return fail(winsockError(rc));
    // Each address in turn, each with what is left of the connect time-out, in slices so that a
    // stop request ends the wait.
    QElapsedTimer clock;
    clock.start();
    why = QStringLiteral("no address");
    for (addrinfo* a = found; a && socket_ == kNoSocket; a = a->ai_next) {
        const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            why = winsockError(WSAGetLastError());
            continue;
        }
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        bool connected = ::connect(s, a->ai_addr, int(a->ai_addrlen)) == 0;
        if (!connected && wouldWait(WSAGetLastError())) {
            while (!connected) {
                const qint64 left = kConnectTimeoutMs - clock.elapsed();
                if (left <= 0 || stopAsked()) {
                    why = stopAsked() ? QStringLiteral("stopped") : QStringLiteral("timed out");
                    break;
                }
                WSAPOLLFD p{s, POLLWRNORM, 0};
                const int r = WSAPoll(&p, 1, int(std::min<qint64>(left, kStopSliceMs)));
                if (r < 0) {
                    why = winsockError(WSAGetLastError());
                    break;
                }
                if (r == 0) continue;
                int soError = 0;
                int length = sizeof soError;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length);
                if (soError != 0 || (p.revents & (POLLERR | POLLHUP))) {
                    why = winsockError(soError ? soError : WSAECONNREFUSED);
                    break;
                }
                connected = true;
            }
        } else if (!connected) {
            why = winsockError(WSAGetLastError());
        }
        if (!connected) {
            closesocket(s);
            continue;
        }
        const BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        socket_ = static_cast<std::uintptr_t>(s);
    }
    freeaddrinfo(found);
    if (socket_ == kNoSocket) return fail(why);
    return true;
}

void TcpLine::markLost(const QString& why) {
    lost_ = true;
    lastError_ = QStringLiteral("%1: connection lost: %2").arg(url_, why);
    close();
}

int TcpLine::read(qint64 waitUs, QByteArray* into) {
    if (!isOpen() || woken_) return 0;
    const SOCKET s = sock(socket_);
    QElapsedTimer waited;
    waited.start();
    for (;;) {  // wait for the first byte, in slices
        if (stopAsked()) {
            woken_ = true;
            return 0;
        }
        const qint64 leftUs = waitUs - waited.nsecsElapsed() / 1000;
        const int sliceMs =
            int(std::min<qint64>(std::max<qint64>(0, (leftUs + 999) / 1000), kStopSliceMs));
        WSAPOLLFD p{s, POLLRDNORM, 0};
        const int r = WSAPoll(&p, 1, sliceMs);
        if (r < 0) {
            markLost(winsockError(WSAGetLastError()));
            return 0;
        }
        if (r > 0) break;
        if (leftUs <= 0 || waited.nsecsElapsed() / 1000 >= waitUs) return 0;
    }
    int got = 0;
    char buf[512];
    for (;;) {
        const int n = recv(s, buf, sizeof buf, 0);
        if (n > 0) {
            into->append(buf, n);
            got += n;
            continue;
        }
        const int code = n < 0 ? WSAGetLastError() : 0;
        if (n < 0 && wouldWait(code)) break;  // all there was
        markLost(n == 0 ? QStringLiteral("closed by the other side") : winsockError(code));
        break;
    }
    return got;
}

bool TcpLine::write(const QByteArray& frame, qint64 giveUpAfterUs) {
    if (!isOpen()) return false;
    const SOCKET s = sock(socket_);
    QElapsedTimer clock;
    clock.start();
    const char* data = frame.constData();
    qint64 left = frame.size();
    while (left > 0) {
        const int n = send(s, data, int(std::min<qint64>(left, 1 << 20)), 0);
        if (n > 0) {
            data += n;
            left -= n;
            continue;
        }
        const int code = WSAGetLastError();
        if (!wouldWait(code)) {
            markLost(winsockError(code));
            return false;
        }
        const qint64 wait = giveUpAfterUs - clock.nsecsElapsed() / 1000;
        if (wait <= 0) {
            markLost(QStringLiteral("it takes no more data"));
            return false;
        }
        if (stopAsked()) {
            woken_ = true;
            return false;
        }
        WSAPOLLFD p{s, POLLWRNORM, 0};
        const int r = WSAPoll(&p, 1, int(std::min<qint64>((wait + 999) / 1000, kStopSliceMs)));
        if (r < 0 || (r > 0 && (p.revents & (POLLERR | POLLHUP)))) {
            markLost(QStringLiteral("closed by the other side"));
            return false;
        }
    }
    return true;
}

void TcpLine::flush() {
    if (!isOpen()) return;
    char buf[512];
    int n;
    while ((n = recv(sock(socket_), buf, sizeof buf, 0)) > 0) {}
    if (n == 0) markLost(QStringLiteral("closed by the other side"));
}

}  // namespace host
