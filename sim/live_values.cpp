// SPDX-License-Identifier: MIT
#include "live_values.h"

#include <cmath>

namespace plcsim {

// Computes every animated value from the address and the elapsed milliseconds alone, so calls may
// come in any order and repeat with the same result. The tables must list the same addresses as
// the case labels below; for any other address the functions return false and leave *value
// untouched.
const uint16_t kLiveInputRegisters[5] = {30111, 30112, 30113, 30151, 30152};
const uint16_t kLiveDiscreteInputs[2] = {10001, 10002};

namespace {

uint16_t sine(int64_t ms, int64_t periodMs, double middle, double amplitude) {
    const double kTwoPi = 6.283185307179586;
    const double phase = double(ms % periodMs) / double(periodMs);
    return uint16_t(std::lround(middle + amplitude * std::sin(kTwoPi * phase)));
}

}  // namespace

bool liveInputRegister(uint16_t address, int64_t ms, uint16_t* value) {
    // A negative time counts as the start; otherwise % would give a negative remainder, which
    // wraps in uint16_t.
    if (ms < 0) ms = 0;
    switch (address) {
    case 30111: {
        const int64_t p = ms % 20000;
        *value = uint16_t(p < 10000 ? p / 10 : (20000 - p) / 10);
        return true;
    }
    case 30112: *value = sine(ms, 30000, 250.0, 50.0); return true;
    case 30113: *value = sine(ms, 12000, 1000.0, 200.0); return true;
    // At 65537000 ms, 65537 seconds give 1 here and 1 in 30152.
    case 30151: *value = uint16_t((ms / 1000) >> 16); return true;
    case 30152: *value = uint16_t(ms / 1000); return true;
    default: return false;
    }
}

bool liveDiscreteInput(uint16_t address, int64_t ms, uint8_t* value) {
    if (ms < 0) ms = 0;
    switch (address) {
    case 10001: *value = (ms / 2000) % 2 == 0 ? 1 : 0; return true;
    case 10002: *value = (ms / 3000) % 2 == 0 ? 1 : 0; return true;
    default: return false;
    }
}

}  // namespace plcsim
