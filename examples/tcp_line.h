// SPDX-License-Identifier: MIT
// The examples' line: Modbus RTU frames over a TCP connection to a serial device server (or to
// tessal-plcsim --listen tcp://HOST:PORT), with POSIX sockets. A host of a real serial port puts
// its port here; the driver does not care where the bytes travel.
#pragma once

#include <QByteArray>
#include <QString>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

class TcpLine {
public:
    // "tcp://HOST:PORT"
    bool open(const QString& url) {
        const int colon = url.lastIndexOf(':');
        if (!url.startsWith("tcp://") || colon < 6) return false;
        const QByteArray host = url.mid(6, colon - 6).toUtf8();
        const QByteArray port = url.mid(colon + 1).toUtf8();
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.constData(), port.constData(), &hints, &found) != 0) return false;
        for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
            fd_ = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (fd_ >= 0 && connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
                close(fd_);
                fd_ = -1;
            }
        }
        freeaddrinfo(found);
        return fd_ >= 0;
    }
    ~TcpLine() {
        if (fd_ >= 0) close(fd_);
    }

    // Sends a request and collects its reply: replyLength bytes, or what came before the
    // time-out (nothing for a broadcast, whose replyLength is 0).
    QByteArray exchange(const QByteArray& frame, int replyLength, int timeoutMs = 500) {
        QByteArray reply;
        char stale[256];
        while (recv(fd_, stale, sizeof stale, MSG_DONTWAIT) > 0) {}  // a late reply of before
        if (send(fd_, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) != frame.size())
            return reply;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (replyLength != 0 && (replyLength < 0 || reply.size() < replyLength)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
            char buf[256];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, int(n));
        }
        return reply;
    }

private:
    int fd_ = -1;
};
