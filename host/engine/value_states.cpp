// SPDX-License-Identifier: MIT
#include "engine/value_states.h"

#include <algorithm>

namespace host {

ValueStates::ValueStates(const Project& project) : project_(project) {
    sources_.reserve(project.variables.size());
    for (const ProjectVariable& v : project.variables)
        sources_.append(QVector<ValueSource>(std::max(v.count, 0), ValueSource::Unknown));
}

void ValueStates::mark(int area, int station, qint64 first, qint64 count, ValueSource source) {
    const qint64 end = first + count;
    for (int i = 0; i < project_.variables.size(); ++i) {
        const ProjectVariable& v = project_.variables[i];
        if (v.area != area || project_.effectiveStation(v) != station) continue;
        const qint64 from = std::max<qint64>(first, v.bitOrWord);
        const qint64 to = std::min<qint64>(end, qint64(v.bitOrWord) + v.count);
        for (qint64 a = from; a < to; ++a) sources_[i][int(a - v.bitOrWord)] = source;
    }
}

void ValueStates::blockRead(int area, int station, int address, int count) {
    if (area == 3)
        mark(area, station, address, count, ValueSource::Read);
    else
        mark(area, station, address, qint64(count) * 8, ValueSource::Read);
}

void ValueStates::written(int area, int station, int first, int count, ValueSource source) {
    mark(area, station, first, count, source);
}

}  // namespace host
