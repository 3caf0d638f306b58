// SPDX-License-Identifier: MIT
#include "faults.h"

namespace plcsim {

namespace {

bool hits(uint64_t k, int every) { return every > 0 && k % uint64_t(every) == 0; }

}  // namespace

FaultDecision Faults::next() {
    FaultDecision d;
    d.requestNumber = ++requests_;
    if (hits(d.requestNumber, settings_.dropEvery))
        d.action = FaultAction::Drop;
    else if (hits(d.requestNumber, settings_.exceptionEvery))
        d.action = FaultAction::Exception;
    else
        d.corrupt = hits(d.requestNumber, settings_.corruptEvery);
    d.copyFirst = d.action != FaultAction::Drop && hits(d.requestNumber, settings_.copyEvery);
    d.repeat = d.action != FaultAction::Drop && hits(d.requestNumber, settings_.repeatEvery);
    return d;
}

void corruptAnswer(std::vector<uint8_t>& answer) {
    if (answer.empty()) return;
    const std::size_t at = answer.size() >= 3 ? answer.size() - 3 : 0;
    answer[at] ^= 0xFF;
}

}  // namespace plcsim
