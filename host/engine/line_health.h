// SPDX-License-Identifier: MIT
// Which stations of the line answer, and what that makes of the line.
//
// A station is "up" after a pass in which at least one of its requests got a good reply, and
// "down" after a pass in which it was sent requests and none of them got one (no reply, a bad
// one, an exception, a retry that failed again all count as no answer). A pass that sent the
// station nothing leaves its state as it was; before its first such pass it is not known. While
// the port is lost every station is down.
//
// The line is "up" while every station is up, "degraded" while some station is down and another
// up, "down" while every known station is down (or the port is lost); it is not known before the
// first pass. Broadcast writes (station 0) are answered by nobody and count for no station.
#pragma once

#include "engine/project_file.h"

#include <QVector>

namespace host {

enum class StationState { Unknown, Up, Down };
enum class LineState { Unknown, Up, Degraded, Down };
const char* stationStateName(StationState s);  // "unknown", "up", "down"
const char* lineStateName(LineState s);        // "unknown", "up", "degraded", "down"

struct StationStatus {
    int station = 0;
    StationState state = StationState::Unknown;
    bool operator==(const StationStatus& o) const {
        return station == o.station && state == o.state;
    }
};

// The line state of a list of stations' states.
LineState lineStateOf(const QVector<StationStatus>& stations);

class LineHealth {
public:
    // Every station the project polls or writes to (its effective station), in ascending order.
    explicit LineHealth(const Project& project);

    // A request to `station` ended: with a good reply or not (a retry counts as not).
    void requestEnded(int station, bool good);
    // The pass ended: each station that was sent something takes its state from it.
    void passEnded();
    // The port is lost: every station is down until a pass says otherwise.
    void lineDown();

    const QVector<StationStatus>& stations() const { return stations_; }
    LineState line() const { return line_; }

private:
    int indexOf(int station) const;

    QVector<StationStatus> stations_;
    QVector<int> requests_;  // this pass, per station
    QVector<int> good_;
    LineState line_ = LineState::Unknown;
};

}  // namespace host
