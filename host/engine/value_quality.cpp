// SPDX-License-Identifier: MIT
#include "engine/value_quality.h"

namespace host {

const char* qualityName(Quality q) {
    switch (q) {
    case Quality::Good: return "good";
    case Quality::Stale: return "stale";
    case Quality::Unconfirmed: return "unconfirmed";
    case Quality::Bad: return "bad";
    case Quality::Uncertain: return "uncertain";
    default: return "unknown";
    }
}

const char* qualityReasonText(Quality q) {
    if (q == Quality::Uncertain)
        return "the line repeats replies: the reply it was read from may have been a copy of an "
               "earlier one; it is read again";
    return "";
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
      failing_(project.variables.size()),
      suspect_(project.variables.size()) {}

void ValueQuality::afterRead(int area, int station, int address, int count, bool good) {
    lastRead_ = good ? Block{area, station, address, count} : Block{};
    mark(area, station, address, count, good ? Quality::Good : Quality::Stale);
}

void ValueQuality::exchangeEnded(bool lastReplySuspect) {
    if (lastReplySuspect && lastRead_.area >= 0)
        mark(lastRead_.area, lastRead_.station, lastRead_.address, lastRead_.count,
             Quality::Uncertain);
    lastRead_ = Block{};  // the exchange now ending sets it again if it is a good read
}

void ValueQuality::readDropped(int area, int station, int address, int count) {
    for (int i = 0; i < project_.variables.size(); ++i) {
        if (!overlaps(i, area, station, address, count)) continue;
        if (!failing_[i].contains(address)) failing_[i].append(address);
        if (quality_[i] == Quality::Good || quality_[i] == Quality::Uncertain)
            quality_[i] = Quality::Stale;
    }
}

bool ValueQuality::overlaps(int variable, int area, int station, int address, int count) const {
    const ProjectVariable& v = project_.variables[variable];
    if (v.area != area || project_.effectiveStation(v) != station) return false;
    const qint64 first = address;
    const qint64 last = area == 3 ? qint64(address) + count - 1 : qint64(address) + 8LL * count - 1;
    return qint64(v.bitOrWord) + v.count - 1 >= first && v.bitOrWord <= last;
}

void ValueQuality::mark(int area, int station, int address, int count, Quality q) {
    const bool good = q == Quality::Good;
    for (int i = 0; i < project_.variables.size(); ++i) {
        if (!overlaps(i, area, station, address, count)) continue;
        QVector<int>& failing = failing_[i];
        QVector<int>& suspect = suspect_[i];
        if (q == Quality::Uncertain) {
            if (!suspect.contains(address)) suspect.append(address);
        } else if (good) {
            failing.removeAll(address);
            suspect.removeAll(address);
        } else {
            if (!failing.contains(address)) failing.append(address);
        }
        if (!failing.isEmpty())
            quality_[i] = Quality::Stale;
        else if (!suspect.isEmpty())
            quality_[i] = quality_[i] == Quality::Unknown ? Quality::Unknown : Quality::Uncertain;
        else if (good)
            quality_[i] = Quality::Good;
    }
}

void ValueQuality::lineDown() {
    for (Quality& q : quality_)
        if (q == Quality::Good || q == Quality::Uncertain) q = Quality::Stale;
    for (QVector<int>& s : suspect_) s.clear();
}

}  // namespace host
