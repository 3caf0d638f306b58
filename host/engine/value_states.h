// SPDX-License-Identifier: MIT
// Where each value the host shows comes from, so that nothing unknown passes for the PLC's.
//
// The driver's image starts at 0 and takes a write's value as soon as the write is built (even
// when the PLC never gets it), so its content alone cannot tell a value read from the PLC from
// one that was never read or only written. The host follows every element of every variable:
//   Unknown      never read;
//   Read         from a good read reply;
//   Written      a write the PLC acknowledged (a broadcast: sent; writeMode other than 2: the
//                image only), not read back since;
//   Unconfirmed  a write was queued and not acknowledged (still waiting, dropped or failed), not
//                read back since: the image shows the written value, not the PLC's.
// Ranges are in the driver's units (bits in areas 0-2, words in area 3) and touch every variable
// they overlap, so two labels at one address see the same history.
#pragma once

#include "engine/project_file.h"

#include <QSet>
#include <QVector>

namespace host {

enum class ValueSource { Unknown, Read, Written, Unconfirmed };

class ValueStates {
public:
    explicit ValueStates(const Project& project);

    // A good reply to a read block: `address` and `count` as the driver's block holds them (a
    // bit area's block starts at a multiple of 8 and counts bytes).
    void blockRead(int area, int station, int address, int count);
    // `count` elements from `first` were written (`source` Written or Unconfirmed).
    void written(int area, int station, int first, int count, ValueSource source);
    void stationAnswered(int station) { answered_.insert(station); }

    ValueSource source(int variable, int element) const { return sources_[variable][element]; }
    bool answered(int station) const { return answered_.contains(station); }

private:
    void mark(int area, int station, qint64 first, qint64 count, ValueSource source);

    const Project& project_;
    QVector<QVector<ValueSource>> sources_;
    QSet<int> answered_;
};

}  // namespace host
