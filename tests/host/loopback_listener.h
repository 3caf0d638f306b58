// SPDX-License-Identifier: MIT
// A listening TCP socket on a free loopback port, for the scripted device servers of the tests,
// on POSIX sockets or Winsock (the Windows build runs the line tests under Wine).
#pragma once

#ifdef _WIN32
#    include <winsock2.h>
#    include <ws2tcpip.h>
#else
#    include <arpa/inet.h>
#    include <netinet/in.h>
#    include <poll.h>
#    include <sys/socket.h>
#    include <unistd.h>
#endif

namespace gwtest {

#ifdef _WIN32
using Socket = SOCKET;
inline int pollSocket(Socket s, short events, int ms) {
    WSAPOLLFD p{s, events, 0};
    return WSAPoll(&p, 1, ms);
}
inline void closeSocket(Socket s) { ::closesocket(s); }
#else
using Socket = int;
inline int pollSocket(Socket s, short events, int ms) {
    pollfd p{s, events, 0};
    return ::poll(&p, 1, ms);
}
inline void closeSocket(Socket s) { ::close(s); }
#endif

// Returns the listening socket and stores its port in `port`.
inline Socket listenOnLoopback(int* port) {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
#endif
    const Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace gwtest
