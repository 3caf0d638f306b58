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
//   PREFIX/LABEL/result   {"outcome":"confirmed"|"superseded"|"failed"|"refused","reason":"...",
//                          "supersededBy":"13","value":"12.5","ts":"..."}   (reason only when
//                          not confirmed; supersededBy, the value that took its place, only
//                          when superseded; value: the /set payload, at most its first 64
//                          characters)
//   PREFIX/status         online / offline (retained; offline is the will)
//   PREFIX/status/line    up / degraded / down, PREFIX/status/station/N  up / down (retained;
//                         health_topics.h)
//   PREFIX/LABEL/history  with --store: a change that could not be published while the broker
//                         was away, once it is back, in order: the payload of PREFIX/LABEL with
//                         the time it changed as "ts". Not retained, QoS 1.
//   PREFIX/status/stats   {"framesSent":N,"repliesGood":N,"retries":N,"failures":N,"passes":N,
//                          "repeats":N,"guardMs":X,"ts":"...","openFailures":N,"downSeconds":S,
//                          and the counters of the queue for the broker: "valuesSent",
//                          "valuesMerged", "valuesHeldBack", "qualityMerged", "valuesWaiting",
//                          "queueBound", and "store":{...} with --store}
#pragma once

#include "engine/project_file.h"
#include "engine/value_json.h"
#include "engine/value_quality.h"
#include "engine/write_queue.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <deque>
#include <map>

namespace host {

// UTC, ISO 8601 with milliseconds: "2026-01-05T10:00:00.123Z".
QByteArray utcTimestamp();

// The payload of a value. `value` is the decoded value (a raw variable decodes to its bits or
// words); `reason` goes with a bad quality.
QByteArray valuePayload(const TypedValue& value, Quality quality, const QByteArray& ts,
                        const QString& unit, const QString& reason = QString());

// The payload of a stored change (PREFIX/LABEL/history): that of a value, from the value's JSON
// text as appendJson made it, the time it changed as "ts".
QByteArray historyPayload(const QByteArray& valueJson, Quality quality, qint64 changedMs,
                          const QString& unit, const QString& reason = QString());
// PREFIX/LABEL/history.
QByteArray historyTopic(const QString& prefix, const QString& label);

// Parses a /set payload for variable `v` into values that encodeValues takes.
bool parseSetPayload(const ProjectVariable& v, const QByteArray& payload, QVector<EngValue>* out,
                     QString* error);

// The /result payload of a write whose value was `value`.
QByteArray resultPayload(const WriteResult& result, const QString& value, const QByteArray& ts);
QByteArray resultPayload(WriteOutcome outcome, const QString& reason, const QString& value,
                         const QByteArray& ts);

// The label of a PREFIX/LABEL/set topic; empty when `topic` is no such topic.
QString labelOfSetTopic(const QString& prefix, const QString& topic);
// PREFIX/status: online, or offline (the will).
QByteArray statusTopic(const QString& prefix);
// PREFIX/status/sync: the host's own token after every (re)connect (mqtt/set_intake.h).
QByteArray syncTopic(const QString& prefix);

// Recognises a QoS 1 message that the broker delivers again because it did not see the
// acknowledgement. A broker sends a message again only on a later connection of the same
// session (never twice on one connection), with the packet id, topic and payload of the first
// delivery, and before anything published after that connection was made. libmosquitto does not
// hand on the DUP flag, so a redelivery is known by that: the id, topic and payload of a message
// taken on an earlier connection of this session, delivered before the host caught up (its own
// sync message of this connection came back: caughtUp). From then on every message is new: the
// broker's packet ids wrap after 65 535, and a later write with the id, topic and payload of an
// earlier one is a write all the same. A connection to a broker that lost the session (no
// session present: restarted without persistence, say) forgets what that broker delivered.
// With a list of brokers the messages are kept per broker, and a redelivery is looked for among
// those of every broker (the nodes of a cluster share a session): catching up on one forgets
// only its own. Payloads are kept as digests; each connection keeps its last `depth` messages (a
// broker has far fewer in flight).
class DuplicateFilter {
public:
    explicit DuplicateFilter(int depth = 1024) : depth_(depth) {}
    // A connection to broker `broker` of the list was made; `sessionPresent` as its CONNACK
    // says.
    void connected(bool sessionPresent, int broker = 0);
    // The host's own sync message of this connection came back: nothing delivered from now on
    // is a redelivery.
    void caughtUp();
    // True when the message is a redelivery; otherwise it is remembered.
    bool seen(int mid, const QString& topic, const QByteArray& payload);

private:
    struct Key {
        int mid;
        QString topic;
        QByteArray digest;
        bool operator==(const Key& o) const {
            return mid == o.mid && topic == o.topic && digest == o.digest;
        }
    };
    void remember(std::deque<Key>* keys, const Key& key);
    int depth_;
    bool caughtUp_ = false;
    int broker_ = 0;           // that of this connection
    std::deque<Key> current_;  // taken on this connection
    // Per broker: taken on the session's earlier connections, until caught up on it.
    std::map<int, std::deque<Key>> earlier_;
};

}  // namespace host
