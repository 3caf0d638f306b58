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
#include "line/frame_timing.h"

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

struct PassReport {
    quint64 number = 0;
    int requests = 0;
    int retries = 0;
    int failures = 0;
    double milliseconds = 0;
    // Totals of the run so far, shown on the terminal.
    quint64 totalFrames = 0;
    quint64 totalGood = 0;
    quint64 totalRetries = 0;
    quint64 totalFailures = 0;
};

struct PollStats {
    quint64 framesSent = 0;
    quint64 repliesGood = 0;
    quint64 retries = 0;
    quint64 failures = 0;
    quint64 strays = 0;       // runs of bytes dropped while waiting because they were no reply
    quint64 lateReplies = 0;  // bytes that came between exchanges (after a time-out, mostly)
    quint64 echoes = 0;       // echoes of our own requests dropped
    quint64 repeats = 0;      // copies of earlier frames the line delivered (line/repeat_guard.h)
    qint64 guardUs = 0;       // the guard kept after every reply now
    qint64 baseGuardUs = 0;   // and on a clean line
    quint64 passes = 0;
    quint64 overruns = 0;  // passes that ran past the next one's start (--interval)
    double seconds = 0;    // time spent polling, from the first request to the end of the run
};

// One exchange on the line as the poller finished it, for a bus monitor: the request, what came
// back (the bytes handed to the driver) and what the driver made of it.
struct ExchangeRecord {
    qint64 atMs = 0;  // when the exchange ended: milliseconds since the epoch (UTC)
    int station = 0;
    QByteArray request;
    QByteArray reply;
    bool broadcast = false;  // no reply was expected
    ReplyEnd end = ReplyEnd::Timeout;
    int result = 0;  // DataCom's result code
    // Bytes dropped around it: before the request was sent (late replies, noise), while the
    // reply was awaited (strays) and after it; and how many echo bytes of the request.
    QByteArray stale;
    QByteArray strays;
    QByteArray surplus;
    int echoBytes = 0;
};

// What the poller hands to its observers: after a pass, while the line is down (the values are
// going stale) and once at the end of the run.
enum class PassKind { Pass, LineDown, Final };

struct PassModel {
    PassKind kind = PassKind::Pass;
    PassReport pass;         // the counts of this pass (kind Pass)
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
