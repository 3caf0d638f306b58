// SPDX-License-Identifier: MIT
// The simulated PLC's memory: one set of Modbus tables per station, the initial values, and the
// map between the driver's areas and the Modbus data addresses.
//
// Tables. Every station owns a libmodbus mapping with all four tables covering the whole 16-bit data
// address range (0..65535), so that every address a master can put into a frame is served; a read
// that runs past 65535 gets libmodbus's "illegal data address" exception.
//
// The driver's map (the raw 16-bit data addresses in the frames, wrapping at 16 bits):
//   area 0 bit b   read: discrete inputs from 10001 + b (function 2)
//   area 1 bit b   read: coils from 1 + b (function 1)      write: coil 1 + b (function 5)
//   area 2 bit b   read: discrete inputs from 10321 + b      write: coil 321 + b (function 5)
//   area 3 word w  read: input registers from 30101 + w (4)  write: holding 40101 + w (6, 16)
//
// Initial values, for station s and offset o of a data address A inside its block:
//   input register  A: o = (A - 30101) mod 65536, value (s * 1000 + o) mod 65536
//   holding register : 0
//   coil             : 0
//   discrete input  A: 1 if (o * 7 + s) mod 3 == 0, else 0, where o = A - 10001 for the area-0
//                      block 10001..10320, and o = (A - 10321) mod 65536 for every other address
//                      (the area-2 block from 10321 up, wrapping round to 0..10000)
//
// Mirrors (so that the driver reads back what it wrote):
//   a holding register H written also sets input register (H - 10000) mod 65536, the input register
//   at the same offset (40101 + o -> 30101 + o);
//   a coil C written also sets discrete input (C + 10000) mod 65536, except for coils 1..320 (area 1
//   bits 0..319) whose mirror would land in the area-0 block: coil 321 + b -> discrete 10321 + b, the
//   area-2 bit b. Area-0 inputs 10001..10320 never change.
//
// Live values (--live, off by default): a few inputs follow the clock instead (live_values.h); an
// animated input register the host has written through its holding register keeps the written value.
#pragma once

#include <QJsonObject>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <modbus/modbus.h>

namespace plcsim {

constexpr int kTableSize = 65536;

constexpr uint16_t kDiscreteArea0Base = 10001;
constexpr uint16_t kDiscreteArea2Base = 10321;
constexpr uint16_t kCoilArea1Base = 1;
constexpr uint16_t kCoilArea2Base = 321;
constexpr uint16_t kInputRegisterBase = 30101;
constexpr uint16_t kHoldingRegisterBase = 40101;

// Initial value of the input register at data address `address` of station `station`.
uint16_t initialInputRegister(int station, uint16_t address);
// Initial value (0 or 1) of the discrete input at data address `address` of station `station`.
uint8_t initialDiscreteInput(int station, uint16_t address);

// Where a driver area's element lives in the Modbus address space (low 16 bits, as in the frames).
// `area` 0..3; for bit areas `element` is the bit address, for area 3 the word address.
// Returns false for areas outside 0..3 and for writes to area 0.
bool readAddress(int area, int64_t element, uint16_t* address, int* function);
bool writeAddress(int area, int64_t element, uint16_t* address);

class AddressMap {
public:
    explicit AddressMap(const std::vector<int>& stations);
    ~AddressMap();
    AddressMap(const AddressMap&) = delete;
    AddressMap& operator=(const AddressMap&) = delete;

    bool serves(int station) const { return maps_.count(station) != 0; }
    const std::vector<int>& stations() const { return stations_; }
    // The station's tables, or null when the station is not served.
    modbus_mapping_t* mapping(int station) const;

    // After libmodbus has executed an accepted write request `req` (RTU frame, station first) on the
    // station's tables, copy the written values into the mirrored tables described above.
    void mirrorWrite(int station, const uint8_t* req, int length);

    // Turns the live values on, counting their time from `start`.
    void enableLive(std::chrono::steady_clock::time_point start);
    bool live() const { return live_; }
    // With live values: sets every station's animated inputs that have not been written to their
    // values at `now`. Without: does nothing.
    void animate(std::chrono::steady_clock::time_point now);

    // Every value that differs from its initial value, per station and table, keyed by data address.
    // With live values, animated inputs are left out unless they have been written.
    QJsonObject dump() const;

private:
    bool animated(int station, uint16_t inputRegister) const;
    void noteWritten(int station, uint16_t inputRegister);

    std::vector<int> stations_;
    std::map<int, modbus_mapping_t*> maps_;
    bool live_ = false;
    std::chrono::steady_clock::time_point liveStart_;
    std::set<std::pair<int, uint16_t>>
        written_;  // (station, input register) written via its mirror
};

}  // namespace plcsim
