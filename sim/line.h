// SPDX-License-Identifier: MIT
// The line the simulated PLC serves: where the master's bytes come from and where the answers go.
// The serving loop (server.h) is the same for every line; a line only moves bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plcsim {

class Line {
public:
    virtual ~Line() = default;
    // Waits at most `timeoutMs` for bytes from the master and returns how many were put into `buffer`
    // (0 when none came, or when waiting was cut short by a signal). Sets *masterChanged when the
    // master that sent the bytes received so far is gone, so that none of them count for the next.
    virtual std::size_t receive(uint8_t* buffer, std::size_t capacity, int timeoutMs,
                                bool* masterChanged) = 0;
    // Sends `count` bytes to the current master; bytes for a master that is gone are dropped.
    virtual void send(const uint8_t* bytes, std::size_t count) = 0;
};

}  // namespace plcsim
