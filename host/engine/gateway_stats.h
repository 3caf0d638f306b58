// SPDX-License-Identifier: MIT
// What the gateway's bridges count, for everyone who shows it (the page's statistics, /metrics,
// the bridges' own status messages): filled by the bridge that counts, read from any thread.
// One record per host, owned by the gateway; a part that is not in use stays at zero.
#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <mutex>

namespace host {

// The store on disk for the time without a broker (store/store_and_forward.h).
struct StoreStats {
    std::atomic<bool> enabled{false};   // --store was given
    std::atomic<quint64> waiting{0};    // changes held (on disk or about to be written)
    std::atomic<quint64> stored{0};     // written since the start
    std::atomic<quint64> forwarded{0};  // acknowledged by the broker since the start
    // Dropped since the start: older than the age bound, beyond the size bound, refused by the
    // disk, or no longer in the project when their turn came.
    std::atomic<quint64> droppedByAge{0};
    std::atomic<quint64> droppedBySize{0};
    std::atomic<quint64> droppedUnwritable{0};
    std::atomic<quint64> droppedUnknown{0};
    std::atomic<qint64> oldestMs{0};  // when the oldest change held changed; 0: none held
    quint64 dropped() const {
        return droppedByAge.load() + droppedBySize.load() + droppedUnwritable.load() +
               droppedUnknown.load();
    }
};

// The broker connection of the bridge in use (--mqtt: the JSON topics or Sparkplug B), kept by its
// broker client (broker/broker_client.h), and the JSON bridge's queue of values waiting for the
// broker (mqtt/publish_queue.h; all 0 for the Sparkplug B node, which sends its data at QoS 0).
struct BrokerStats {
    std::atomic<bool> enabled{false};     // a bridge counts into it
    std::atomic<bool> connected{false};   // the broker accepted the connection, and it is up
    std::atomic<quint64> connections{0};  // connections the broker accepted since the start
    // The broker in use, or tried last: its place in the list of brokers (0: the first; -1
    // before the first attempt), and how many the list has. Its name: broker().
    std::atomic<int> brokerIndex{-1};
    std::atomic<int> brokers{0};
    // The JSON bridge's queue: values (and statistics and health messages) handed to the broker
    // client; merged into a newer one of the same topic and quality before they went out;
    // held back while the broker's in-flight window was full; a change of quality merged into a
    // newer one at the queue's bound per topic; waiting in it now; the most that can wait.
    std::atomic<quint64> sent{0};
    std::atomic<quint64> merged{0};
    std::atomic<quint64> heldBack{0};
    std::atomic<quint64> qualityMerged{0};
    std::atomic<quint64> waiting{0};
    std::atomic<quint64> queueBound{0};
    std::atomic<int> inFlight{0};  // messages the client library holds for the broker now
    std::atomic<int> window{0};    // the most it is handed (the in-flight window)

    // "mqtt://HOST:PORT" of the broker in use or tried last; empty before the first attempt.
    QString broker() const {
        std::lock_guard<std::mutex> lock(nameMutex_);
        return broker_;
    }
    void setBroker(const QString& name) {
        std::lock_guard<std::mutex> lock(nameMutex_);
        broker_ = name;
    }

private:
    mutable std::mutex nameMutex_;
    QString broker_;
};

struct GatewayStats {
    BrokerStats broker;
    StoreStats store;
};

}  // namespace host
