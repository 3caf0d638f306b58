// SPDX-License-Identifier: MIT
// The JSON bridge's own queue of retained state messages (values, statistics, health) that wait
// for room in the broker client's in-flight window (broker/broker_client.h: room()), so that a
// line that offers more than the broker takes grows no queue without bound:
//
//   - Per topic only the newest message waits: a newer one takes the place of the last waiting
//     message of its topic when both are of one kind (for a value: its quality), and keeps that
//     message's place in the order.
//   - A message of another kind (a change of quality) never takes the place of one of another
//     kind: it waits as a message of its own, after those before it. At most kMaxPerTopic
//     messages of one topic wait; beyond that (a quality that changes faster than the broker takes
//     messages) the newest takes the place of the last one waiting, and kindMerged counts it.
//   - The messages go out in the order of their topic's first change since it last went out.
//   - After seal() the messages waiting then take no newer one (the connection they were for was
//     lost, and each is a change that a store must not lose): a newer one waits after them,
//     within the same bound per topic.
//
// So at most kMaxPerTopic messages per topic wait, and each waiting message is the topic's value
// as it stood at that change. Not thread-safe: its owner guards it.
#pragma once

#include <QByteArray>
#include <QHash>

#include <deque>

namespace host {

class PublishQueue {
public:
    static constexpr int kMaxPerTopic = 4;

    struct Message {
        QByteArray topic;
        QByteArray payload;
        int qos = 1;
        int kind = 0;  // messages of one topic and kind merge
    };

    enum class Put {
        Queued,      // waits as a message of its own
        Merged,      // took the place of a waiting one of its topic and kind
        KindMerged,  // took the place of one of another kind: kMaxPerTopic of its topic waited
    };
    Put put(const QByteArray& topic, const QByteArray& payload, int qos, int kind);
    // The oldest waiting message; false when none waits.
    bool take(Message* out);
    // What waits now is merged with nothing newer (at the bound per topic excepted).
    void seal() { sealedBefore_ = front_ + messages_.size(); }

    int size() const { return int(messages_.size()); }
    bool empty() const { return messages_.empty(); }

    struct Counts {
        quint64 merged = 0;      // messages that took the place of one of their kind
        quint64 kindMerged = 0;  // ... of another kind, or sealed, at the bound
    };
    const Counts& counts() const { return counts_; }

private:
    struct Topic {
        quint64 last = 0;  // the sequence number of its last waiting message
        int waiting = 0;
    };
    std::deque<Message> messages_;
    quint64 front_ = 0;         // the sequence number of messages_.front()
    quint64 sealedBefore_ = 0;  // messages with a lower sequence number take no newer one
    QHash<QByteArray, Topic> topics_;
    Counts counts_;
};

}  // namespace host
