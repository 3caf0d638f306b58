// SPDX-License-Identifier: MIT
// Live values (--live): a handful of inputs of every station follow the clock, as a plant's
// measurements and counters do, so that a poller sees them move. Everything else keeps its initial
// value (address_map.h). Each value is a pure function of t, the milliseconds since the simulator
// got ready, and is the same on every station:
//
//   input register 30111 (area 3 word 10, byte "20")  level: triangle 0..1000 with a period of
//       20 s, rising 1 per 10 ms for 10 s, then falling back:  p = t mod 20000,
//       p < 10000 ? p / 10 : (20000 - p) / 10  (integer division)
//   input register 30112 (area 3 word 11, byte "22")  temperature: round(250 + 50 sin(2 pi p / 30000)),
//       p = t mod 30000, so 200..300 with a period of 30 s
//   input register 30113 (area 3 word 12, byte "24")  pressure: round(1000 + 200 sin(2 pi p / 12000)),
//       p = t mod 12000, so 800..1200 with a period of 12 s
//   input registers 30151, 30152 (area 3 words 50, 51, byte "100")  counter: the whole seconds
//       n = t div 1000 as a 32-bit number, most significant word first (30151 = n div 65536 mod
//       65536, 30152 = n mod 65536): it counts up once per second
//   discrete input 10001 (area 0 bit 0, "0.0")  1 when (t div 2000) is even, else 0: on at start,
//       toggling every 2 s
//   discrete input 10002 (area 0 bit 1, "0.1")  1 when (t div 3000) is even, else 0: on at start,
//       toggling every 3 s
//
// (round: to the nearest integer, halves away from zero.) An animated input register stops moving
// once the holding register mirrored onto it (40111, 40112, 40113, 40151, 40152) has been written:
// from then on it reads back what was written. The discrete inputs above are area-0 inputs, which
// no write reaches.
#pragma once

#include <cstdint>

namespace plcsim {

// The value of the animated input register at data address `address`, `ms` milliseconds after the
// start; false when the address is not animated.
bool liveInputRegister(uint16_t address, int64_t ms, uint16_t* value);
// The same for the animated discrete inputs.
bool liveDiscreteInput(uint16_t address, int64_t ms, uint8_t* value);

// The animated addresses, for iterating over them.
extern const uint16_t kLiveInputRegisters[5];
extern const uint16_t kLiveDiscreteInputs[2];

}  // namespace plcsim
