// SPDX-License-Identifier: MIT
#include "mqtt/health_topics.h"

namespace host {

HealthTopics::HealthTopics(const QString& prefix)
    : lineTopic_((prefix + QStringLiteral("/status/line")).toUtf8()),
      stationTopic_((prefix + QStringLiteral("/status/station/")).toUtf8()) {}

QVector<TopicMessage> HealthTopics::changes(const QVector<StationStatus>& stations,
                                            LineState line) {
    QVector<TopicMessage> out;
    for (const StationStatus& s : stations) {
        if (s.state == StationState::Unknown) continue;
        bool same = false;
        for (StationStatus& known : stations_) {
            if (known.station != s.station) continue;
            same = known.state == s.state;
            known.state = s.state;
            break;
        }
        if (same) continue;
        bool listed = false;
        for (const StationStatus& known : stations_) listed = listed || known.station == s.station;
        if (!listed) stations_.append(s);
        out.append(
            TopicMessage{stationTopic_ + QByteArray::number(s.station), stationStateName(s.state)});
    }
    if (line != LineState::Unknown && line != line_) {
        line_ = line;
        out.append(TopicMessage{lineTopic_, lineStateName(line)});
    }
    return out;
}

QVector<TopicMessage> HealthTopics::all() const {
    QVector<TopicMessage> out;
    for (const StationStatus& s : stations_)
        out.append(
            TopicMessage{stationTopic_ + QByteArray::number(s.station), stationStateName(s.state)});
    if (line_ != LineState::Unknown) out.append(TopicMessage{lineTopic_, lineStateName(line_)});
    return out;
}

}  // namespace host
