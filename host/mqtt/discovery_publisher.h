// SPDX-License-Identifier: MIT
// Home Assistant discovery at the broker (--ha-discovery): on every (re)connect the configs of
// this project (mqtt/ha_discovery.h) go out retained, and the node's own configs are subscribed
// to, so that those the broker still holds of variables no longer in the project come back and
// are removed (an empty retained message): only those this host published (discoveryConfigIsOwn).
// A config under the node that names another device stays, and is logged (at most one line every
// 10 s, with a count).
#pragma once

#include "broker/broker_client.h"
#include "mqtt/health_topics.h"
#include "mqtt/mqtt_options.h"
#include "engine/log_limiter.h"
#include "engine/project_file.h"

#include <QSet>
#include <QVector>

#include <functional>

namespace host {

class DiscoveryPublisher {
public:
    using Log = std::function<void(const QString&)>;
    DiscoveryPublisher(const MqttOptions& options, const Project& project, BrokerClient& client,
                       Log log);

    // On the network thread: the connection is up.
    void connected();
    // A retained config seen at the broker: removed when it is none of this project's.
    void seen(const QByteArray& topic, const QByteArray& payload);

private:
    const MqttOptions& options_;
    BrokerClient& client_;
    Log log_;
    LogLimiter others_;  // configs of another device under the node
    QVector<TopicMessage> configs_;
    QSet<QByteArray> topics_;
};

}  // namespace host
