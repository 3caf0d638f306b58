// SPDX-License-Identifier: MIT
// The few socket calls the simulator makes, on POSIX sockets and on Winsock alike.
#pragma once

#ifdef _WIN32
#    include <winsock2.h>
#    include <ws2tcpip.h>
#else
#    include <arpa/inet.h>
#    include <netdb.h>
#    include <netinet/in.h>
#    include <netinet/tcp.h>
#    include <poll.h>
#    include <sys/socket.h>
#    include <unistd.h>
#endif

#include <string>

namespace plcsim {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kNoSignal = 0;  // Winsock raises no signal on a broken connection
inline int pollSockets(pollfd* fds, unsigned long n, int timeoutMs) {
    return WSAPoll(fds, n, timeoutMs);
}
inline void closeSocket(Socket s) { closesocket(s); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
constexpr int kNoSignal = MSG_NOSIGNAL;
inline int pollSockets(pollfd* fds, unsigned long n, int timeoutMs) {
    return poll(fds, nfds_t(n), timeoutMs);
}
inline void closeSocket(Socket s) { close(s); }
#endif

// Starts the socket library where it needs starting (Winsock); true elsewhere.
bool startSockets(std::string* error);
// The text of the last socket error.
std::string socketError();
// True when the last call failed only because it would have waited or was interrupted.
bool socketWouldWait();
// Non-blocking mode, and TCP_NODELAY (answers go out at once).
void setNonBlocking(Socket s);
void setNoDelay(Socket s);

}  // namespace plcsim
