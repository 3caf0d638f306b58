// SPDX-License-Identifier: MIT
// The simulated PLC on TCP, as behind a serial device server in raw mode: the master's RTU frames
// (or record frames) arrive as plain bytes over one TCP connection and the answers go back the same
// way. There is no MBAP header; this is not Modbus TCP.
//
// One master at a time. While a master is connected, further connections are not accepted: the
// system completes them in the listening queue and they wait there, unserved, until the current
// master closes its connection; then the next one in the queue is served, bytes it sent while
// waiting included. When a master goes away (it closes, or the connection fails), the bytes it left
// behind (part of a frame) are dropped, so nothing of it counts for the next master.
#pragma once

#include "line.h"
#include "sockets.h"

#include <string>

namespace plcsim {

class TcpListener : public Line {
public:
    TcpListener() = default;
    ~TcpListener() override;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on `host` (a name or a numeric IPv4/IPv6 address) and `port` (0: a free port). On
    // failure returns false and sets `error`.
    bool listen(const std::string& host, int port, std::string* error);
    // The bound address as tcp://HOST:PORT (IPv6 addresses in brackets).
    const std::string& url() const { return url_; }
    int port() const { return port_; }
    bool connected() const { return client_ != kNoSocket; }

    std::size_t receive(uint8_t* buffer, std::size_t capacity, int timeoutMs,
                        bool* masterChanged) override;
    void send(const uint8_t* bytes, std::size_t count) override;

private:
    void dropClient();

    Socket listener_ = kNoSocket;
    Socket client_ = kNoSocket;
    bool lost_ = false;  // the master went away while sending; reported by the next receive
    int port_ = 0;
    std::string url_;
};

}  // namespace plcsim
