// SPDX-License-Identifier: MIT
// Two connected stream sockets: libmodbus writes its answers into one end and the server reads
// them from the other (an AF_UNIX pair on POSIX; on Windows, which has no socketpair, a loopback
// TCP connection).
#pragma once

#include "sockets.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plcsim {

class SocketPair {
public:
    SocketPair() = default;
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    bool open(std::string* error);
    // The end libmodbus writes to, as modbus_set_socket takes it.
    int libmodbusEnd() const { return int(ends_[0]); }
    // Reads `count` bytes from the other end, waiting at most `timeoutMs` for them; fewer when
    // they did not all come.
    std::vector<uint8_t> receive(std::size_t count, int timeoutMs = 1000);

private:
    Socket ends_[2] = {kNoSocket, kNoSocket};
};

}  // namespace plcsim
