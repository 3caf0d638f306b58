// SPDX-License-Identifier: MIT
// The texts tessal-host exchanges with an MQTT broker, apart from the client library:
//
//   PREFIX/LABEL          {"value":V,"quality":"good","ts":"2026-01-05T10:00:00.123Z","unit":"bar"}
//                         V: the engineering value (number, true/false, text or array); a
//                         variable without "type" gives its raw bits or words; null while the
//                         quality is "unknown", and null in place of each element that is not the
//                         PLC's ("unconfirmed": written, neither confirmed nor read back). Retained.
//   PREFIX/LABEL/set      a JSON value ("12.5", "true", "[1,2]", "\"TEXT\"") or the same plain
//                         (12.5, true, 1,2, TEXT for a string variable)
//   PREFIX/LABEL/result   {"outcome":"confirmed"|"refused"|"failed","reason":"...","value":"12.5",
//                          "ts":"..."}   (reason only when not confirmed)
//   PREFIX/status         online / offline (retained; offline is the will)
//   PREFIX/status/stats   {"framesSent":N,"repliesGood":N,"retries":N,"failures":N,"passes":N,
//                          "ts":"..."}
#pragma once

#include "engine/project_file.h"
#include "engine/value_json.h"
#include "engine/value_quality.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <deque>

namespace host {

// UTC, ISO 8601 with milliseconds: "2026-01-05T10:00:00.123Z".
QByteArray utcTimestamp();

// The payload of a value. `value` is the decoded value (a raw variable decodes to its bits or
// words).
QByteArray valuePayload(const TypedValue& value, Quality quality, const QByteArray& ts,
                        const QString& unit);

// Parses a /set payload for variable `v` into values that encodeValues takes.
bool parseSetPayload(const ProjectVariable& v, const QByteArray& payload, QVector<EngValue>* out,
                     QString* error);

enum class WriteOutcome { Confirmed, Refused, Failed };
QByteArray resultPayload(WriteOutcome outcome, const QString& reason, const QString& value,
                         const QByteArray& ts);

// The label of a PREFIX/LABEL/set topic; empty when `topic` is no such topic.
QString labelOfSetTopic(const QString& prefix, const QString& topic);

// Recognises a QoS 1 message that the broker delivers again because it did not see the
// acknowledgement (after a reconnect): it comes with the packet id, topic and payload of the
// first delivery. A broker numbers the messages to one client in turn, so the same id returns
// with another message only after 65535 others; the filter keeps the last `depth` messages.
class DuplicateFilter {
public:
    explicit DuplicateFilter(int depth = 512) : depth_(depth) {}
    // True when the message was seen before; otherwise it is remembered.
    bool seen(int mid, const QString& topic, const QByteArray& payload);

private:
    struct Key {
        int mid;
        QString topic;
        QByteArray payload;
    };
    int depth_;
    std::deque<Key> keys_;
};

}  // namespace host
