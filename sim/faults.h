// SPDX-License-Identifier: MIT
// Deterministic fault injection. Every request the simulator would answer (a valid frame for a
// served station, broadcasts excluded) gets the next number k = 1, 2, 3, ... of the process. Then:
//   --drop-every N       k divisible by N: the request is ignored (not executed, no answer)
//   --exception-every N  else, k divisible by N: answered with exception 06 (server busy), not executed
//   --corrupt-every N    else, k divisible by N: executed, but one byte of the answer is inverted
//                        (the last byte before the CRC), so the answer's CRC fails
//   --copy-every N       k divisible by N: a copy of the answer sent before goes out in one piece
//                        with the answer, in front of it (a repeated reply the line delivered
//                        late); a dropped request gets neither. With --copy-gap-ms D the copy
//                        goes out alone and the answer D ms after it
//   --repeat-every N     k divisible by N: the answer goes out again, whole, --repeat-ms D after
//                        it went out (a line that delivers a reply twice: a radio modem, a
//                        repeater); the PLC meanwhile serves the next request as usual
//   --delay-ms D         every answer is sent D ms after the request arrived
//   --exception-at LIST  a request whose first data address is in LIST (as the frame carries it,
//                        30101 + word for an input register read) is answered with exception 06
//                        and not executed, whatever its number
//   --silent-at LIST     such a request is ignored (not executed, no answer)
// N = 0 (the default) turns the fault off.
#pragma once

#include <cstdint>
#include <vector>

namespace plcsim {

struct FaultSettings {
    int dropEvery = 0;
    int corruptEvery = 0;
    int exceptionEvery = 0;
    int copyEvery = 0;
    int copyGapMs = 0;  // 0: the copy and the answer in one piece
    int repeatEvery = 0;
    int repeatMs = 0;
    int delayMs = 0;
    std::vector<int> exceptionAt;  // data addresses
    std::vector<int> silentAt;
};

enum class FaultAction { Answer, Drop, Exception };

struct FaultDecision {
    FaultAction action = FaultAction::Answer;
    bool corrupt = false;
    bool copyFirst = false;  // send a copy of the previous answer in front of this one
    bool repeat = false;     // send the answer again, repeatMs after it went out
    uint64_t requestNumber = 0;
};

class Faults {
public:
    explicit Faults(const FaultSettings& settings) : settings_(settings) {}
    // Counts one request, whose first data address is `address` (-1: none), and says what to do
    // with it.
    FaultDecision next(int address = -1);
    int delayMs() const { return settings_.delayMs; }

private:
    FaultSettings settings_;
    uint64_t requests_ = 0;
};

// Inverts the last byte before the CRC (or the only byte there is), so that the CRC no longer fits.
void corruptAnswer(std::vector<uint8_t>& answer);

}  // namespace plcsim
