// SPDX-License-Identifier: MIT
// Address texts and the addresses they convert to, shared by the in-process conversion test and
// the host-side test of the exported conversion, so both check exactly the same rows.
#pragma once

#include <cstdint>

struct AddressCase {
    int32_t area;
    const char* text;
    int32_t expected;
};

inline constexpr AddressCase kAddressCases[] = {
    // Bit areas 0..2: "byte.bit", bit address = byte * 8 + bit.
    {0, "10.3", 83},
    {2, "0.0", 0},
    {1, "10", -1},  // no point: unusable
    {1, "", -1},
    {0, ".5", 5},  // an empty part counts as 0
    {0, "5.", 40},
    {0, ".", 0},
    {0, "1.2.3", 10},  // parts after the second are ignored
    {0, "1.9", 17},    // the bit part is not limited to 0..7
    {0, "2.-1", 15},
    {0, "a.b", 0},         // unconvertible parts count as 0
    {1, "8192.7", 65543},  // last bit of a bit area
    {1, "8193.0", 65544},
    {2, "-1.0", -8},  // negative results pass through
    {0, "268435455.7", 2147483647},
    {0, "268435456.0", INT32_MIN},  // byte * 8 wraps in 32 bits
    {0, "99999999999.1", 1},        // out-of-range byte number counts as 0
    // Every other area number takes the word form: byte number / 2, truncated toward zero.
    {3, "100", 50},
    {3, "101", 50},
    {3, "0", 0},
    {3, "131071", 65535},  // last word
    {3, "abc", 0},
    {3, "", 0},
    {3, "-3", -1},
    {3, "-4", -2},
    {3, "10.3", 0},  // the word form takes no point
    {3, "2147483647", 1073741823},
    {3, "2147483648", 0},  // out of 32-bit range counts as 0
    {7, "100", 50},
    {-1, "100", 50},  // the area is compared unsigned
    {INT32_MIN, "7.1", 0},
};
