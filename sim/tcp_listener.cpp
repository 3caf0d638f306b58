// SPDX-License-Identifier: MIT
#include "tcp_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plcsim {

TcpListener::~TcpListener() {
    dropClient();
    if (listener_ >= 0) close(listener_);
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
    for (addrinfo* a = found; a && listener_ < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on,
                   sizeof on);  // a restarted simulator gets its port
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
            lastError = std::strerror(errno);
            close(fd);
            continue;
        }
        listener_ = fd;
    }
    freeaddrinfo(found);
    if (listener_ < 0) {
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
    if (client_ >= 0) close(client_);
    client_ = -1;
}

std::size_t TcpListener::receive(uint8_t* buffer, std::size_t capacity, int timeoutMs,
                                 bool* masterChanged) {
    if (lost_) {
        lost_ = false;
        *masterChanged = true;
    }
    if (client_ < 0) {
        pollfd pfd{listener_, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) <= 0) return 0;
        client_ = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client_ < 0) return 0;
        const int on = 1;
        setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // answers go out at once
        return 0;
    }
    pollfd pfd{client_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return 0;
    const ssize_t n = recv(client_, buffer, capacity, 0);
    if (n > 0) return std::size_t(n);
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        dropClient();  // closed by the master, or the connection failed
        *masterChanged = true;
    }
    return 0;
}

void TcpListener::send(const uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    int waits = 0;
    while (client_ >= 0 && done < count) {
        const ssize_t n = ::send(client_, bytes + done, count - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            dropClient();
            lost_ = true;
            return;
        }
        if (++waits > 50) return;  // the master reads nothing; give up on this answer
        pollfd pfd{client_, POLLOUT, 0};
        poll(&pfd, 1, 20);
    }
}

}  // namespace plcsim
