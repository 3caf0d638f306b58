// SPDX-License-Identifier: MIT
// The serving loop of the simulated PLC.
//
// Design. The simulator reads the raw bytes from its line (line.h: the pseudo-terminal master, or a
// TCP connection) itself and cuts them into requests (framing.h), because record frames must be
// recognised before any Modbus parser sees their bytes. The simulator answers a request of a
// function it does not serve, or one whose length does not fit its fields, with an exception itself
// (requests.h); every other request is answered by libmodbus acting as the RTU server:
//   - a Modbus request goes unchanged to modbus_reply() with the tables (modbus_mapping_t) of the
//     station named in its first byte; requests for stations not served are ignored, as on a bus
//     where another slave would answer. libmodbus itself never filters by slave id here, because its
//     receive function is not used: the station choice happens before modbus_reply, which answers
//     with the request's own station byte.
//   - a record frame is translated into the equivalent Modbus request (record_frames.h) and answered
//     the same way, so both variants share one set of tables, faults and write log.
//   - station 0 is the broadcast address: a write is executed on every station's tables and nothing
//     is answered; other broadcast requests are ignored.
// libmodbus writes its answer to its own descriptor. That descriptor is one end of a local socket
// pair, not the line: the simulator collects the answer from the other end, may corrupt
// or delay it (faults.h), and only then writes it to the master. Executed writes are mirrored into
// the tables the driver reads back (address_map.h) and logged. With live values (live_values.h) the
// animated inputs are brought up to the time of each request just before it is executed.
#pragma once

#include "address_map.h"
#include "faults.h"
#include "framing.h"
#include "line.h"
#include "socket_pair.h"

#include <QJsonObject>

#include <chrono>
#include <csignal>
#include <deque>
#include <map>
#include <cstdio>
#include <string>
#include <vector>

#include <modbus/modbus.h>

namespace plcsim {

struct ServerOptions {
    FaultSettings faults;
    bool quiet = false;
    bool echo = false;         // send every request back before its answer, like a 2-wire adapter
    int splitMs = 0;           // send every answer in two parts this far apart, like a USB adapter
    int frameGapMs = 10;       // silence after which an incomplete or invalid frame is dropped
    std::string writeLogPath;  // empty: no write log
};

struct ServerStats {
    uint64_t requests = 0;      // valid requests for served stations (the fault counter)
    uint64_t recordFrames = 0;  // of which record frames
    uint64_t answered = 0;
    uint64_t dropped = 0;
    uint64_t exceptions = 0;  // injected exceptions only
    uint64_t rejected = 0;    // answered with exception 01 or 03 by the simulator (requests.h)
    uint64_t corrupted = 0;
    uint64_t copies = 0;   // answers sent behind a copy of the answer before them
    uint64_t repeats = 0;  // answers sent a second time (--repeat-ms)
    uint64_t broadcasts = 0;
    uint64_t otherStations = 0;                // valid frames for stations not served
    uint64_t writes = 0;                       // executed write requests (broadcasts counted once)
    std::map<int, uint64_t> writesByFunction;  // the same per function (5, 6, 15, 16)
    uint64_t masters = 0;  // masters gone whose unfinished bytes were dropped (TCP)
};

class Server {
public:
    Server(Line& line, AddressMap& map, const ServerOptions& options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool init(std::string* error);
    // Serves until `deadline` or until *stop becomes non-zero.
    void run(std::chrono::steady_clock::time_point deadline,
             const volatile std::sig_atomic_t* stop);

    const ServerStats& stats() const { return stats_; }
    QJsonObject statsJson() const;

private:
    using Clock = std::chrono::steady_clock;

    void handle(const Frame& frame, Clock::time_point arrival,
                const volatile std::sig_atomic_t* stop);
    void handleBroadcast(const std::vector<uint8_t>& req);
    // Runs modbus_reply on a request that refusal() lets through and returns the answer.
    std::vector<uint8_t> reply(const std::vector<uint8_t>& req, modbus_mapping_t* mapping);
    void recordWrite(int station, const std::vector<uint8_t>& req);
    void send(const std::vector<uint8_t>& bytes);
    // Sleeps until `until` (or a stop request), sending the repeats that fall due meanwhile.
    void waitUntil(Clock::time_point until, const volatile std::sig_atomic_t* stop);
    // Sends the repeats due at `now`; returns the time the next one is due, or max() for none.
    Clock::time_point sendDueRepeats(Clock::time_point now);
    void note(const char* format, ...) const;

    Line& line_;
    AddressMap& map_;
    ServerOptions options_;
    Faults faults_;
    FrameSplitter splitter_;
    ServerStats stats_;
    static constexpr int kMbapLength = 7;  // transaction, protocol, length, unit
    modbus_t* ctx_ = nullptr;
    SocketPair replies_;  // libmodbus writes its answers into one end, reply() reads the other
    std::FILE* writeLog_ = nullptr;
    std::vector<uint8_t> lastAnswer_;  // as it went out (--copy-every)
    // Answers to go out again (--repeat-ms), in the order they fall due; they go to the master
    // that is connected when they were made, and are dropped when it goes away.
    struct Repeat {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };
    std::deque<Repeat> repeats_;
};

}  // namespace plcsim
