// SPDX-License-Identifier: MIT
#include "socket_pair.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#ifndef _WIN32
#    include <fcntl.h>
#endif

namespace plcsim {

bool startSockets(std::string* error) {
#ifdef _WIN32
    WSADATA data;
    const int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) {
        *error = "WSAStartup failed: " + std::to_string(rc);
        return false;
    }
#else
    (void)error;
#endif
    return true;
}

std::string socketError() {
#ifdef _WIN32
    return "Winsock error " + std::to_string(WSAGetLastError());
#else
    return std::strerror(errno);
#endif
}

bool socketWouldWait() {
#ifdef _WIN32
    const int e = WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINTR;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
#endif
}

void setNonBlocking(Socket s) {
#ifdef _WIN32
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
#else
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
#endif
}

void setNoDelay(Socket s) {
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

SocketPair::~SocketPair() {
    for (Socket s : ends_)
        if (s != kNoSocket) closeSocket(s);
}

bool SocketPair::open(std::string* error) {
#ifdef _WIN32
    // A listener on a free loopback port, one connection to it, and the listener closed again.
    const Socket listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    bool ok = listener != kNoSocket &&
              bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok) {
        ends_[0] = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ok = ends_[0] != kNoSocket &&
             connect(ends_[0], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (ok) {
        ends_[1] = accept(listener, nullptr, nullptr);
        ok = ends_[1] != kNoSocket;
    }
    if (!ok) *error = "cannot connect a loopback socket pair: " + socketError();
    if (listener != kNoSocket) closeSocket(listener);
    if (!ok) return false;
    setNoDelay(ends_[0]);
#else
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        *error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    ends_[0] = fds[0];
    ends_[1] = fds[1];
#endif
    setNonBlocking(ends_[1]);
    return true;
}

std::vector<uint8_t> SocketPair::receive(std::size_t count, int timeoutMs) {
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes.size() < count) {
        uint8_t buffer[512];
        const std::size_t want = std::min(sizeof buffer, count - bytes.size());
        const auto n = recv(ends_[1], reinterpret_cast<char*>(buffer), int(want), 0);
        if (n > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
            continue;
        }
        if (n == 0 || !socketWouldWait()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{ends_[1], POLLIN, 0};
        pollSockets(&p, 1, int(left.count()));
    }
    return bytes;
}

}  // namespace plcsim
