// SPDX-License-Identifier: MIT
#include "store/store_and_forward.h"

#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace host {

namespace {

// Changes queued in memory at most: a disk that stops taking them (a file system that hangs)
// costs no more memory than this; beyond it the oldest queued are dropped and counted.
constexpr size_t kMaxQueued = 100000;
// A write is made at once once this many changes are queued.
constexpr size_t kWriteAtOnce = 2000;
// Changes read from the store in one round at most.
constexpr int kReadBatch = 500;
constexpr qint64 kBoundsEveryMs = 1000;

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

StoreAndForward::StoreAndForward(ChangeStore* store, const ForwardOptions& options,
                                 ForwardSink* sink, Log log, StoreStats* stats)
    : store_(store),
      options_(options),
      sink_(sink),
      log_(std::move(log)),
      counters_(stats ? stats : &ownStats_) {
    counters_->enabled.store(true);
    options_.ratePerS = std::max(1, options_.ratePerS);
    options_.window = std::max(1, options_.window);
    options_.commitMs = std::max(1, options_.commitMs);
}

StoreAndForward::~StoreAndForward() { stop(); }

void StoreAndForward::start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    updateWaiting();
    thread_ = std::thread([this] { run(); });
}

void StoreAndForward::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void StoreAndForward::add(StoredChange change) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queued_.empty()) queuedSinceMs_ = nowMs();
        if (queued_.size() >= kMaxQueued) {
            queued_.erase(queued_.begin());
            counters_->droppedUnwritable.fetch_add(1);
        } else {
            // Under the lock, so that the store's thread, which sets the count from the queue and
            // the file under it too, never overwrites this change's part of it.
            counters_->waiting.fetch_add(1, std::memory_order_relaxed);
        }
        queued_.push_back(std::move(change));
        wake = queued_.size() == kWriteAtOnce;
    }
    if (wake) wake_.notify_one();
}

void StoreAndForward::connected() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
        newConnection_ = true;
        connection_.fetch_add(1);
        waitingForWindow_ = false;
    }
    wake_.notify_one();
}

void StoreAndForward::disconnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    connection_.fetch_add(1);
}

void StoreAndForward::rewind() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rewindAsked_ = true;
    }
    wake_.notify_one();
}

void StoreAndForward::acknowledged(int mid) {
    // Every acknowledgement of the connection comes here, live values' too: one load decides
    // while nothing of the store is on its way.
    if (!tracking_.load()) return;
    std::vector<qint64> ids;
    int unackedNow = 0;
    {
        std::lock_guard<std::mutex> lock(ackMutex_);
        const auto it = inflight_.find(mid);
        if (it == inflight_.end()) return;
        ids.swap(it->second);
        inflight_.erase(it);
        unacked_ -= int(ids.size());
        unackedNow = unacked_;
        if (inflight_.empty()) tracking_.store(false);
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (acked_.isEmpty()) ackedSinceMs_ = nowMs();
        acked_.append(QVector<qint64>(ids.begin(), ids.end()));
        // The thread waits for room in the window: woken once half of it is free, so that each
        // round hands over a batch rather than one change.
        wake = waitingForWindow_ && unackedNow <= options_.window / 2;
        if (wake) waitingForWindow_ = false;
    }
    counters_->forwarded.fetch_add(ids.size());
    if (wake) wake_.notify_one();
}

