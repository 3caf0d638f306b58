// SPDX-License-Identifier: MIT
// The pseudo-terminal pair the simulator serves on. The simulator keeps the master side; the host
// opens the slave side (its path, or a symlink to it made with --link) as if it were a serial port.
// The simulator also keeps a descriptor of the slave open for its whole life, so that the master
// does not report a hang-up while no host has the port open (or while a host reopens it).
#pragma once

#include "line.h"

#include <string>

namespace plcsim {

class Pty : public Line {
public:
    Pty() = default;
    ~Pty() override;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Creates the pair in raw mode (no echo, no line editing, 8 data bits). On failure returns false
    // and sets `error`.
    bool open(std::string* error);
    // Makes `linkPath` a symlink to the slave device, replacing an existing symlink or file there.
    bool link(const std::string& linkPath, std::string* error);

    std::size_t receive(uint8_t* buffer, std::size_t capacity, int timeoutMs,
                        bool* masterChanged) override;
    void send(const uint8_t* bytes, std::size_t count) override;

    int masterFd() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }

private:
    int master_ = -1;
    int slaveKeeper_ = -1;
    std::string slavePath_;
    std::string linkPath_;
};

}  // namespace plcsim
