// SPDX-License-Identifier: MIT
// What the gateway's bridges count, for everyone who shows it (the page's statistics, /metrics,
// the bridges' own status messages): filled by the bridge that counts, read from any thread.
// One record per host, owned by the gateway; a part that is not in use stays at zero.
#pragma once

#include <QtGlobal>

#include <atomic>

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
// broker client (broker/broker_client.h).
struct BrokerStats {
    std::atomic<bool> enabled{false};     // a bridge counts into it
    std::atomic<bool> connected{false};   // the broker accepted the connection, and it is up
    std::atomic<quint64> connections{0};  // connections the broker accepted since the start
    // Values of the JSON bridge merged into a newer one of the same topic before they went
    // out, and held back while the broker's window was full. The bridge hands every value to
    // the client library as it comes, so that it merges and holds back none: 0 until it keeps a
    // queue of its own that does.
    std::atomic<quint64> merged{0};
    std::atomic<quint64> heldBack{0};
};

struct GatewayStats {
    BrokerStats broker;
    StoreStats store;
};

}  // namespace host
