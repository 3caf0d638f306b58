// SPDX-License-Identifier: MIT
// The line's health as the MQTT bridge publishes it, retained:
//
//   PREFIX/status/line         up | degraded | down
//   PREFIX/status/station/N    up | down        (N: the station number, one topic per station)
//
// PREFIX/status stays the host's own availability (online, or offline as its last will); these
// topics say what the host sees of the line (engine/line_health.h) and are current while it is
// online. A state is published when it changes and again after every (re)connect; nothing is
// published before it is known.
#pragma once

#include "engine/line_health.h"

#include <QByteArray>
#include <QString>
#include <QVector>

namespace host {

struct TopicMessage {
    QByteArray topic;
    QByteArray payload;
};

class HealthTopics {
public:
    explicit HealthTopics(const QString& prefix);
    // The messages of the states that changed since the last call.
    QVector<TopicMessage> changes(const QVector<StationStatus>& stations, LineState line);
    // Every state known so far (after a reconnect).
    QVector<TopicMessage> all() const;

private:
    QByteArray lineTopic_;
    QByteArray stationTopic_;  // PREFIX/status/station/
    LineState line_ = LineState::Unknown;
    QVector<StationStatus> stations_;
};

}  // namespace host
