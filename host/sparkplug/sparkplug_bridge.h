// SPDX-License-Identifier: MIT
// The Sparkplug B bridge of tessal-host (--sparkplug GROUP/EDGE_NODE), on the broker client
// (broker/broker_client.h) and the connection options of --mqtt: tessal-host is an edge node, each station of the project one of
// its devices ("station-N"), each variable a metric of its station's device named by its label
// (an array: one metric per element, LABEL/0, LABEL/1, ...). The session's rules are in
// sparkplug_session.h; this class joins it to the MQTT client and the polling loop.
//
//   - A station's device is alive while any of its polled variables is good or unconfirmed; when
//     all of them are stale or unknown it gets a DDEATH, and a DBIRTH when it answers again.
//   - The node's metrics: bdSeq, Node Control/Rebirth, the line statistics (Line/Frames Sent,
//     Line/Replies Good, Line/Retries, Line/Failures, Line/Passes, refreshed every 5 s) and
//     Sparkplug/Commands Refused.
//   - DCMD writes go through the checks of a /set (writable, area, writeMode, --mqtt-writes,
//     what fits the driver's list and frames); a refused command is logged, counted and writes
//     nothing. A write's outcome shows in the next DDATA (the metric goes out whatever it holds).
//     An element of an array is not written from a command (a write of one element would send
//     the others as the host last saw them).
//   - Clean session: commands sent while the node is away are not kept for it (they were meant
//     for values the host no longer knows), and nothing of a connection is sent again on the next
//     (an NDEATH goes out once). MQTT 5, whose subscriptions keep a command's retain flag as it
//     was published (a retained command is refused), or 3.1.1 where the broker speaks no 5.
//   - Every outside text it logs (topics, names, values of commands) is quoted and cut short.
//   - The NDEATH of the next connection is the will; after every connection the next bdSeq.
// Like the JSON bridge, publishing only queues messages with the client: a slow or absent broker
// never holds up the line; and like it, the node connects again with back-off after every kind
// of failure (not reachable, refused, a refused login, TLS, a protocol error, lost).
//
// With a store (--store, store/store_and_forward.h), every change of a device metric's value or
// quality made while the node is not born (no broker, or no primary host online) is kept on
// disk with the time it changed; once the node is born again its changes go out as DDATA with
// is_historical (sparkplug_session.h), after the births, device by device as each is born, at
// the store's rate. The node's metrics Store/Changes Waiting and Store/Changes Dropped say how
// many wait and how many the store's bounds dropped.
#pragma once

#include "broker/broker_client.h"
#include "engine/gateway_stats.h"
#include "engine/log_limiter.h"
#include "engine/pass_observer.h"
#include "engine/write_admission.h"
#include "engine/write_queue.h"
#include "engine/project_file.h"
#include "engine/value_quality.h"
#include "sparkplug/sparkplug_session.h"
#include "store/store_and_forward.h"

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>

namespace host {

// A host quality in Sparkplug 3.0's three codes: good; stale, the last good value of a station
// that no longer answers; bad for every value the host does not know (never read, written and
// not confirmed yet, read from a reply that may have been a copy of another: all go out null) or
// that is no number (a NaN, an infinity: null too).
sparkplug::QualityCode sparkplugQuality(Quality q);

struct SparkplugOptions {
    bool enabled = false;
    sparkplug::EdgeNode node;
    QString primaryHost;  // empty: none
};

class SparkplugBridge : public PassObserver,
                        public WriteListener,
                        private BrokerListener,
                        private ForwardSink {
public:
    using Log = std::function<void(const QString&)>;
    // The writes of commands go to `writes`; none with `writesOn` false (--mqtt-writes off).
    SparkplugBridge(const BrokerConnection& connection, bool writesOn,
                    const SparkplugOptions& options, const Project& project, WriteQueue& writes,
                    Log log);
    ~SparkplugBridge() override;

#if defined(NT_HOST_STORE)
    // Before start(): the changes made while the node is not born go to `store` (open), and are
    // forwarded from there; the counts go to `stats`.
    void setStore(std::unique_ptr<ChangeStore> store, const ForwardOptions& forward,
                  StoreStats* stats);
#endif
    // Makes the node's model of the project (a label and an array's element of the same name on
    // one station are refused), creates the client and starts its network loop. False (with
    // *error) when the model or the client cannot be made.
    bool start(QString* error);
    // Publishes the NDEATH, disconnects and stops the loop.
    void stop();

    // At most every 2 ms, as the JSON bridge: a pass far shorter than that (a pty at full speed)
    // would spend more time reading values than polling.
    qint64 minIntervalNs() const override { return 2000000; }
    void passEnded(const PassModel& pass) override;
    void writeEnded(quint64 id, const WriteRequest& write, const WriteResult& result) override;
    // The values and statistics of one pass (what passEnded hands on).
    void afterPass(const QVector<ValueRow>& rows, const PollStats& stats);

    // Before start: the broker connection's state goes into `stats` (engine/gateway_stats.h).
    void countInto(BrokerStats* stats) { client_.countInto(stats); }
    bool connected() const { return connected_.load(); }
    quint64 publishedMetrics() const { return publishedMetrics_.load(); }

private:
    struct MetricRef {
        int variable = -1;
        int element = 0;
        bool array = false;
    };
    // On the network thread.
    void brokerConnected(const BrokerConnected& connection) override;
    void brokerDisconnected(bool wasConnected) override;
    void brokerMessage(const BrokerMessage& message) override;
    void brokerPublished(int mid, int reason) override;
    // The store's thread: the changes it holds, as historical DDATA.
    void forward(const QVector<StoredChange>& changes, QVector<Handed>* out) override;
    void publishLocked(const QVector<sparkplug::Message>& messages);
    // Tells the store whether the node is born (it forwards then) and which devices were born
    // since it last looked (what it set aside for them goes then).
    void storeFollowLocked();
    // The changes of device metrics since the last pass, into the store (the node not born).
    void storeChangesLocked(const QVector<ValueRow>& rows);
    void setWillLocked();
    WriteAnswer commandWrite(const sparkplug::CommandWrite& c, int earlierPieces) const;

    BrokerConnection connection_;
    bool writesOn_;
    SparkplugOptions options_;
    const Project& project_;
    Log log_;
    LogLimiter refusals_;  // a command refused: at most one line every 10 s, with a count
    BrokerClient client_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> everConnected_{false};
    std::atomic<quint64> publishedMetrics_{0};

    QMutex mutex_;  // guards the session, the snapshot and the publishing
    std::unique_ptr<sparkplug::Session> session_;
    sparkplug::Snapshot snapshot_;
    QVector<QVector<MetricRef>> refs_;  // per device, per metric
    QVector<int> stationOfDevice_;
    qint64 statsAtMs_ = -1;

    // With --store.
    std::unique_ptr<ChangeStore> storeFile_;
    std::unique_ptr<StoreAndForward> store_;
    const StoreStats* storeStats_ = nullptr;
    QVector<QVector<sparkplug::Sample>>
        lastSamples_;                // per device, per metric: as of the last pass
    bool storeBorn_ = false;         // the store was told the node is born
    QVector<bool> storeDeviceBorn_;  // per device, as the store was last told
    QHash<QString, int> deviceOfId_;
    QVector<QHash<QString, int>> metricOfName_;  // per device

    WriteAdmission writes_;
    QMutex pendingMutex_;                     // guards what follows
    QMap<quint64, QPair<int, int>> pending_;  // write id: device, metric
};

}  // namespace host
