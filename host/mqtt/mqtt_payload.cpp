// SPDX-License-Identifier: MIT
#include "mqtt/mqtt_payload.h"

#include "engine/json_keys.h"
#include "engine/value_text.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace host {

QByteArray utcTimestamp() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1();
}

QByteArray valuePayload(const TypedValue& value, Quality quality, const QByteArray& ts,
                        const QString& unit, const QString& reason) {
    // Formatted here rather than with QJsonDocument: its numbers are doubles, which would round
    // 64-bit integers and print a float32 such as 0.1 as 0.10000000149011612.
    QByteArray out;
    out.reserve(96);
    out.append("{\"value\":");
    if (quality == Quality::Unknown)
        out.append("null");
    else
        appendJson(&out, value);
    out.append(",\"quality\":\"").append(qualityName(quality)).append('"');
    if (quality == Quality::Bad || quality == Quality::Uncertain) {
        out.append(",\"reason\":");
        appendJsonString(&out, reason);
    }
    out.append(",\"ts\":\"").append(ts).append('"');
    if (!unit.isEmpty()) {
        out.append(",\"unit\":");
        appendJsonString(&out, unit);
    }
    out.append('}');
    return out;
}

QByteArray historyPayload(const QByteArray& valueJson, Quality quality, qint64 changedMs,
                          const QString& unit, const QString& reason) {
    QByteArray out;
    out.reserve(96 + valueJson.size());
    out.append("{\"value\":");
    out.append(quality == Quality::Unknown ? QByteArray("null") : valueJson);
    out.append(",\"quality\":\"").append(qualityName(quality)).append('"');
    if (quality == Quality::Bad || quality == Quality::Uncertain) {
        out.append(",\"reason\":");
        appendJsonString(&out, reason);
    }
    out.append(",\"ts\":\"")
        .append(QDateTime::fromMSecsSinceEpoch(changedMs, Qt::UTC)
                    .toString(Qt::ISODateWithMs)
                    .toLatin1())
        .append('"');
    if (!unit.isEmpty()) {
        out.append(",\"unit\":");
        appendJsonString(&out, unit);
    }
    out.append('}');
    return out;
}

QByteArray historyTopic(const QString& prefix, const QString& label) {
    return (prefix + QLatin1Char('/') + label + QStringLiteral("/history")).toUtf8();
}

bool parseSetPayload(const ProjectVariable& v, const QByteArray& payload, QVector<EngValue>* out,
                     QString* error) {
    const QByteArray text = payload.trimmed();
    if (text.isEmpty()) {
        *error = QStringLiteral("empty message");
        return false;
    }
    const bool stringVar = v.area == 3 && v.format.type == ValueType::String;
    if (text.startsWith('"') || text.startsWith('[')) {
        // A repeated key is refused before the parser sees it: Qt 5's loses the first value (an
        // array or an object) for good, memory a stream of such messages would use up.
        const QByteArray wrapped = "[" + text + "]";
        RepeatedKey repeated;
        if (findRepeatedKey(wrapped, &repeated)) {
            *error = QStringLiteral("not valid here: key \"%1\" repeated").arg(repeated.key);
            return false;
        }
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(wrapped, &err);
        if (err.error != QJsonParseError::NoError) {
            *error = QStringLiteral("not valid JSON: %1").arg(err.errorString());
            return false;
        }
        if (doc.array().size() != 1) {
            *error = QStringLiteral("more than one JSON value: a message carries one");
            return false;
        }
        const QJsonValue value = doc.array().at(0);
        if (value.isString()) {
            if (stringVar) {
                out->clear();
                out->append(EngValue::ofText(value.toString()));
                return true;
            }
            return parseValueText(v.format, v.area, value.toString(), out, error);
        }
        // An array of numbers and booleans: its elements in the plain form, the numbers as
        // written (exact for 64-bit integers).
        const QJsonArray array = value.toArray();
        if (array.isEmpty()) {
            *error = QStringLiteral("an empty array");
            return false;
        }
        for (const QJsonValue& e : array) {
            if (!e.isDouble() && !e.isBool()) {
                *error = QStringLiteral("an array takes numbers and true/false only");
                return false;
            }
        }
        const QByteArray inner = text.mid(1, text.size() - 2);
        return parseValueText(v.format, v.area, QString::fromUtf8(inner), out, error);
    }
    if (text == "null") {
        *error = QStringLiteral("null is no value");
        return false;
    }
    if (stringVar) {
        out->clear();
        out->append(EngValue::ofText(QString::fromUtf8(payload)));
        return true;
    }
    return parseValueText(v.format, v.area, QString::fromUtf8(text), out, error);
}

QByteArray resultPayload(const WriteResult& result, const QString& value, const QByteArray& ts) {
    QByteArray out("{\"outcome\":\"");
    out.append(outcomeName(result.outcome)).append('"');
    if (result.outcome != WriteOutcome::Confirmed) {
        out.append(",\"reason\":");
        appendJsonString(&out, result.reason);
    }
    if (result.outcome == WriteOutcome::Superseded) {
        out.append(",\"supersededBy\":");
        appendJsonString(&out, result.replacedBy);
    }
    out.append(",\"value\":");
    appendJsonString(&out, value);
    out.append(",\"ts\":\"").append(ts).append("\"}");
    return out;
}

QByteArray resultPayload(WriteOutcome outcome, const QString& reason, const QString& value,
                         const QByteArray& ts) {
    WriteResult r;
    r.outcome = outcome;
    r.reason = reason;
    return resultPayload(r, value, ts);
}

QString labelOfSetTopic(const QString& prefix, const QString& topic) {
    static const QString suffix = QStringLiteral("/set");
    if (!topic.startsWith(prefix) || topic.size() <= prefix.size() + 1 + suffix.size() ||
        topic.at(prefix.size()) != QLatin1Char('/') || !topic.endsWith(suffix))
        return QString();
    return topic.mid(prefix.size() + 1, topic.size() - prefix.size() - 1 - suffix.size());
}

QByteArray statusTopic(const QString& prefix) {
    return (prefix + QStringLiteral("/status")).toUtf8();
}

QByteArray syncTopic(const QString& prefix) {
    return (prefix + QStringLiteral("/status/sync")).toUtf8();
}

void DuplicateFilter::remember(std::deque<Key>* keys, const Key& key) {
    keys->push_back(key);
    while (static_cast<int>(keys->size()) > depth_) keys->pop_front();
}

void DuplicateFilter::connected(bool sessionPresent, int broker) {
    caughtUp_ = false;
    std::deque<Key>& before = earlier_[broker_];
    for (const Key& k : current_) remember(&before, k);
    current_.clear();
    broker_ = broker;
    // A new session: nothing this broker sends on it can be a redelivery of its own.
    if (!sessionPresent) earlier_.erase(broker);
}

void DuplicateFilter::caughtUp() {
    caughtUp_ = true;
    earlier_.erase(broker_);  // what it did not deliver again by now it never does
}

bool DuplicateFilter::seen(int mid, const QString& topic, const QByteArray& payload) {
    const Key key{mid, topic, QCryptographicHash::hash(payload, QCryptographicHash::Sha256)};
    if (!caughtUp_) {
        for (auto& broker : earlier_) {
            std::deque<Key>& keys = broker.second;
            for (auto it = keys.begin(); it != keys.end(); ++it) {
                if (!(*it == key)) continue;
                // Sent again on this connection: should this one drop too, it may come once more.
                keys.erase(it);
                remember(&current_, key);
                return true;
            }
        }
    }
    remember(&current_, key);
    return false;
}

}  // namespace host
