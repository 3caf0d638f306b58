// How trustworthy each variable's value is: unknown before its first read, good after a good
// read, stale after a read of one of its blocks was given up (or while the line is down), until
// that block (or, after the line was down, any block of it) is read well again.
#pragma once

#include "project_file.h"

#include <QVector>

namespace host {

enum class Quality { Unknown, Good, Stale };
const char* qualityName(Quality q);  // "unknown", "good", "stale"

class ValueQuality {
public:
    explicit ValueQuality(const Project& project);

    // A read block of the driver's list was answered (`good`) or given up: `area`, `station`,
    // `address` and `count` as in the driver's record (bit areas: bit address, count in bytes;
    // area 3: word address, count in words).
    void afterRead(int area, int station, int address, int count, bool good);
    // The line went down: every value that was read is stale now.
    void lineDown();
    Quality quality(int variable) const { return quality_[variable]; }

private:
    const Project& project_;
    QVector<Quality> quality_;
    QVector<QVector<int>> failing_;  // per variable: start addresses of blocks given up
};

}  // namespace host
