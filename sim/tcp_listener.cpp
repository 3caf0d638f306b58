// SPDX-License-Identifier: MIT
#include "tcp_listener.h"

#include <cstring>

namespace plcsim {

TcpListener::~TcpListener() {
    // The listener first: a master that reconnects the moment its connection ends is refused,
    // instead of being taken into the queue of a listener about to close (which resets it).
    if (listener_ != kNoSocket) closeSocket(listener_);
    dropClient();
}

bool TcpListener::listen(const std::string& host, int port, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc =
        getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        *error = "cannot resolve \"" + host + "\": " + gai_strerror(rc);
        return false;
    }
    std::string lastError = "no address";
    for (addrinfo* a = found; a && listener_ == kNoSocket; a = a->ai_next) {
#ifdef SOCK_CLOEXEC
        const Socket fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
#else
        const Socket fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
#endif
        if (fd == kNoSocket) {
            lastError = socketError();
            continue;
        }
#ifndef _WIN32
        // A restarted simulator gets its port (Windows binds it anyway, and there SO_REUSEADDR
        // would let another program take a port in use).
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
        if (bind(fd, a->ai_addr, int(a->ai_addrlen)) != 0 || ::listen(fd, 4) != 0) {
            lastError = socketError();
            closeSocket(fd);
            continue;
        }
        listener_ = fd;
    }
    freeaddrinfo(found);
    if (listener_ == kNoSocket) {
        *error = "cannot listen on " + host + ":" + service + ": " + lastError;
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    char text[INET6_ADDRSTRLEN] = "";
    if (bound.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port_ = ntohs(in6->sin6_port);
        url_ = std::string("tcp://[") + text + "]:" + std::to_string(port_);
    } else {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&bound);
        inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
        port_ = ntohs(in4->sin_port);
        url_ = std::string("tcp://") + text + ":" + std::to_string(port_);
    }
    return true;
}

void TcpListener::dropClient() {
    if (client_ != kNoSocket) closeSocket(client_);
    client_ = kNoSocket;
}

std::size_t TcpListener::receive(uint8_t* buffer, std::size_t capacity, int timeoutMs,
                                 bool* masterChanged) {
    if (lost_) {
        lost_ = false;
        *masterChanged = true;
    }
    if (client_ == kNoSocket) {
        pollfd pfd{listener_, POLLIN, 0};
        if (pollSockets(&pfd, 1, timeoutMs) <= 0) return 0;
#ifdef SOCK_CLOEXEC
        client_ = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
        client_ = accept(listener_, nullptr, nullptr);
        if (client_ != kNoSocket) setNonBlocking(client_);
#endif
        if (client_ == kNoSocket) return 0;
        setNoDelay(client_);  // answers go out at once
        return 0;
    }
    pollfd pfd{client_, POLLIN, 0};
    if (pollSockets(&pfd, 1, timeoutMs) <= 0) return 0;
    const auto n = recv(client_, reinterpret_cast<char*>(buffer), int(capacity), 0);
    if (n > 0) return std::size_t(n);
    if (n == 0 || !socketWouldWait()) {
        dropClient();  // closed by the master, or the connection failed
        *masterChanged = true;
    }
    return 0;
}

void TcpListener::send(const uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    int waits = 0;
    while (client_ != kNoSocket && done < count) {
        const auto n = ::send(client_, reinterpret_cast<const char*>(bytes + done),
                              int(count - done), kNoSignal);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && !socketWouldWait()) {
            dropClient();
            lost_ = true;
            return;
        }
        if (++waits > 50) return;  // the master reads nothing; give up on this answer
        pollfd pfd{client_, POLLOUT, 0};
        pollSockets(&pfd, 1, 20);
    }
}

}  // namespace plcsim
