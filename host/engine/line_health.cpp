// SPDX-License-Identifier: MIT
#include "engine/line_health.h"

#include <algorithm>

namespace host {

const char* stationStateName(StationState s) {
    switch (s) {
    case StationState::Up: return "up";
    case StationState::Down: return "down";
    case StationState::Unknown: break;
    }
    return "unknown";
}

const char* lineStateName(LineState s) {
    switch (s) {
    case LineState::Up: return "up";
    case LineState::Degraded: return "degraded";
    case LineState::Down: return "down";
    case LineState::Unknown: break;
    }
    return "unknown";
}

LineState lineStateOf(const QVector<StationStatus>& stations) {
    int up = 0, down = 0;
    for (const StationStatus& s : stations) {
        if (s.state == StationState::Up) ++up;
        if (s.state == StationState::Down) ++down;
    }
    if (down == 0) return up > 0 ? LineState::Up : LineState::Unknown;
    return up > 0 ? LineState::Degraded : LineState::Down;
}

LineHealth::LineHealth(const Project& project) {
    QVector<int> numbers;
    for (const ProjectVariable& v : project.variables) {
        const int s = project.effectiveStation(v);
        if (s != 0 && !numbers.contains(s)) numbers.append(s);
    }
    std::sort(numbers.begin(), numbers.end());
    for (int s : numbers) stations_.append(StationStatus{s, StationState::Unknown});
    requests_.fill(0, stations_.size());
    good_.fill(0, stations_.size());
}

int LineHealth::indexOf(int station) const {
    for (int i = 0; i < stations_.size(); ++i)
        if (stations_[i].station == station) return i;
    return -1;
}

void LineHealth::requestEnded(int station, bool good) {
    const int i = indexOf(station);
    if (i < 0) return;
    ++requests_[i];
    if (good) ++good_[i];
}

void LineHealth::passEnded() {
    for (int i = 0; i < stations_.size(); ++i) {
        if (requests_[i] > 0)
            stations_[i].state = good_[i] > 0 ? StationState::Up : StationState::Down;
        requests_[i] = 0;
        good_[i] = 0;
    }
    line_ = lineStateOf(stations_);
}

void LineHealth::lineDown() {
    for (int i = 0; i < stations_.size(); ++i) {
        stations_[i].state = StationState::Down;
        requests_[i] = 0;
        good_[i] = 0;
    }
    line_ = LineState::Down;
}

}  // namespace host
