// SPDX-License-Identifier: MIT
// When the MQTT bridge publishes a variable's value:
//   - its quality changed: at once, whatever the deadband and the minimum interval;
//   - its value changed: once an element has moved by more than the variable's "deadband" (in
//     engineering units; 0: any change) from the value last published, and no sooner than
//     --mqtt-min-interval-ms after the last publication of that variable. A change held back by
//     the minimum interval is not lost: the value then current goes out once the interval is over;
//   - unchanged (or within the deadband): again every --mqtt-interval-s, with its value as it is.
#pragma once

#include "engine/project_file.h"
#include "engine/value_quality.h"

#include <QByteArray>
#include <QVector>

namespace host {

class PublishPolicy {
public:
    // `minIntervalMs`: the shortest time between two publications of one variable for a value
    // change; `republishMs`: an unchanged value goes out again after this long (0: never).
    PublishPolicy(const Project& project, qint64 minIntervalMs, qint64 republishMs);

    enum class Decision {
        Publish,  // now
        Hold,     // changed, but the minimum interval is not over: ask again later
        Same,     // nothing to publish (unchanged, or within the deadband)
    };
    // Whether variable `index` is published now. `key` is the exact text of value and quality
    // (what decides a change at all).
    Decision decide(int index, const TypedValue& value, Quality quality, const QByteArray& key,
                    qint64 nowMs) const;
    bool due(int index, const TypedValue& value, Quality quality, const QByteArray& key,
             qint64 nowMs) const {
        return decide(index, value, quality, key, nowMs) == Decision::Publish;
    }
    // Whether the periodic republish of variable `index` is due (whatever its value).
    bool republishDue(int index, qint64 nowMs) const {
        const qint64 at = sent_[index].atMs;
        return at < 0 || (republishMs_ > 0 && nowMs - at >= republishMs_);
    }
    // Whether `key` differs from what was last published of variable `index` (value, quality or
    // reason): a change, rather than a periodic republish.
    bool changed(int index, const QByteArray& key) const {
        return sent_[index].atMs < 0 || sent_[index].key != key;
    }
    // The variable was published at `nowMs` with this value.
    void published(int index, const TypedValue& value, Quality quality, const QByteArray& key,
                   qint64 nowMs);

private:
    // Whether `value` lies within the deadband of what was last published.
    bool withinDeadband(int index, const TypedValue& value) const;

    struct Sent {
        QByteArray key;
        TypedValue value;
        Quality quality = Quality::Unknown;
        qint64 atMs = -1;  // -1: never published
    };
    QVector<double> deadband_;
    QVector<Sent> sent_;
    qint64 minIntervalMs_;
    qint64 republishMs_;
};

}  // namespace host
