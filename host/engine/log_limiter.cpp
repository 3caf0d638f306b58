// SPDX-License-Identifier: MIT
#include "engine/log_limiter.h"

#include <QtMath>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace host {

namespace {

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

QString RepeatedLines::heldLine(const Kind& k, qint64 nowMs) const {
    if (k.held == 1) return k.last;
    const qint64 seconds = std::max<qint64>(1, qRound64(double(nowMs - k.startMs) / 1000.0));
    // One pass over the pattern: a "%2" in the line itself stays as it is.
    return QStringLiteral("%1 ... and %2 more like it in the last %3 s")
        .arg(k.last, QString::number(k.held - 1), QString::number(seconds));
}

QStringList RepeatedLines::due(qint64 nowMs) {
    // In the order their intervals began.
    std::vector<std::pair<qint64, QString>> lines;
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        Kind& k = it.value();
        if (nowMs - k.startMs < intervalMs_) {
            ++it;
            continue;
        }
        if (k.held == 0) {  // a quiet interval: the next line goes out at once
            it = kinds_.erase(it);
            continue;
        }
        lines.emplace_back(k.startMs, heldLine(k, nowMs));
        k = Kind{nowMs, 0, QString()};
        ++it;
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList out;
    for (const auto& l : lines) out << l.second;
    return out;
}

QStringList RepeatedLines::take(const QString& kind, const QString& line, qint64 nowMs) {
    QStringList out = due(nowMs);
    const auto it = kinds_.find(kind);
    if (it != kinds_.end()) {
        ++it->held;
        it->last = line;
        return out;
    }
    kinds_.insert(kind, Kind{nowMs, 0, QString()});
    out << line;
    return out;
}

QStringList RepeatedLines::drain(qint64 nowMs) {
    QList<Kind> held;
    for (const Kind& k : kinds_)
        if (k.held > 0) held << k;
    kinds_.clear();
    std::stable_sort(held.begin(), held.end(),
                     [](const Kind& a, const Kind& b) { return a.startMs < b.startMs; });
    QStringList out;
    for (const Kind& k : held) out << heldLine(k, nowMs);
    return out;
}

qint64 RepeatedLines::nextDueMs() const {
    qint64 next = -1;
    for (const Kind& k : kinds_)
        if (next < 0 || k.startMs + intervalMs_ < next) next = k.startMs + intervalMs_;
    return next;
}

LogLimiter::LogLimiter(Log log, qint64 intervalMs) : log_(std::move(log)), lines_(intervalMs) {}

LogLimiter::~LogLimiter() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    lock.lock();
    for (const QString& line : lines_.drain(steadyMs())) log_(line);
}

void LogLimiter::log(const QString& kind, const QString& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An interval that opens now ends after every other: the thread needs waking only when it
    // waits for none (a line held back wakes nobody).
    const bool idle = lines_.nextDueMs() < 0;
    const QStringList out = lines_.take(kind, line, steadyMs());
    for (const QString& l : out) log_(l);
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
    else if (idle)
        wake_.notify_all();
}

void LogLimiter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const qint64 next = lines_.nextDueMs();
        if (next < 0) {
            wake_.wait(lock);
        } else {
            const qint64 now = steadyMs();
            if (next > now) wake_.wait_for(lock, std::chrono::milliseconds(next - now));
        }
        if (stopping_) break;
        for (const QString& l : lines_.due(steadyMs())) log_(l);
    }
}

}  // namespace host
