// SPDX-License-Identifier: MIT
#include "line/repeat_guard.h"

#include <algorithm>

namespace host {

namespace {

constexpr qint64 kMinMarginUs = 2000;

QString ms(qint64 us) {
    const double v = double(us) / 1000.0;
    return QString::number(v, 'f', v < 10 ? 1 : 0);
}

}  // namespace

RepeatGuard::RepeatGuard(const RepeatGuardSettings& settings)
    : settings_(settings), guardUs_(std::max<qint64>(settings.baseUs, 0)), announcedUs_(guardUs_) {
    settings_.capUs = std::max(settings_.capUs, guardUs_);
}

void RepeatGuard::remember(const QByteArray& frame, const QByteArray& request, qint64 atUs) {
    if (frame.isEmpty()) return;
    while (!frames_.empty() &&
           (frames_.size() >= kRemembered || atUs - frames_.front().atUs > settings_.capUs))
        frames_.pop_front();
    frames_.push_back({frame, request, atUs});
}

qint64 RepeatGuard::copyOf(const QByteArray& frame, qint64 atUs, const QByteArray& request) const {
    if (frame.isEmpty()) return -1;
    int length = 0;
    return copyAtStart(frame, atUs, &length, request, true);
}

qint64 RepeatGuard::copyAtStart(const QByteArray& bytes, qint64 atUs, int* length,
                                const QByteArray& request, bool whole) const {
    qint64 found = -1;
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        if (atUs - it->atUs > settings_.capUs) break;
        if (it->atUs >= atUs || !(whole ? bytes == it->frame : bytes.startsWith(it->frame)))
            continue;
        // A reply to the same request, repeated: the values stayed as they were. That holds
        // also where a later frame of another request's is the same (a copy taken for that
        // request's reply; two blocks that hold the same values).
        if (!request.isEmpty() && it->request == request) return -1;
        if (found < 0) {
            found = it->atUs;
            *length = it->frame.size();
        }
    }
    return found;
}

void RepeatGuard::setGuard(qint64 us) {
    guardUs_ = std::min(std::max(us, settings_.baseUs), settings_.capUs);
}

void RepeatGuard::seen(Seen what, qint64 delayUs, qint64 nowUs) {
    delayUs = std::max<qint64>(delayUs, 0);
    lastEvidenceUs_ = nowUs;
    quietExchanges_ = 0;
    if (what == Seen::Repeat) {
        ++repeats_;
        repeatDelayUs_ = std::max(repeatDelayUs_, delayUs);
    } else {
        lateDelayUs_ = std::max(lateDelayUs_, delayUs);
    }
    const qint64 want = delayUs + std::max(kMinMarginUs, delayUs / 2);
    if (want <= guardUs_) return;
    setGuard(want);
    const bool capped = guardUs_ >= settings_.capUs;
    if (guardUs_ < announcedUs_ + announcedUs_ / 4 && !capped) return;
    if (capped && announcedUs_ >= settings_.capUs) return;
    announcedUs_ = guardUs_;
    const QString wait =
        QStringLiteral("waiting %1 ms%2 after each reply")
            .arg(ms(guardUs_), capped ? QStringLiteral(" (the time-out)") : QString());
    note_ = repeatDelayUs_ >= lateDelayUs_
                ? QStringLiteral("the line repeats replies about %1 ms after the first: %2")
                      .arg(ms(repeatDelayUs_), wait)
                : QStringLiteral("bytes come up to %1 ms after a reply: %2")
                      .arg(ms(lateDelayUs_), wait);
}

void RepeatGuard::exchangeEnded(bool quiet, qint64 nowUs) {
    if (!quiet) {
        quietExchanges_ = 0;
        lastEvidenceUs_ = nowUs;
        return;
    }
    ++quietExchanges_;
    if (guardUs_ <= settings_.baseUs || quietExchanges_ < settings_.cleanExchanges ||
        nowUs - lastEvidenceUs_ < settings_.cleanUs)
        return;
    note_ = QStringLiteral("the line has been clean for %1 s: waiting %2 ms after each reply again")
                .arg((nowUs - lastEvidenceUs_) / 1000000)
                .arg(ms(settings_.baseUs));
    guardUs_ = settings_.baseUs;
    announcedUs_ = guardUs_;
    repeatDelayUs_ = 0;
    lateDelayUs_ = 0;
}

QString RepeatGuard::takeNote() {
    QString n;
    std::swap(n, note_);
    return n;
}

// ---- Turnarounds -------------------------------------------------------------------------------

qint64 Turnarounds::toleranceUs(const Samples& s) { return std::max<qint64>(1000, s.hi / 8); }

void Turnarounds::add(int station, qint64 us) {
    Samples& s = stations_[station];
    bool replaced = false;
    qint64 gone = 0;
    if (s.us.size() < kSamples) {
        s.us.append(us);
    } else {
        gone = s.us[s.next];
        replaced = true;
        s.us[s.next] = us;
        s.next = (s.next + 1) % kSamples;
    }
    if (s.us.size() == 1) {
        s.lo = s.hi = us;
    } else if (replaced && (gone == s.lo || gone == s.hi)) {
        // The fastest or the slowest went: the range is read again (an exchange in 16 or so).
        const auto range = std::minmax_element(s.us.constBegin(), s.us.constEnd());
        s.lo = *range.first;
        s.hi = *range.second;
    } else {
        s.lo = std::min(s.lo, us);
        s.hi = std::max(s.hi, us);
    }
}

bool Turnarounds::early(int station, qint64 us) const {
    const auto it = stations_.constFind(station);
    if (it == stations_.constEnd() || it->us.isEmpty()) return false;
    return us < it->lo - toleranceUs(*it);
}

qint64 Turnarounds::watchUs(int station) const {
    const auto it = stations_.constFind(station);
    if (it == stations_.constEnd() || it->us.isEmpty()) return 0;
    return 2 * it->hi + 1000;
}

}  // namespace host
