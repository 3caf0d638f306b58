// SPDX-License-Identifier: MIT
// The Modbus RTU request vectors shared by the frame tests and the libmodbus cross-check: the
// variable a request is built from, the exact frame, and the reply the request expects.
#pragma once

#include <ostream>

#include <cstdint>

namespace nt_test {

struct RtuFrameCase {
    const char* name;
    bool write;
    int32_t area, address, station, count;
    const char* value;  // hex
    const char* frame;  // hex, CRC included
    int32_t replyLength, payloadOffset, payloadLength;
};

inline const RtuFrameCase kRtuFrameCases[] = {
    // Writes: single coil (areas 1 and 2), single register, multiple registers.
    {"coil_on", true, 1, 0, 1, 1, "01", "01 05 00 01 FF 00 DD FA", 8, 0, 0},
    {"coil_broadcast", true, 1, 0, 0, 1, "01", "00 05 00 01 FF 00 DC 2B", 0, 0, 0},
    {"coil_area2_off", true, 2, 16, 1, 1, "00", "01 05 01 51 00 00 9D E7", 8, 0, 0},
    {"coil_value_2_is_off", true, 1, 0, 1, 1, "02", "01 05 00 01 00 00 9C 0A", 8, 0, 0},
    {"coil_value_ff_is_off", true, 1, 0, 1, 1, "FF", "01 05 00 01 00 00 9C 0A", 8, 0, 0},
    {"coil_empty_value_is_off", true, 1, 0, 1, 1, "", "01 05 00 01 00 00 9C 0A", 8, 0, 0},
    {"coil_area2_address_and_station_wrap", true, 2, 65300, 300, 1, "01", "2C 05 00 55 FF 00 9A 57",
     8, 0, 0},
    {"register_single", true, 3, 0, 1, 1, "34 12", "01 06 9C A5 12 34 BA CE", 8, 0, 0},
    {"register_single_address_wraps", true, 3, 30000, 1, 1, "EF BE", "01 06 11 D5 BE EF AD 22", 8,
     0, 0},
    {"register_single_broadcast", true, 3, 0, 0, 1, "34 12", "00 06 9C A5 12 34 BB 1F", 0, 0, 0},
    {"registers_multiple", true, 3, 10, 1, 2, "34 12 78 56",
     "01 10 9C AF 00 02 04 12 34 56 78 3B A5", 8, 0, 0},
    {"registers_zero_count_is_multiple", true, 3, 0, 1, 0, "", "01 10 9C A5 00 00 00 FB 80", 8, 0,
     0},
    // Reads: coils, discrete inputs of areas 0 and 2, input registers.
    {"read_area0", false, 0, 8, 1, 2, "", "01 02 27 19 00 10 A2 B5", 7, 3, 2},
    {"read_area0_address_wraps", false, 0, 65528, 1, 1, "", "01 02 27 09 00 08 A3 7A", 6, 3, 1},
    {"read_area1", false, 1, 16, 2, 3, "", "02 01 00 11 00 18 6C 36", 8, 3, 3},
    {"read_area1_negative_address", false, 1, -8, 1, 1, "", "01 01 FF F9 00 08 DD E9", 6, 3, 1},
    {"read_area1_bit_quantity_wraps", false, 1, 0, 1, 8200, "", "01 01 00 01 00 40 6C 3A", 8205, 3,
     8200},
    {"read_area1_broadcast", false, 1, 0, 0, 1, "", "00 01 00 01 00 08 6D DD", 0, 0, 0},
    {"read_area2", false, 2, 0, 1, 1, "", "01 02 28 51 00 08 21 BD", 6, 3, 1},
    {"read_area3", false, 3, 0, 1, 10, "", "01 04 75 95 00 0A 7A 2D", 25, 3, 20},
    {"read_area3_station_wraps", false, 3, 0, 257, 10, "", "01 04 75 95 00 0A 7A 2D", 25, 3, 20},
    {"read_area3_address_wraps", false, 3, 40000, 1, 2, "", "01 04 11 D5 00 02 65 0F", 9, 3, 4},
};

inline void PrintTo(const RtuFrameCase& c, std::ostream* os) { *os << c.name; }

}  // namespace nt_test
