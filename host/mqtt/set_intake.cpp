// SPDX-License-Identifier: MIT
#include "mqtt/set_intake.h"

#include "engine/outside_text.h"

#include <QMutexLocker>
#include <QRandomGenerator>

namespace host {

namespace {

// Turns /set messages into queued writes and publishes what became of them. On the network thread
// take() sorts a message: the sync token opens the way for writes, and a /set goes to
// setMessage(), which refuses it or submits it. The outcome comes back through writeEnded() on the
// polling thread, where the write id finds the response topic kept in replies_. mutex_ guards
// replies_ and the token's state, while the two atomic flags are also read without it. On a
// connect, connected() must run before publishSyncToken(), because it makes the token.
constexpr int kQos = 1;

// What a /result echoes of a payload: its first characters, decoding no more than that.
QString echoedValue(const QByteArray& payload) {
    // One UTF-8 character takes at most 4 bytes, so an echo of 10 characters, say, needs no more
    // than 40 of them. A payload of many kilobytes is therefore not decoded whole for a short
    // echo.
    const QByteArray head = payload.left(kEchoedValueChars * 4 + 4).trimmed();
    QString text = QString::fromUtf8(head);
    // Both sides are trimmed before they are compared, so white space at the end of a short
    // payload adds no dots.
    if (head.size() < payload.trimmed().size()) text += QStringLiteral("...");
    return shortPrefix(text);
}

// The reasons quote values and labels; in a /result they are cut as the value is.
constexpr int kReasonChars = 240;

// The kind of an admission's refusal, whose log lines are limited together.
const char* refusalKind(Refusal r) {
    // These names differ from the ones setMessage() passes to refuse() itself, so a flood of one
    // kind does not use up the log limit of another.
    switch (r) {
    case Refusal::UnknownVariable: return "unknown label";
    case Refusal::WritesOff: return "writes off";
    case Refusal::NotWritable: return "not writable";
    case Refusal::ImageOnly: return "write mode";
    case Refusal::BadValue: return "value";
    case Refusal::DoesNotFit: return "does not fit";
    case Refusal::Busy: return "busy";
    case Refusal::None: break;
    }
    return "refused";
}

}  // namespace

// limited_ is built from the member log_, because the parameter of nearly the same name has been
// moved from by then. Members are initialised in the order of their declaration, so log_ must stay
// declared before limited_.
SetIntake::SetIntake(const MqttOptions& options, const Project& project, WriteQueue& writes,
                     BrokerClient& client, Log log)
    : options_(options),
      project_(project),
      writes_(project, FrontEnd::Mqtt, options.writes),
      client_(client),
      log_(std::move(log)),
      limited_(log_) {
    // Makes this object the listener of the writes it submits, which is how writeEnded() gets
    // their outcome.
    writes_.attach(&writes, this);
}

QByteArray SetIntake::resultTopic(const QString& label) const {
    return (options_.prefix + QLatin1Char('/') + label + QStringLiteral("/result")).toUtf8();
}

void SetIntake::connected(bool sessionPresent, int broker) {
    duplicates_.connected(sessionPresent, broker);
    QMutexLocker lock(&mutex_);
    // What the broker delivers before this connection's own sync message comes back waited for
    // the host at the broker (its session holds it): the broker hands it over first.
    caughtUp_.store(false);
    // No token is out on this connection yet. Id 0 keeps published() from taking a late answer to
    // an earlier token for this one's, and the invalid timer keeps the grace time from running.
    syncMid_ = 0;
    syncSentAt_.invalidate();
    // The random part tells this run's token from one of an earlier run that the kept session may
    // still deliver, and the counter makes tokens differ between the connections of one run.
    syncToken_ = QByteArray::number(QRandomGenerator::global()->generate64(), 16) + '-' +
                 QByteArray::number(++connections_);
    client_.subscribe(syncTopic(options_.prefix), kQos);
}

void SetIntake::subscribe() {
    client_.subscribe((options_.prefix + QStringLiteral("/+/set")).toUtf8(), kQos);
    // The + stands for exactly one level: it covers PREFIX/pump/set but not PREFIX/hall/pump/set,
    // so a variable labelled hall/pump needs a subscription of its own.
    for (const ProjectVariable& v : project_.variables) {
        if (!v.label.contains(QLatin1Char('/'))) continue;  // not matched by the one-level filter
        client_.subscribe(
            (options_.prefix + QLatin1Char('/') + v.label + QStringLiteral("/set")).toUtf8(), kQos);
    }
}

void SetIntake::publishSyncToken() {
    QMutexLocker lock(&mutex_);
    syncMid_ = client_.publish(syncTopic(options_.prefix), syncToken_, kQos, false);
    // The grace time runs from here and not from the connect, as the connection's other messages
    // go out before the token and may take a while.
    syncSentAt_.start();
}

void SetIntake::subscribed(const QByteArray& filter, int grantedQos) {
    // A granted QoS of 0x80 or more is how MQTT reports a refused subscription. Without the sync
    // topic the token cannot come back, so there is no point in waiting out the grace time.
    if (grantedQos < 0x80 || filter != syncTopic(options_.prefix)) return;
    QMutexLocker lock(&mutex_);
    syncMissing(
        QStringLiteral("the broker refused the subscription to %1").arg(QString::fromUtf8(filter)));
}

void SetIntake::published(int mid, int reason) {
    if (reason < 0x80) return;
    QMutexLocker lock(&mutex_);
    // Id 0 stands for no token sent and must match nothing. Once the token is back, a refusal that
    // arrives late changes nothing.
    if (mid == 0 || mid != syncMid_ || caughtUp_.load()) return;
    syncMissing(QStringLiteral("the broker refused the sync token on %1 (reason 0x%2)")
                    .arg(QString::fromUtf8(syncTopic(options_.prefix)))
                    .arg(reason, 2, 16, QLatin1Char('0')));
}

void SetIntake::checkSync() {
    // Spares the usual pass the lock. checkSyncLocked() tests the flag again, since the token may
    // arrive between this line and the lock.
    if (caughtUp_.load()) return;
    QMutexLocker lock(&mutex_);
    checkSyncLocked();
}

void SetIntake::checkSyncLocked() {
    // Stays quiet until a token is out, and once its loss is known. With a grace of 5000 ms, a
    // check at 4999 ms returns here and one at 5000 ms reports.
    if (caughtUp_.load() || syncMissing_.load() || !syncSentAt_.isValid() ||
        syncSentAt_.elapsed() < kSyncGraceMs)
        return;
    syncMissing(QStringLiteral("its sync token on %1 did not come back within %2 s")
                    .arg(QString::fromUtf8(syncTopic(options_.prefix)))
                    .arg(kSyncGraceMs / 1000));
}

void SetIntake::syncMissing(const QString& why) {
    syncMissing_.store(true);
    // connected() leaves both flags alone, so a connection that drops again and again does not
    // repeat the line. take() clears them when a token comes back.
    if (syncMissingSaid_) return;
    syncMissingSaid_ = true;
    log_(QStringLiteral("mqtt: the host cannot tell a /set sent now from one that waited at the "
                        "broker while it was away: %1; every /set is refused until a token comes "
                        "back (the broker account needs to publish and subscribe to %2; "
                        "--mqtt-queued-writes execute runs /set messages without it)")
             .arg(quotedText(why, 200), quotedText(QString::fromUtf8(syncTopic(options_.prefix)))));
}

// Sets incoming_ before it looks at the topic, because setMessage() and refuse() read it from
// there and must not find the response topic of the message before.
bool SetIntake::take(const BrokerMessage& m) {
    // MQTT 5: where the sender wants the outcome.
    incoming_ = Reply{m.responseTopic, m.correlationData};
    // The host's own topics are its own: a response topic among them is not answered.
    const QByteArray own = options_.prefix.toUtf8() + '/';
    // An answer sent to PREFIX/pump/set, for example, would come back to the host as a new write.
    // Only the response topic is dropped; the /set itself is still handled.
    if (!incoming_.topic.isEmpty() &&
        (incoming_.topic.startsWith(own) ||
         (options_.haDiscovery &&
          incoming_.topic.startsWith(options_.haDiscoveryPrefix.toUtf8() + '/')))) {
        limited_.log(QStringLiteral("response topic"),
                     QStringLiteral("mqtt: response topic %1 lies under the host's own topics; "
                                    "the outcome goes to /result only")
                         .arg(quotedText(QString::fromUtf8(incoming_.topic))));
        incoming_ = Reply();
    }
    if (!caughtUp_.load() && syncTopic(options_.prefix) == m.topic) {
        QMutexLocker lock(&mutex_);
        // A token of an earlier connection does not match. It is taken off the caller's hands all
        // the same, but /set messages go on being treated as having waited.
        if (m.payload == syncToken_) {
            caughtUp_.store(true);
            duplicates_.caughtUp();
            // exchange() clears the flag either way; the good news is logged only when the loss
            // had been logged before.
            if (syncMissing_.exchange(false) && syncMissingSaid_) {
                log_(
                    QStringLiteral("mqtt: the sync token came back: /set messages are taken "
                                   "again"));
                syncMissingSaid_ = false;
            }
        }
        return true;
    }
    const QString label = labelOfSetTopic(options_.prefix, QString::fromUtf8(m.topic));
    if (label.isEmpty()) return false;
    setMessage(m, label);
    return true;
}

void SetIntake::setMessage(const BrokerMessage& m, const QString& label) {
    const QByteArray& payload = m.payload;
    // Tested first, so a retained message reaches neither the duplicate filter nor the admission.
    if (m.retain) {
        refuse("retained", label, payload,
               QStringLiteral("a retained /set message is not executed (it would be "
                              "executed again at every subscription)"));
        return;
    }
    // A QoS 0 message carries no message id to compare, so it skips the filter. A repeated
    // delivery gets no /result of its own, because the first one accounts for the write.
    if (m.qos > 0 && duplicates_.seen(m.mid, QString::fromUtf8(m.topic), payload)) {
        log_(QStringLiteral("mqtt: write %1 = %2 delivered again by the broker; executed once only")
                 .arg(quotedText(label), quotedText(payload.trimmed())));
        return;
    }
    if (payload.size() > kMaxSetPayloadBytes)
        return refuse("too long", label, payload,
                      QStringLiteral("the message has %1 bytes; a /set takes at most %2")
                          .arg(payload.size())
                          .arg(kMaxSetPayloadBytes));
    // A message that waited at the broker is executed when its sender gave it a lifetime (MQTT 5
    // message expiry: the broker drops it once that is over) or when asked to.
    if (!caughtUp_.load() && !options_.executeQueuedWrites && !m.expires) {
        {
            // The grace time is checked here as well, so a /set that comes after it gets the right
            // reason without waiting for the next checkSync(). The inner block releases the lock
            // before refuse() logs and publishes.
            QMutexLocker lock(&mutex_);
            checkSyncLocked();
        }
        if (syncMissing_.load())
            return refuse(
                "no sync", label, payload,
                QStringLiteral("the host cannot tell this /set from one that waited at the broker "
                               "while it was away: its sync token on %1 does not come back (the "
                               "broker account needs to publish and subscribe to it); not "
                               "executed (--mqtt-queued-writes execute runs such writes)")
                    .arg(QString::fromUtf8(syncTopic(options_.prefix))));
        return refuse("waited", label, payload,
                      QStringLiteral("the /set waited at the broker while the host was away (it "
                                     "came before the host's first message of this connection); "
                                     "not executed (--mqtt-queued-writes execute runs such "
                                     "writes)"));
    }
    WriteAnswer answer = writes_.admit(
        label, [&payload](const ProjectVariable& v, QVector<EngValue>* values, QString* why) {
            return parseSetPayload(v, payload, values, why);
        });
    answer.showAs(echoedValue(payload));
    // Held while submitting, so that the outcome (on the poller's thread) finds where it goes.
    QMutexLocker lock(&mutex_);
    // submit() can still turn down an admitted write. It reports into the same answer, so the
    // branch below finds kind and reason in one place for both cases; id 0 means that nothing was
    // queued.
    const quint64 id = answer.ok() ? writes_.submit(answer, &answer) : 0;
    if (id == 0) {
        lock.unlock();
        return refuse(refusalKind(answer.refusal()), label, payload, answer.reason());
    }
    // Only a /set with a response topic takes an entry, and writeEnded() removes it with the
    // outcome, which keeps the map small.
    if (!incoming_.topic.isEmpty()) replies_.insert(id, incoming_);
}

// Answers the message now in hand, since the response topic comes from incoming_; it is therefore
// for the network thread only. Its callers do not hold mutex_ when they get here.
void SetIntake::refuse(const char* kind, const QString& label, const QByteArray& payload,
                       const QString& reason) {
    limited_.log(QLatin1String(kind), QStringLiteral("mqtt: write %1 = %2 refused: %3")
                                          .arg(quotedText(label), quotedText(payload.trimmed()),
                                               quotedText(reason, kReasonChars)));
    const QByteArray result =
        resultPayload(WriteOutcome::Refused, shortPrefix(reason, kReasonChars),
                      echoedValue(payload), utcTimestamp());
    BrokerClient::Batch batch(client_);
    batch.publish(resultTopic(label), result, kQos, false);
    publishReply(batch, incoming_, result);
}

void SetIntake::publishReply(BrokerClient::Batch& batch, const Reply& reply,
                             const QByteArray& payload) {
    if (reply.topic.isEmpty()) return;
    PublishProperties properties;
    // Goes back as it came, so the sender can match the answer to its request.
    properties.correlationData = reply.correlation;
    batch.publish(reply.topic, payload, kQos, false, &properties);
}

void SetIntake::writeEnded(quint64 id, const WriteRequest& w, const WriteResult& result) {
    const ProjectVariable& v = project_.variables[w.variable];
    const QString label = quotedText(v.label);
    const QString value = quotedText(w.text);
    switch (result.outcome) {
    case WriteOutcome::Confirmed:
        log_(QStringLiteral("mqtt: write %1 = %2 confirmed by the PLC").arg(label, value));
        break;
    case WriteOutcome::Sent:
        log_(QStringLiteral("mqtt: write %1 = %2 sent (broadcast: no station answers)")
                 .arg(label, value));
        break;
    case WriteOutcome::Superseded:
        log_(QStringLiteral("mqtt: write %1 = %2 superseded by the later write of %3")
                 .arg(label, value, quotedText(result.replacedBy)));
        break;
    case WriteOutcome::Failed:
    case WriteOutcome::Refused:
        log_(QStringLiteral("mqtt: write %1 = %2 %3: %4")
                 .arg(label, value, QLatin1String(outcomeName(result.outcome)),
                      quotedText(result.reason, kReasonChars)));
        break;
    }
    // The log lines above cut and quote for themselves. What is published is cut in a copy, as
    // result is const.
    WriteResult shown = result;
    shown.reason = shortPrefix(result.reason, kReasonChars);
    shown.replacedBy = shortPrefix(result.replacedBy);
    // The MQTT 5 response topic gets the very payload of /result.
    const QByteArray payload = resultPayload(shown, w.text, utcTimestamp());
    // Waits while setMessage() is between submit() and replies_.insert(), so an outcome that comes
    // at once still finds its response topic. The batch is declared after the lock and is
    // therefore destroyed before the lock is released.
    QMutexLocker lock(&mutex_);
    BrokerClient::Batch batch(client_);
    batch.publish(resultTopic(v.label), payload, kQos, false);
    const auto reply = replies_.find(id);
    if (reply != replies_.end()) {
        publishReply(batch, reply.value(), payload);
        replies_.erase(reply);
    }
}

}  // namespace host
