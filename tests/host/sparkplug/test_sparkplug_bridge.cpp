// SPDX-License-Identifier: MIT
// The edge node's part of the bridge that needs no broker: the host's qualities in Sparkplug 3.0's
// codes.
#include "sparkplug/sparkplug_bridge.h"

#include <gtest/gtest.h>

using namespace host;
using sparkplug::QualityCode;

namespace {

// Sparkplug 3.0 has 0 bad, 192 good and 500 stale, and nothing else: every host quality is one
// of them, as docs/GATEWAY.md's table gives it.
TEST(SparkplugQuality, EveryHostQualityIsOneOfSparkplugsThreeCodes) {
    const struct {
        Quality host;
        QualityCode code;
    } table[] = {{Quality::Good, QualityCode::Good},       {Quality::Stale, QualityCode::Stale},
                 {Quality::Unconfirmed, QualityCode::Bad}, {Quality::Uncertain, QualityCode::Bad},
                 {Quality::Unknown, QualityCode::Bad},     {Quality::Bad, QualityCode::Bad}};
    for (const auto& row : table) {
        const qint32 code = qint32(sparkplugQuality(row.host));
        EXPECT_TRUE(code == 0 || code == 192 || code == 500)
            << qualityName(row.host) << ": " << code;
        EXPECT_EQ(code, qint32(row.code)) << qualityName(row.host);
    }
}

}  // namespace
