// SPDX-License-Identifier: MIT
#include "mqtt/discovery_publisher.h"

#include "mqtt/ha_discovery.h"

#include "engine/outside_text.h"

namespace host {

namespace {

constexpr int kQos = 1;

}  // namespace

DiscoveryPublisher::DiscoveryPublisher(const MqttOptions& options, const Project& project,
                                       BrokerClient& client, Log log)
    : options_(options), client_(client), log_(std::move(log)), others_(log_) {
    configs_ = discoveryConfigs(project, options_);
    for (const TopicMessage& m : configs_) topics_.insert(m.topic);
}

void DiscoveryPublisher::connected() {
    for (const TopicMessage& m : configs_) client_.publish(m.topic, m.payload, kQos, true);
    // The configs this node left at the broker come back retained: those of variables that
    // are no longer in the project are removed.
    client_.subscribe(discoveryFilter(options_), kQos);
}

void DiscoveryPublisher::seen(const QByteArray& topic, const QByteArray& payload) {
    // An empty payload is a removal (ours, coming back); the filter matches only this node.
    if (payload.isEmpty() || topics_.contains(topic) ||
        !BrokerClient::topicMatches(discoveryFilter(options_), topic))
        return;
    if (!discoveryConfigIsOwn(options_, payload)) {
        others_.log(QStringLiteral("other"),
                    QStringLiteral("mqtt: leaving the Home Assistant config %1: it is not this "
                                   "host's (its device is not tessal-host:%2)")
                        .arg(quotedText(QString::fromUtf8(topic)), quotedText(options_.prefix)));
        return;
    }
    log_(QStringLiteral("mqtt: removing the Home Assistant config %1 (not in the project)")
             .arg(quotedText(QString::fromUtf8(topic))));
    client_.publish(topic, QByteArray(), kQos, true);
}

}  // namespace host