bool StoreAndForward::waitIdle(int timeoutMs) {
    const qint64 end = nowMs() + timeoutMs;
    while (nowMs() < end) {
        bool idle = false;
        {
            std::lock_guard<std::mutex> acks(ackMutex_);
            idle = inflight_.empty();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            idle = idle && queued_.empty() && acked_.isEmpty() && !busy_;
        }
        if (idle) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void StoreAndForward::logOnce(const QString& key, const QString& text) {
    if (logged_.contains(key)) return;
    logged_.insert(key);
    if (log_) log_(text);
}

void StoreAndForward::updateWaiting() {
    // The file's count changes on this thread only; the queue's under the lock that add() takes.
    std::lock_guard<std::mutex> lock(mutex_);
    counters_->waiting.store(quint64(store_->count()) + queued_.size());
}

void StoreAndForward::writeRound(std::vector<StoredChange>* added, QVector<qint64>* removed,
                                 qint64 now, bool boundsDue) {
    QString error;
    if (!added->empty() || !removed->isEmpty()) {
        QVector<StoredChange> batch;
        batch.reserve(int(added->size()));
        for (StoredChange& c : *added) batch.append(std::move(c));
        if (store_->apply(&batch, *removed, &error)) {
            counters_->stored.fetch_add(quint64(batch.size()));
            if (!removed->isEmpty()) {
                std::lock_guard<std::mutex> lock(ackMutex_);
                for (qint64 id : *removed) handedIds_.erase(id);
            }
            logged_.remove(QStringLiteral("write"));
            added->clear();
            removed->clear();
        } else {
            logOnce(QStringLiteral("write"),
                    QStringLiteral("store: cannot write to %1: %2; the changes wait in memory "
                                   "(at most %3)")
                        .arg(store_->path(), error)
                        .arg(kMaxQueued));
            // Put back in front of what came since, in their order.
            std::lock_guard<std::mutex> lock(mutex_);
            std::vector<StoredChange> again;
            again.reserve(size_t(batch.size()) + queued_.size());
            for (StoredChange& c : batch) again.push_back(std::move(c));
            for (StoredChange& c : queued_) again.push_back(std::move(c));
            while (again.size() > kMaxQueued) {
                again.erase(again.begin());
                counters_->droppedUnwritable.fetch_add(1);
            }
            queued_.swap(again);
            if (!queued_.empty()) queuedSinceMs_ = now;
            acked_ = *removed + acked_;
            added->clear();
            removed->clear();
        }
    }
    if (boundsDue) {
        quint64 byAge = 0, bySize = 0;
        if (!store_->enforceBounds(now, &byAge, &bySize, &error)) {
            logOnce(QStringLiteral("bounds"),
                    QStringLiteral("store: cannot keep the bounds of %1: %2")
                        .arg(store_->path(), error));
        }
        if (byAge > 0) {
            counters_->droppedByAge.fetch_add(byAge);
            if (log_)
                log_(QStringLiteral("store: %1 change(s) older than %2 h dropped")
                         .arg(byAge)
                         .arg(double(store_->bounds().maxAgeMs) / 3600000.0));
        }
        if (bySize > 0) {
            counters_->droppedBySize.fetch_add(bySize);
            // Said once per run of drops, not every second of a long outage.
            logOnce(QStringLiteral("size"),
                    QStringLiteral("store: %1 full (%2 MiB): the oldest changes are dropped "
                                   "to make room for new ones")
                        .arg(store_->path())
                        .arg(double(store_->bounds().maxBytes) / 1048576.0));
        } else if (store_->count() == 0) {
            logged_.remove(QStringLiteral("size"));
        }
        // Pages of forwarded changes: the file shrinks once the store holds no change.
        QVector<StoredChange> oldest;
        if (store_->read(0, 1, &oldest, &error))
            counters_->oldestMs.store(oldest.isEmpty() ? 0 : oldest.first().timeMs);
    }
    updateWaiting();
}

bool StoreAndForward::forwardRound(qint64 now, quint64 connection) {
    // The bucket fills at ratePerS, up to a tenth of a second's worth (one change at least).
    const double capacity = std::max(1.0, options_.ratePerS / 10.0);
    tokens_ = std::min(capacity, tokens_ + double(now - tokensAtMs_) * options_.ratePerS / 1000.0);
    tokensAtMs_ = now;
    int inflight = 0, handed = 0;
    {
        std::lock_guard<std::mutex> lock(ackMutex_);
        inflight = unacked_;
        handed = int(handedIds_.size());
    }
    const int allowance =
        std::min({int(std::floor(tokens_)), options_.window - inflight, kReadBatch});
    if (allowance < 1) {
        if (options_.window - inflight < 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            waitingForWindow_ = true;
        }
        return false;
    }
    QVector<StoredChange> rows;
    QString error;
    // A little more than allowed: after a rewind some of them are on their way already.
    const int wanted = allowance + handed;
    if (!store_->read(cursor_, wanted, &rows, &error)) {
        logOnce(QStringLiteral("read"),
                QStringLiteral("store: cannot read %1: %2").arg(store_->path(), error));
        return false;
    }
    if (rows.size() < wanted) exhausted_ = true;
    if (rows.isEmpty()) return false;
    QVector<Handed> outcome;
    QVector<qint64> unknown;
    int sent = 0;
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(ackMutex_);
        if (connection_.load() != connection) return false;  // the next round starts over
        QVector<StoredChange> fresh;
        qint64 scanned = cursor_;  // the last row looked at: handed over, or on its way already
        for (const StoredChange& c : rows) {
            if (fresh.size() >= allowance) {
                exhausted_ = false;
                break;
            }
            if (handedIds_.count(c.id) == 0) fresh.append(c);
            scanned = c.id;
        }
        if (!fresh.isEmpty()) {
            tracking_.store(true);
            sink_->forward(fresh, &outcome);
        }
        cursor_ = scanned;
        for (int i = 0; i < fresh.size(); ++i) {
            const Handed h = i < outcome.size() ? outcome[i] : Handed();
            if (h.kind == Handed::Refused) {
                // This one and the rest go again: the next read starts just before it.
                refused = true;
                cursor_ = fresh[i].id - 1;
                exhausted_ = false;
                break;
            }
            switch (h.kind) {
            case Handed::Sent:
                inflight_[h.mid].push_back(fresh[i].id);
                handedIds_.insert(fresh[i].id);
                ++unacked_;
                ++sent;
                break;
            case Handed::Unknown:
                unknown.append(fresh[i].id);
                handedIds_.insert(fresh[i].id);
                break;
            case Handed::Later:
            case Handed::Refused: break;
            }
        }
        tracking_.store(!inflight_.empty());
    }
    tokens_ -= sent;
    if (!unknown.isEmpty()) {
        counters_->droppedUnknown.fetch_add(quint64(unknown.size()));
        std::lock_guard<std::mutex> lock(mutex_);
        if (acked_.isEmpty()) ackedSinceMs_ = now;
        acked_ += unknown;
    }
    return !refused && !exhausted_;
}

void StoreAndForward::run() {
    std::vector<StoredChange> added;
    QVector<qint64> removed;
    tokensAtMs_ = nowMs();
    boundsAtMs_ = 0;
    while (true) {
        bool stopping = false, connected = false, newConnection = false, rewind = false;
        quint64 connection = 0;
        qint64 now = nowMs();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            busy_ = false;
            // Sleeps until changes are due to be written, acknowledgements to be deleted, the
            // bounds to be kept, a connection came, or the bucket holds a round's worth of
            // changes that wait.
            qint64 until = boundsAtMs_ + kBoundsEveryMs;
            if (!queued_.empty()) until = std::min(until, queuedSinceMs_ + options_.commitMs);
            if (!acked_.isEmpty()) until = std::min(until, ackedSinceMs_ + options_.commitMs);
            if (connected_ && !waitingForWindow_ && !exhausted_) {
                const double goal =
                    std::min(double(options_.window), std::max(1.0, options_.ratePerS / 10.0));
                const double missing = std::max(0.0, goal - tokens_);
                until = std::min(until,
                                 now + qint64(std::ceil(missing * 1000.0 / options_.ratePerS)) + 1);
            }
            if (!stopping_ && !newConnection_ && !rewindAsked_ && queued_.size() < kWriteAtOnce &&
                until > now)
                wake_.wait_for(lock, std::chrono::milliseconds(until - now));
            now = nowMs();
            stopping = stopping_;
            connected = connected_;
            connection = connection_.load();
            newConnection = newConnection_;
            rewind = rewindAsked_;
            newConnection_ = false;
            rewindAsked_ = false;
            const bool writeDue =
                !queued_.empty() && (stopping || now - queuedSinceMs_ >= options_.commitMs ||
                                     queued_.size() >= kWriteAtOnce);
            if (writeDue) {
                added.reserve(added.size() + queued_.size());
                for (StoredChange& c : queued_) added.push_back(std::move(c));
                queued_.clear();
            }
            if (!acked_.isEmpty() && (stopping || writeDue || acked_.size() >= 100 ||
                                      now - ackedSinceMs_ >= options_.commitMs)) {
                removed += acked_;
                acked_.clear();
            }
            busy_ = true;
        }
        const bool boundsDue = now - boundsAtMs_ >= kBoundsEveryMs || !added.empty();
        if (boundsDue) boundsAtMs_ = now;
        if (!added.empty()) exhausted_ = false;  // new changes to hand over
        writeRound(&added, &removed, now, boundsDue);
        if (stopping) break;
        if (newConnection || rewind) {
            // Everything not acknowledged is handed over again, on this connection; after a
            // rewind what was set aside as Later.
            if (newConnection) {
                std::lock_guard<std::mutex> lock(ackMutex_);
                for (const auto& m : inflight_)
                    for (qint64 id : m.second) handedIds_.erase(id);
                inflight_.clear();
                unacked_ = 0;
                tracking_.store(false);
                tokens_ = 0;
                tokensAtMs_ = now;
            }
            cursor_ = 0;
            exhausted_ = false;
        }
        if (connected) {
            // While a round hands over all it may, the next follows at once.
            for (int round = 0; round < 4 && forwardRound(nowMs(), connection); ++round) {}
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
}

}  // namespace host
