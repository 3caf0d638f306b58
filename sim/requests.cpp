// SPDX-License-Identifier: MIT
#include "requests.h"

#include "framing.h"

namespace plcsim {

namespace {

unsigned word(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

}  // namespace

bool isServedWrite(uint8_t function) {
    return function == 5 || function == 6 || function == 15 || function == 16;
}

uint8_t refusal(const uint8_t* req, std::size_t length) {
    if (length < 2) return kIllegalDataValue;
    switch (req[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: return length == 8 ? 0 : kIllegalDataValue;
    case 15:
    case 16: {
        // The order matters: byte 6, the byte count, may be read only once the length is known to
        // reach it. The 9 covers station, function, address, quantity, byte count and CRC.
        if (length < 9 || length != 9u + req[6]) return kIllegalDataValue;
        const unsigned quantity = word(req + 4);
        const bool coils = req[1] == 15;
        const unsigned most = coils ? 1968 : 123;
        // Coils are packed eight to a byte, rounded up: 10 coils need 2 bytes, while 10 registers
        // need 20.
        const unsigned bytes = coils ? (quantity + 7) / 8 : 2 * quantity;
        return quantity >= 1 && quantity <= most && req[6] == bytes ? 0 : kIllegalDataValue;
    }
    default: return kIllegalFunction;
    }
}

std::vector<uint8_t> exceptionAnswer(uint8_t station, uint8_t function, uint8_t code) {
    // The top bit marks an exception: function 3 comes back as 0x83.
    std::vector<uint8_t> answer{station, uint8_t(function | 0x80), code};
    appendCrc(answer);
    return answer;
}

}  // namespace plcsim
