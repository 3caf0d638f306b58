// SPDX-License-Identifier: MIT
// How long the broker client waits before its next connection attempt: 1 s after the first
// failure, twice as long after each further one, at most 30 s, and 1 s again once a connection
// was made.
#pragma once

namespace host {

class ReconnectBackoff {
public:
    static constexpr int kFirstMs = 1000;
    static constexpr int kLongestMs = 30000;

    // The wait before the next attempt; the one after that is twice as long (up to kLongestMs).
    int nextWaitMs();
    // A connection was made: the next failure waits kFirstMs again.
    void reset() { waitMs_ = kFirstMs; }

private:
    int waitMs_ = kFirstMs;
};

}  // namespace host
