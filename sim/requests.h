// SPDX-License-Identifier: MIT
// Which Modbus requests the simulated PLC serves, decided before libmodbus sees a request.
//
// The simulator serves functions 1 (read coils), 2 (read discrete inputs), 3 (read holding
// registers), 4 (read input registers), 5 (write single coil), 6 (write single register), 15 (write
// multiple coils) and 16 (write multiple registers). Every other function is answered with
// exception 01 (illegal function) by the simulator itself: libmodbus also knows a few more (17, 22,
// 23), which would change tables behind the write log's back, and it reads a request's fields
// without checking them against the length received.
//
// A served function goes to libmodbus only when the request is exactly as long as its fields say
// (8 bytes for 1 to 6; 9 + byte count for 15 and 16, with a quantity of 1..1968 coils and a byte
// count of (quantity + 7) / 8, or 1..123 registers and a byte count of 2 x quantity), so that libmodbus
// never reads past the request. Anything else is answered with exception 03 (illegal data value).
// Quantities and addresses of the reads, and the coil value of function 5, are left to libmodbus,
// which answers 02 or 03 for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plcsim {

constexpr uint8_t kIllegalFunction = 1;
constexpr uint8_t kIllegalDataAddress = 2;
constexpr uint8_t kIllegalDataValue = 3;
constexpr uint8_t kServerBusy = 6;

// The exception code the simulator answers `request` (RTU frame, station first, CRC included) with
// by itself, or 0 when libmodbus may serve it.
uint8_t refusal(const uint8_t* request, std::size_t length);

// True for the write functions the simulator serves (5, 6, 15, 16).
bool isServedWrite(uint8_t function);

// The exception answer: station, function | 0x80, code, CRC.
std::vector<uint8_t> exceptionAnswer(uint8_t station, uint8_t function, uint8_t code);

}  // namespace plcsim
