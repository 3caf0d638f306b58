// SPDX-License-Identifier: MIT
// Record frames: the driver's second request form, which is not Modbus.
//
//   offset  width  field (multi-byte fields most significant byte first)
//   0       1      total length L of the frame, sum byte included
//   1       1      hostType          2  1  direction (0 read, 1 write)
//   3       1      linkId            4  1  station
//   5       2      area              7  4  address (the driver's own: bit or word address)
//   11      2      count (bytes for bit-area reads, words for area 3, 1 for a coil write)
//   13      4      param1            17 4  param2
//   21      v      write only: the value bytes (a coil: 1 = on; words: low byte first)
//   21 + v  1      low 8 bits of the sum of all bytes before it
//
// The simulator does not answer a record frame by itself: it translates it into the Modbus request
// that asks the same of the same tables (the driver's area map, see address_map.h) and lets that
// request go the ordinary way (libmodbus, faults, write log). The answer is therefore in the RTU
// reply form the driver expects: station, function, byte count, data, CRC for a read; the 8-byte
// write reply for a write. A record that has no Modbus equivalent (a write to area 0, an area outside
// 0..3, a direction other than 0 and 1, a write without value bytes) becomes a request that is
// answered with the exception "illegal data address".
#pragma once

#include <cstdint>
#include <vector>

namespace plcsim {

constexpr int kRecordHeaderLength = 21;

struct RecordFrame {
    int hostType = 0;
    int direction = 0;
    int linkId = 0;
    int station = 0;
    int area = 0;
    int32_t address = 0;
    int count = 0;
    int32_t param1 = 0;
    int32_t param2 = 0;
    std::vector<uint8_t> value;
};

// True when `bytes` is exactly one record frame: at least 22 bytes, a length byte equal to the
// number of bytes, and a correct sum byte.
bool isRecordFrame(const std::vector<uint8_t>& bytes);

// The fields of a frame for which isRecordFrame holds.
RecordFrame parseRecordFrame(const std::vector<uint8_t>& bytes);

// The equivalent Modbus RTU request, CRC included. When the record has no equivalent, the result is
// a 2-byte stub (station, function) and `unsupported` is set: answer it with an exception.
std::vector<uint8_t> toModbusRequest(const RecordFrame& record, bool* unsupported);

}  // namespace plcsim
