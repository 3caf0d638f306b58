// SPDX-License-Identifier: MIT
// Store and forward: the thread that keeps a bridge's changes on disk while the broker is away
// (store/change_store.h) and hands them back to the bridge, in order and at a bounded rate, once
// it is connected again; a change leaves the store only once the broker acknowledged it.
//
//   - add() is all the polling loop does: it queues the change in memory and returns. The
//     thread writes what was queued in one transaction at least every commitMs (a crash of the
//     host loses at most the changes of that last moment), never on the poller's time.
//   - While the bridge says it is connected, the thread reads the oldest changes not yet handed
//     over and gives them to the bridge's ForwardSink, which publishes them (QoS 1) and says per
//     change what became of it. At most `window` changes wait for their acknowledgement at any
//     time, so that live values never queue behind a long backlog, and at most ratePerS are
//     handed over in a second (a token bucket of a tenth of a second's worth).
//   - The bridge passes on every acknowledgement (acknowledged(mid), from the network thread);
//     the changes of that message are then deleted. A change handed over on a connection that
//     ended unacknowledged is handed over again on the next one: a change may come twice (with
//     its one timestamp), never not at all.
//   - Once a second, and after every write, the bounds of size and age are kept; what is dropped
//     is counted, as is what could not be written (the disk refused it) and what the bridge can
//     no longer send (a label gone from the project).
#pragma once

#include "engine/gateway_stats.h"
#include "store/change_store.h"

#include <QSet>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace host {

struct ForwardOptions {
    int ratePerS = 1000;  // stored changes handed to the broker per second, at most
    int window = 50;      // stored changes that wait for the broker's acknowledgement, at most
    int commitMs = 100;   // queued changes are written at least this often
};

// What the bridge made of one change it was handed.
struct Handed {
    enum Kind {
        Sent,     // published; `mid` is the message's id (several changes may share one)
        Later,    // cannot go out now (its device is not born): handed over again on rewind()
        Unknown,  // can never go out (its key is gone): dropped and counted
        Refused,  // the client took it not (the connection went): this and the rest again later
    };
    Kind kind = Refused;
    int mid = 0;
};

class ForwardSink {
public:
    virtual ~ForwardSink() = default;
    // Called on the store's thread: publishes what it can of `changes`, in their order, and
    // appends one Handed per change to *out (fewer: the rest count as Refused).
    virtual void forward(const QVector<StoredChange>& changes, QVector<Handed>* out) = 0;
};

class StoreAndForward {
public:
    using Log = std::function<void(const QString&)>;
    // `store` is open; it is this object's from now on (used on its thread only). The counts go
    // to `stats` (its own when none is given).
    StoreAndForward(ChangeStore* store, const ForwardOptions& options, ForwardSink* sink, Log log,
                    StoreStats* stats = nullptr);
    ~StoreAndForward();
    StoreAndForward(const StoreAndForward&) = delete;
    StoreAndForward& operator=(const StoreAndForward&) = delete;

    void start();
    // Writes what was queued and ends the thread; nothing more is forwarded.
    void stop();

    // From any thread: a change that could not be published. Never waits for the disk.
    void add(StoredChange change);
    // The bridge can publish (connected, and born in Sparkplug B), or no longer can. Call them
    // holding no lock that forward() takes.
    void connected();
    void disconnected();
    // Changes set aside as Later are handed over again (a device was born, say).
    void rewind();
    // From the network thread, for every acknowledged message: cheap for one that is not ours.
    void acknowledged(int mid);

    const StoreStats& counters() const { return *counters_; }
    // For the tests: waits until nothing is queued in memory and nothing waits for an
    // acknowledgement, or `timeoutMs` passed.
    bool waitIdle(int timeoutMs);

private:
    void run();
    // One round: writes what was queued with what was acknowledged, keeps the bounds.
    void writeRound(std::vector<StoredChange>* added, QVector<qint64>* removed, qint64 nowMs,
                    bool boundsDue);
    // Hands over what the window and the rate allow; false when nothing more can go now.
    bool forwardRound(qint64 nowMs, quint64 connection);
    void updateWaiting();
    void logOnce(const QString& key, const QString& text);

    ChangeStore* store_;
    ForwardOptions options_;
    ForwardSink* sink_;
    Log log_;
    StoreStats ownStats_;
    StoreStats* counters_;
    std::thread thread_;

    std::mutex mutex_;  // guards what follows; never held while the sink is called
    std::condition_variable wake_;
    bool stopping_ = false;
    bool connected_ = false;
    bool rewindAsked_ = false;
    bool newConnection_ = false;
    std::vector<StoredChange> queued_;
    qint64 queuedSinceMs_ = 0;  // when the oldest queued change came
    QVector<qint64> acked_;     // ids to delete
    qint64 ackedSinceMs_ = 0;

    bool busy_ = false;              // the thread is in a round
    bool waitingForWindow_ = false;  // the window is full: an acknowledgement wakes the thread

    // The changes handed over and not yet acknowledged, by message id. Held while the sink
    // publishes, so that an acknowledgement that comes at once finds its message.
    std::mutex ackMutex_;
    std::unordered_map<int, std::vector<qint64>> inflight_;
    int unacked_ = 0;  // changes in inflight_
    // Handed over (or dropped) and not yet deleted: a read after a rewind skips them.
    std::unordered_set<qint64> handedIds_;
    std::atomic<bool> tracking_{false};  // inflight_ is not empty, or the sink is publishing
    // Counts connected() and disconnected(): a round hands nothing over once the connection it
    // began on is gone (the next may be up already, and what is not acknowledged goes again there
    // first, in order).
    std::atomic<quint64> connection_{0};

    // The store's thread only.
    qint64 cursor_ = 0;  // the last id handed over (or set aside) on this connection
    double tokens_ = 0;
    qint64 tokensAtMs_ = 0;
    qint64 boundsAtMs_ = 0;
    bool exhausted_ = false;  // the last read reached the end: nothing to hand over for now
    QSet<QString> logged_;
};

}  // namespace host
