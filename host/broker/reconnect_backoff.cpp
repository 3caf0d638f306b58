// SPDX-License-Identifier: MIT
#include "broker/reconnect_backoff.h"

#include <algorithm>

namespace host {

int ReconnectBackoff::nextWaitMs() {
    const int wait = waitMs_;
    waitMs_ = std::min(waitMs_ * 2, kLongestMs);
    return wait;
}

}  // namespace host
