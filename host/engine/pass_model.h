// SPDX-License-Identifier: MIT
// The pass model: what one polling pass learned, as the poller hands it to every observer (the
// terminal view, the values file, the MQTT bridge): every variable's value with its quality,
// where each element comes from and when the value last changed, the counts of the pass and the
// statistics of the run so far. Observers get copies; nothing here refers back to the poller.
#pragma once

#include "engine/line_health.h"
#include "engine/typed_value.h"
#include "engine/value_quality.h"
#include "engine/value_states.h"
#include "engine/write_outcome.h"
#include "line/rtu_line.h"

#include <QByteArray>
#include <QString>
#include <QVector>

namespace host {

struct ValueRow {
    QString label;
    int area = 0;
    QString address;
    int station = 0;
    bool polled = true;   // false: a broadcast variable, written only
    QVector<int> values;  // bits 0/1, words 0..65535
    // A variable with a "type": its format (unit included) and its engineering value, decoded
    // from `values`.
    bool typed = false;
    ValueFormat format;
    TypedValue value;
    Quality quality = Quality::Unknown;
    QString qualityReason;  // why the quality is bad
    // Where each value comes from; empty: all read from the PLC.
    QVector<ValueSource> sources;
    bool stationAnswered = true;  // false: its station never gave a good reply
    // When the value or its quality last changed as the host saw it: milliseconds since the
    // epoch (UTC); -1 before the first pass that read it.
    qint64 changedMs = -1;
    ValueSource sourceOf(int i) const {
        return i < sources.size() ? sources[i] : ValueSource::Read;
    }
    // The value is the PLC's as far as the host knows: read, or written and acknowledged.
    bool known(int i) const {
        const ValueSource s = sourceOf(i);
        return s == ValueSource::Read || s == ValueSource::Written;
    }
};

// Marks the elements of a typed row's value whose registers or bits are not all known.
void markUnknownElements(ValueRow* row);
// A good typed row whose value holds a NaN or an infinity is bad, with the reason: JSON shows
// such a value as null, which would otherwise read as good and unknown at once.
void markNonFiniteValue(ValueRow* row);

// The counts of one pass (those of the run so far are in PollStats).
struct PassCounts {
    quint64 number = 0;
    int requests = 0;
    int retries = 0;
    int failures = 0;
    double milliseconds = 0;
};

// The counts of one station over the run: its exchanges, as PollStats counts them for the line.
// Broadcasts (station 0) are answered by nobody and count for the line only.
struct StationCounts {
    int station = 0;
    quint64 requests = 0;  // requests sent to it
    quint64 good = 0;      // good replies
    quint64 retries = 0;   // replies that were not good; the request goes out again
    quint64 failures = 0;  // requests given up
    quint64 timeouts = 0;  // exchanges that ended without a byte of reply
};

struct PollStats {
    quint64 framesSent = 0;
    quint64 repliesGood = 0;
    quint64 retries = 0;
    quint64 failures = 0;
    quint64 timeouts = 0;     // exchanges that ended without a byte of reply
    quint64 strays = 0;       // runs of bytes dropped while waiting because they were no reply
    quint64 lateReplies = 0;  // bytes that came between exchanges (after a time-out, mostly)
    quint64 echoes = 0;       // echoes of our own requests dropped
    quint64 repeats = 0;      // copies of earlier frames the line delivered (line/repeat_guard.h)
    qint64 guardUs = 0;       // the guard kept after every reply now
    qint64 baseGuardUs = 0;   // and on a clean line
    quint64 passes = 0;
    quint64 overruns = 0;  // passes that ran past the next one's start (--interval)
    // Slow reads (--interval) that did not fit the gap before the next pass and waited for a
    // later one; once per gap and variable.
    quint64 slowDeferred = 0;
    // While the line is down: the attempts to open it (to connect) that failed, or ended at once,
    // and the time without a line, outages of the run added up (the one going on included).
    quint64 openFailures = 0;
    double downSeconds = 0;
    double seconds = 0;  // time spent polling, from the first request to the end of the run
    // The passes' own times added up, and the last pass's.
    double passSeconds = 0;
    double lastPassSeconds = 0;
    // Every station the project polls or writes to but 0, in ascending order.
    QVector<StationCounts> stations;
    // How the writes of the gateway's front ends (the broker's /set, Sparkplug commands, the
    // page) ended so far, refusals of the write admission included (engine/write_queue.h).
    WriteCounts writes;
};

// One exchange on the line as the poller finished it, for a bus monitor: the request, what the
// line made of it (the reply handed to the driver, the bytes dropped around it: line/rtu_line.h)
// and what the driver made of the reply. Handed to the observers during the call only: one
// copies what it keeps.
struct ExchangeRecord {
    qint64 atMs;  // when the exchange ended: milliseconds since the epoch (UTC)
    int station;
    const QByteArray& request;
    const Exchange& line;
    int result;  // DataCom's result code
    // Added to a time of the line's clock (line.sentUs, line.requestEndUs, ...), it gives
    // microseconds since the epoch (UTC): one reading of both clocks, so that the time between
    // two of them stays as the line measured it.
    qint64 lineToWallUs;
    // A time of the line's clock on the wall clock; -1 (none) stays -1.
    qint64 wallUs(qint64 lineUs) const { return lineUs < 0 ? lineUs : lineUs + lineToWallUs; }
};

// What the poller hands to its observers: after a pass, while the line is down (the values are
// going stale) and once at the end of the run.
enum class PassKind { Pass, LineDown, Final };

struct PassModel {
    PassKind kind = PassKind::Pass;
    PassCounts pass;         // the counts of this pass (kind Pass)
    QVector<ValueRow> rows;  // every variable of the project, in its order
    PollStats stats;
    // Which stations answer, as of the last pass (engine/line_health.h), and the line's state.
    QVector<StationStatus> stations;
    LineState line = LineState::Unknown;
};

// A label as people are shown it: control and format characters (which would move the cursor or
// break the line) as \xNN or \uNNNN escapes.
QString printableLabel(const QString& label);

}  // namespace host
