// SPDX-License-Identifier: MIT
// Where a polling pass ends, back to back and paced by --interval, judged from the driver's
// record of each finished request.
#pragma once

#include "norvad_tessal.h"

#include <QString>
#include <QVector>

namespace host {

// One block of the driver's read list, as the record DataCom returns names it.
struct BlockKey {
    int area = -1;  // -1: no read block (a write, a one-shot read, a retry)
    int station = 0;
    int address = 0;
    int count = 0;
    QString label;
    bool isBlock() const { return area >= 0; }
    bool operator==(const BlockKey& o) const {
        return area == o.area && station == o.station && address == o.address && count == o.count &&
               label == o.label;
    }
};
// The key of a finished request's read block; no block for writes and one-shot reads.
BlockKey blockKeyOf(const PlcVar& served);

// Where a pass ends.
//
// Back to back: the driver raises cycleFinished after one good reply more than its read list has
// blocks; every failed reply, even one whose request is then sent again and answered, resets that
// count, so while the PLC does not answer the flag never comes, and while it fails now and then it
// may not come either. A pass that had a failed reply therefore also ends when the first read
// block of the pass has come round again (so it too spans one request more than the read list has
// blocks): a dead or a flaky line still makes passes, and a bounded run ends.
//
// Paced (--interval): once every block of the read list was served once. The number of blocks is
// learnt in the first pass, as the count of blocks until the first one comes round again (so the
// first pass sends one request more).
class PassEnd {
public:
    explicit PassEnd(bool paced = false) : paced_(paced) {}

    // A pass begins.
    void begin() { served_ = 0; }
    // After a DataCom call: `result` its code, `block` the read block it finished (none for
    // writes and for retries), `cycleFinished` the driver's flag after the call. Returns true
    // when a pass ends with this request.
    bool afterReply(int result, const BlockKey& block, bool cycleFinished);
    // ComCommunication had nothing to send. Back to back: true when the pass ends. Paced: with no
    // block seen the read list has none (blocks() is 0), and the caller decides.
    bool afterIdle(bool cycleFinished);
    // Paced: the blocks of the read list; -1 until known.
    int blocks() const { return blocks_; }

private:
    void reset() {
        first_ = BlockKey();
        failed_ = false;
    }
    bool paced_;
    // Back to back.
    BlockKey first_;
    bool failed_ = false;
    // Paced.
    int blocks_ = -1;
    int served_ = 0;
    QVector<BlockKey> seen_;  // the first pass's blocks, while blocks_ is learnt
};

}  // namespace host
