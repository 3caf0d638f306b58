// SPDX-License-Identifier: MIT
#include "engine/value_quality.h"

namespace host {

const char* qualityName(Quality q) {
    switch (q) {
    case Quality::Good: return "good";
    case Quality::Stale: return "stale";
    case Quality::Unconfirmed: return "unconfirmed";
    case Quality::Bad: return "bad";
    default: return "unknown";
    }
}

Quality shownQuality(Quality reads, const QVector<ValueSource>& sources) {
    bool unconfirmed = false;
    for (ValueSource s : sources) {
        if (s == ValueSource::Unknown) return Quality::Unknown;
        if (s == ValueSource::Unconfirmed) unconfirmed = true;
    }
    return unconfirmed ? Quality::Unconfirmed : reads;
}

ValueQuality::ValueQuality(const Project& project)
    : project_(project),
      quality_(project.variables.size(), Quality::Unknown),
      failing_(project.variables.size()) {}

void ValueQuality::afterRead(int area, int station, int address, int count, bool good) {
    forBlock(area, station, address, count, [&](int i) {
        QVector<int>& failing = failing_[i];
        if (good) {
            failing.removeAll(address);
            if (failing.isEmpty()) quality_[i] = Quality::Good;
        } else {
            if (!failing.contains(address)) failing.append(address);
            quality_[i] = Quality::Stale;
        }
    });
}

void ValueQuality::readDropped(int area, int station, int address, int count) {
    forBlock(area, station, address, count, [&](int i) {
        if (!failing_[i].contains(address)) failing_[i].append(address);
        if (quality_[i] == Quality::Good) quality_[i] = Quality::Stale;
    });
}

template <typename F>
void ValueQuality::forBlock(int area, int station, int address, int count, F&& f) const {
    const qint64 first = address;
    const qint64 last = area == 3 ? qint64(address) + count - 1 : qint64(address) + 8LL * count - 1;
    for (int i = 0; i < project_.variables.size(); ++i) {
        const ProjectVariable& v = project_.variables[i];
        if (v.area != area || project_.effectiveStation(v) != station) continue;
        if (qint64(v.bitOrWord) + v.count - 1 < first || v.bitOrWord > last) continue;
        f(i);
    }
}

void ValueQuality::lineDown() {
    for (Quality& q : quality_)
        if (q == Quality::Good) q = Quality::Stale;
}

}  // namespace host
