// SPDX-License-Identifier: MIT
#include "mqtt/publish_queue.h"

namespace host {

// Holds messages in arrival order under running sequence numbers. topics_ keeps the number of each
// topic's last waiting message; less front_, it is that message's index: with front_ 10, number 12
// is messages_[2]. put() overwrites that message or appends, and take() must raise front_ with
// each pop to keep the indexes right.
PublishQueue::Put PublishQueue::put(const QByteArray& topic, const QByteArray& payload, int qos,
                                    int kind) {
    Topic& t = topics_[topic];
    if (t.waiting > 0) {
        Message& last = messages_[size_t(t.last - front_)];
        const bool sameKind = last.kind == kind && t.last >= sealedBefore_;
        if (sameKind || t.waiting >= kMaxPerTopic) {
            last.payload = payload;
            last.qos = qos;
            last.kind = kind;
            ++(sameKind ? counts_.merged : counts_.kindMerged);
            return sameKind ? Put::Merged : Put::KindMerged;
        }
    }
    messages_.push_back(Message{topic, payload, qos, kind});
    t.last = front_ + messages_.size() - 1;
    ++t.waiting;
    return Put::Queued;
}

bool PublishQueue::take(Message* out) {
    if (messages_.empty()) return false;
    *out = std::move(messages_.front());
    messages_.pop_front();
    ++front_;
    const auto t = topics_.find(out->topic);
    // The entry goes with its last message, so topics_ does not grow with topics that fell silent.
    if (t != topics_.end() && --t->waiting == 0) topics_.erase(t);
    return true;
}

}  // namespace host
