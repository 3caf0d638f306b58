// SPDX-License-Identifier: MIT
// What the broker's front end (the JSON bridge, or the Sparkplug B node) tells the rest of the
// host of its side, for the page's statistics and its metrics: the broker in use and, for the
// JSON bridge, its queue of values waiting for the broker (mqtt/publish_queue.h). The front end
// fills it from its threads; the poller hands a copy with every pass (PassModel::broker), so that
// an observer reads it as it reads the line's statistics.
#pragma once

#include <QString>

#include <mutex>

namespace host {

struct BrokerStats {
    bool enabled = false;    // a broker front end runs
    bool connected = false;  // to `broker`
    // The broker in use, or the one tried last ("mqtt://HOST:PORT"); empty before the first
    // attempt. `brokerIndex`: its place in the list of brokers (0: the first).
    QString broker;
    int brokerIndex = -1;
    int brokers = 0;          // brokers in the list
    quint64 connections = 0;  // connections made so far, to any broker of the list
    // The JSON bridge's queue (all 0 for the Sparkplug B node, which sends at QoS 0):
    quint64 valuesSent = 0;      // retained state messages handed to the broker client
    quint64 valuesMerged = 0;    // replaced by a newer one of their topic and quality, unsent
    quint64 valuesHeldBack = 0;  // waited for room in the in-flight window
    quint64 qualityMerged = 0;   // a change of quality replaced at the queue's bound per topic
    quint64 valuesWaiting = 0;   // in the queue now
    quint64 queueBound = 0;      // the most that can wait in it
    int inFlight = 0;            // messages the client library holds for the broker now
    int window = 0;              // the most it is handed (the in-flight window)
};

// The shared record: filled by the front end, read by the poller (a copy per pass).
class GatewayStats {
public:
    BrokerStats snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stats_;
    }
    template <class Change>
    void update(Change change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(stats_);
    }

private:
    mutable std::mutex mutex_;
    BrokerStats stats_;
};

}  // namespace host
