// SPDX-License-Identifier: MIT
#include "engine/pass_end.h"

#include "engine/driver_rules.h"

namespace host {

// Read blocks made by the driver carry hostId -1; writes made for the host carry its own id.
BlockKey blockKeyOf(const PlcVar& v) {
    BlockKey k;
    if (v.direction != kDirectionRead || v.hostId != -1) return k;
    k.area = v.area;
    k.station = v.station;
    k.address = v.address;
    k.count = v.count;
    k.label = v.label;
    return k;
}

bool PassEnd::afterReply(int result, const BlockKey& block, bool cycleFinished) {
    if (paced_) {
        if (isRetryResult(result)) return false;  // sent again; nothing finished
        if (block.isBlock()) {
            if (blocks_ >= 0) {
                ++served_;
            } else if (seen_.contains(block)) {
                // The first block again: the read list has as many blocks as were seen.
                blocks_ = seen_.size();
                served_ = blocks_;
                seen_.clear();
            } else {
                seen_.append(block);
            }
        }
        return blocks_ >= 0 && served_ >= blocks_;
    }
    if (!isGoodResult(result)) failed_ = true;
    if (isRetryResult(result)) return false;  // the request is sent again; nothing finished
    if (cycleFinished) {
        reset();
        return true;
    }
    if (!block.isBlock()) return false;
    if (!first_.isBlock()) {
        first_ = block;
        return false;
    }
    if (block == first_ && failed_) {
        // Every block has been served once since the pass began, and the first one again: one
        // request more than the read list has blocks, as a good pass has.
        reset();
        return true;
    }
    return false;
}

bool PassEnd::afterIdle(bool cycleFinished) {
    if (paced_) {
        if (blocks_ < 0 && seen_.isEmpty()) blocks_ = 0;
        return false;
    }
    if (!cycleFinished) return false;
    reset();
    return true;
}

}  // namespace host
