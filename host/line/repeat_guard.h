// SPDX-License-Identifier: MIT
// What the line shows of replies delivered twice or late, and the guard kept after each reply
// because of it.
//
// Some lines deliver a reply a second time a few milliseconds later (radio modems, repeaters,
// some serial device servers), or send a copy of the previous reply in front of the next one.
// RTU frames carry no transaction number: a copy that comes after the next request went out, in
// the shape of that request's reply, reads as its reply. What protects the host is time. Bytes
// that come after a reply was taken (a second copy of it, a copy of an earlier reply, a late
// frame, noise) are evidence about the line, and the guard covers them:
//   - the guard is how long the line must stay with a reply after its last byte before the reply
//     is handed on and the next request may go out; a copy or a different reply of its shape in
//     that time is seen there, where it can do no harm;
//   - it starts at the base (the inter-frame gap; nothing over TCP or with --silence-ms 0), and
//     every delay seen (from a frame to its repeat, or from a reply to bytes behind it) raises it
//     to that delay and half as much again, at least 2 ms more, up to the cap (the time-out);
//   - once nothing has come after any reply for 100 exchanges in a row and for at least 30 s, it
//     goes back to the base (a line whose repeats stop pays for them no longer).
//
// It also keeps the frames seen lately (every reply taken, every other whole frame), so that a
// frame can be recognised as a byte-for-byte copy of an earlier one, and each station's
// turnaround (from the request to its reply), so that a reply that comes much sooner or later
// than the station ever answered can be watched for the PLC's own reply behind it
// (Turnarounds).
//
// Everything here is pure: times are microseconds on the caller's clock.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVector>

#include <deque>

namespace host {

struct RepeatGuardSettings {
    qint64 baseUs = 0;
    qint64 capUs = 300000;
    qint64 cleanUs = 30000000;
    int cleanExchanges = 100;
};

class RepeatGuard {
public:
    // Repeat: a copy of a frame seen before, `delayUs` after it. Late: other bytes, `delayUs`
    // after the last reply's last byte.
    enum class Seen { Repeat, Late };

    explicit RepeatGuard(const RepeatGuardSettings& settings);

    qint64 guardUs() const { return guardUs_; }
    const RepeatGuardSettings& settings() const { return settings_; }

    // A whole frame that came at `atUs`; `request` is the request it was taken as the reply to
    // (empty: none, a frame that was not taken).
    void remember(const QByteArray& frame, const QByteArray& request, qint64 atUs);
    // When `frame` is, byte for byte, a frame remembered within the cap before `atUs` (not at
    // it): the time of the latest such frame, else -1. A frame like a reply to `request` (empty:
    // to none) remembered in that time is no copy here, whatever else it is like: it is what the
    // PLC sends while its values stay as they are.
    qint64 copyOf(const QByteArray& frame, qint64 atUs, const QByteArray& request = {}) const;
    // The same for the frame `bytes` begin with: the time of the latest remembered frame they
    // start with (its length in *length), else -1.
    qint64 copyAtStart(const QByteArray& bytes, qint64 atUs, int* length,
                       const QByteArray& request = {}, bool whole = false) const;

    // Something came `delayUs` after what it follows; the guard grows to cover it.
    void seen(Seen what, qint64 delayUs, qint64 nowUs);
    // An exchange ended; `quiet`: nothing came before its reply or after it.
    void exchangeEnded(bool quiet, qint64 nowUs);

    // Frames seen that were copies of earlier ones.
    quint64 repeats() const { return repeats_; }
    // What the log should say once about the guard, or nothing: when it first grows, grows by a
    // quarter more than was said, reaches the cap, or goes back to the base.
    QString takeNote();

private:
    void setGuard(qint64 us);

    struct Remembered {
        QByteArray frame;
        QByteArray request;
        qint64 atUs;
    };
    static constexpr int kRemembered = 64;

    RepeatGuardSettings settings_;
    qint64 guardUs_;
    qint64 announcedUs_;
    qint64 repeatDelayUs_ = 0;  // the longest of each kind since the guard was last at its base
    qint64 lateDelayUs_ = 0;
    qint64 lastEvidenceUs_ = 0;
    int quietExchanges_ = 0;
    quint64 repeats_ = 0;
    std::deque<Remembered> frames_;
    QString note_;
};

// How long each station takes to answer, from the moment its request was handed to the line to
// the reply's last byte: the fastest and slowest of its last 32 clean replies.
class Turnarounds {
public:
    void add(int station, qint64 us);
    // Sooner than the station's fastest, beyond the tolerance (1 ms, or an eighth of the
    // slowest): no reply of the station's own, as far as it showed; false while the station has no
    // turnaround yet. (A reply later than ever is the PLC's, slower for once, or a late reply that
    // the quiet time and the watch behind a doubtful reply are there for.)
    bool early(int station, qint64 us) const;
    // How long to wait behind a doubtful reply for the station's own: twice its slowest, and
    // 1 ms (a PLC's turnaround varies, more than a few replies show); 0 while the station has no
    // turnaround yet.
    qint64 watchUs(int station) const;

private:
    struct Samples {
        QVector<qint64> us;  // a ring of the last kSamples
        int next = 0;
        qint64 lo = 0;
        qint64 hi = 0;
    };
    static constexpr int kSamples = 32;
    static qint64 toleranceUs(const Samples& s);
    QMap<int, Samples> stations_;
};

}  // namespace host
