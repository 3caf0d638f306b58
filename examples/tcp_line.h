// SPDX-License-Identifier: MIT
// The examples' line: Modbus RTU frames over a TCP connection to a serial device server (or to
// tessal-plcsim --listen tcp://HOST:PORT), with POSIX sockets or Winsock. A host of a real serial
// port puts its port here; the driver does not care where the bytes travel.
#pragma once

#include <QByteArray>
#include <QString>

#ifdef _WIN32
#    include <winsock2.h>
#    include <ws2tcpip.h>
#else
#    include <netdb.h>
#    include <poll.h>
#    include <sys/socket.h>
#    include <unistd.h>
#endif

#include <chrono>

class TcpLine {
public:
    // "tcp://HOST:PORT"
    bool open(const QString& url) {
        const int colon = int(url.lastIndexOf(':'));
        if (!url.startsWith("tcp://") || colon < 6) return false;
        const QByteArray host = url.mid(6, colon - 6).toUtf8();
        const QByteArray port = url.mid(colon + 1).toUtf8();
#ifdef _WIN32
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
#endif
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.constData(), port.constData(), &hints, &found) != 0) return false;
        for (addrinfo* a = found; a && fd_ == kNone; a = a->ai_next) {
            fd_ = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (fd_ != kNone && connect(fd_, a->ai_addr, int(a->ai_addrlen)) != 0) {
                closeSocket(fd_);
                fd_ = kNone;
            }
        }
        freeaddrinfo(found);
        return fd_ != kNone;
    }
    ~TcpLine() {
        if (fd_ != kNone) closeSocket(fd_);
    }

    // Sends a request and collects its reply: replyLength bytes, or what came before the
    // time-out (nothing for a broadcast, whose replyLength is 0).
    QByteArray exchange(const QByteArray& frame, int replyLength, int timeoutMs = 500) {
        QByteArray reply;
        char buf[256];
        while (waitForBytes(0) && recv(fd_, buf, sizeof buf, 0) > 0) {}  // a late reply of before
        if (send(fd_, frame.constData(), int(frame.size()), kNoSignal) != int(frame.size()))
            return reply;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (replyLength != 0 && (replyLength < 0 || reply.size() < replyLength)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !waitForBytes(int(left.count()))) break;
            const int n = int(recv(fd_, buf, sizeof buf, 0));
            if (n <= 0) break;
            reply.append(buf, n);
        }
        return reply;
    }

private:
#ifdef _WIN32
    using Socket = SOCKET;
    static constexpr Socket kNone = INVALID_SOCKET;
    static constexpr int kNoSignal = 0;
    static void closeSocket(Socket s) { closesocket(s); }
    bool waitForBytes(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return WSAPoll(&p, 1, ms) > 0;
    }
#else
    using Socket = int;
    static constexpr Socket kNone = -1;
    static constexpr int kNoSignal = MSG_NOSIGNAL;
    static void closeSocket(Socket s) { close(s); }
    bool waitForBytes(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
#endif
    Socket fd_ = kNone;
};
