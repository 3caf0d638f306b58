// SPDX-License-Identifier: MIT
#include "broker/reconnect_backoff.h"

#include <gtest/gtest.h>

#include <vector>

using host::ReconnectBackoff;

TEST(ReconnectBackoff, DoublesFromOneSecondToThirtyAndStartsAgainAfterAConnection) {
    ReconnectBackoff b;
    const std::vector<int> waits = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first failures" : "after a connection");
        std::vector<int> got;
        for (size_t i = 0; i < waits.size(); ++i) got.push_back(b.nextWaitMs());
        EXPECT_EQ(got, waits);
        // Both rounds expect the same list, so this must bring the next wait back from 30000 to
        // 1000. The second 30000 shows that the wait stays at its limit.
        b.reset();
    }
}
