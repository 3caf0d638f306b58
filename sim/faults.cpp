// SPDX-License-Identifier: MIT
#include "faults.h"

#include <algorithm>

namespace plcsim {

namespace {

// The first test also prevents a modulo by zero; a negative setting is off as well.
bool hits(uint64_t k, int every) { return every > 0 && k % uint64_t(every) == 0; }

bool listed(const std::vector<int>& addresses, int address) {
    return address >= 0 &&
           std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

}  // namespace

FaultDecision Faults::next(int address) {
    FaultDecision d;
    // Dropped requests use up a number too. With dropEvery 2 and exceptionEvery 3, request 2 is
    // dropped, 3 gets the exception, and 6 is dropped because the drop test comes first.
    d.requestNumber = ++requests_;
    if (hits(d.requestNumber, settings_.dropEvery) || listed(settings_.silentAt, address))
        d.action = FaultAction::Drop;
    else if (hits(d.requestNumber, settings_.exceptionEvery) ||
             listed(settings_.exceptionAt, address))
        d.action = FaultAction::Exception;
    else
        d.corrupt = hits(d.requestNumber, settings_.corruptEvery);
    d.copyFirst = d.action != FaultAction::Drop && hits(d.requestNumber, settings_.copyEvery);
    d.repeat = d.action != FaultAction::Drop && hits(d.requestNumber, settings_.repeatEvery);
    return d;
}

void corruptAnswer(std::vector<uint8_t>& answer) {
    if (answer.empty()) return;
    // An 8-byte answer has its CRC at indexes 6 and 7, so byte 5 is inverted.
    const std::size_t at = answer.size() >= 3 ? answer.size() - 3 : 0;
    answer[at] ^= 0xFF;
}

}  // namespace plcsim
