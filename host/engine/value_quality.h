// SPDX-License-Identifier: MIT
// How trustworthy each variable's value is: unknown before its first read, good after a good
// read, stale after a read of one of its blocks was given up (or while the line is down), until
// that block (or, after the line was down, any block of it) is read well again; uncertain after a
// good read whose reply may have been a copy of an earlier reply (the line showed a frame of its
// shape behind it, line/rtu_line.h), until that block is read well again. What the image holds of
// each element (ValueStates) has the last word: see shownQuality.
#pragma once

#include "engine/project_file.h"
#include "engine/value_states.h"

#include <QVector>

namespace host {

// Bad: read well, but what the PLC holds is no value (a NaN or an infinity in a float variable);
// the row says why. Uncertain: the reply it was read from may have been a copy of another.
enum class Quality { Unknown, Good, Stale, Unconfirmed, Bad, Uncertain };
// "unknown", "good", "stale", "unconfirmed", "bad", "uncertain"
const char* qualityName(Quality q);
// Why a variable of this quality is not good where that needs saying (uncertain), else empty.
const char* qualityReasonText(Quality q);

// The quality a variable is shown and published with: that of its reads, unless the image holds
// an element that is not the PLC's: unknown while one was never read, unconfirmed while one was
// written and neither confirmed nor read back since.
Quality shownQuality(Quality reads, const QVector<ValueSource>& sources);

class ValueQuality {
public:
    explicit ValueQuality(const Project& project);

    // A read block of the driver's list was answered (`good`) or given up: `area`, `station`,
    // `address` and `count` as in the driver's record (bit areas: bit address, count in bytes;
    // area 3: word address, count in words).
    void afterRead(int area, int station, int address, int count, bool good);
    // An exchange ended on the line, before its reply goes to the driver: `lastReplySuspect` says
    // that the reply of the exchange before may have been a copy of an earlier reply. If that
    // exchange was a good read (its afterRead came last), the values of its block are uncertain
    // until the block is read well again. Writes are not concerned: nothing is sent again.
    void exchangeEnded(bool lastReplySuspect);
    // A read of that block was dropped before it ended (not a failure of its own): a variable
    // in it that was good is stale until the block is read well again; one never read stays
    // unknown.
    void readDropped(int area, int station, int address, int count);
    // The line went down: every value that was read is stale now.
    void lineDown();
    Quality quality(int variable) const { return quality_[variable]; }

private:
    void mark(int area, int station, int address, int count, Quality q);
    bool overlaps(int variable, int area, int station, int address, int count) const;

    const Project& project_;
    QVector<Quality> quality_;
    QVector<QVector<int>> failing_;  // per variable: start addresses of blocks given up
    QVector<QVector<int>> suspect_;  // and of blocks whose last reply may have been a copy
    struct Block {
        int area = -1, station = 0, address = 0, count = 0;
    };
    Block lastRead_;  // the block of the last exchange, when it was a good read
};

}  // namespace host
