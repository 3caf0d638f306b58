// SPDX-License-Identifier: MIT
#include "mqtt/topic_ownership.h"

#include "engine/outside_text.h"
#include "mqtt/mqtt_options.h"

#include <QHash>
#include <QVector>

namespace host {

namespace {

// The longest topic MQTT carries, in bytes (a two-byte length).
constexpr int kMaxTopicBytes = 65535;
// The longest suffix the host adds to a label's topic.
constexpr int kLongestSuffix = 7;         // "/result"
constexpr int kLongestHistorySuffix = 8;  // "/history"

// Code points MQTT forbids in a topic (control characters) or that a receiver may refuse
// (noncharacters).
bool unfitCodePoint(uint u) {
    // The last test masks off the plane and the lowest bit, so it matches the final two code
    // points of every plane: U+FFFE and U+FFFF, U+1FFFE and U+1FFFF, up to U+10FFFF.
    return u <= 0x1F || (u >= 0x7F && u <= 0x9F) || (u >= 0xFDD0 && u <= 0xFDEF) ||
           (u & 0xFFFE) == 0xFFFE;
}

}  // namespace

// The first problem found wins. The text returned is a sentence fragment: topicOwnershipProblems
// sets it between the quoted label and "and cannot be a topic", so a new reason must read well
// there.
QString labelTopicProblem(const QString& label, bool history) {
    if (label.isEmpty()) return QStringLiteral("is empty");
    const QString level = topicLevelProblem(label);
    if (!level.isEmpty()) return level;
    for (int i = 0; i < label.size(); ++i) {
        const QChar c = label.at(i);
        // A high surrogate at the very end fails the bounds test and falls through to the lone
        // surrogate check.
        if (c.isHighSurrogate() && i + 1 < label.size() && label.at(i + 1).isLowSurrogate()) {
            const uint u = QChar::surrogateToUcs4(c, label.at(i + 1));
            // A pair encodes U+10000 or above, beyond the control ranges, so only the noncharacter
            // test can match here.
            if (unfitCodePoint(u))
                return QStringLiteral("holds the noncharacter U+%1, which a topic cannot carry")
                    .arg(u, 4, 16, QLatin1Char('0'));
            // Steps over the low half, which the next turn would otherwise report as a lone
            // surrogate.
            ++i;
            continue;
        }
        if (c.isSurrogate())
            return QStringLiteral("holds a lone surrogate (\\u%1), which is no character")
                .arg(c.unicode(), 4, 16, QLatin1Char('0'));
        if (unfitCodePoint(c.unicode()))
            return QStringLiteral(
                       "holds the control character \\u%1, which MQTT does not allow "
                       "in a topic")
                .arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    const QStringList levels = label.split(QLatin1Char('/'));
    // Whole levels are compared, case included: "status" and "status/x" are refused, "statusbar"
    // and "Pump/status" pass.
    if (levels.first() == QLatin1String("status"))
        return QStringLiteral(
            "would publish on PREFIX/status or under it, which the host keeps "
            "for its own state");
    // A label of the single level "set" passes, as no shorter label stands before it. "Pump/set"
    // is refused even when the project has no "Pump"; the message gets that name by cutting the
    // last level and its slash (8 - 3 - 1 = 4 characters kept).
    if (levels.size() > 1 &&
        (levels.last() == QLatin1String("set") || levels.last() == QLatin1String("result") ||
         (history && levels.last() == QLatin1String("history"))))
        return QStringLiteral(
                   "ends in the level \"%1\": its value topic would be taken for the "
                   "/%1 topic of \"%2\"")
            .arg(levels.last(), quotedText(label.left(label.size() - levels.last().size() - 1)));
    return QString();
}

QStringList topicOwnershipProblems(const QString& prefix, const Project& project, bool history) {
    const int longestSuffix = history ? kLongestHistorySuffix : kLongestSuffix;
    QStringList problems;
    // Maps a topic's UTF-8 bytes to the index of the first variable that made it.
    QHash<QByteArray, int> byTopic;
    for (int i = 0; i < project.variables.size(); ++i) {
        const QString& label = project.variables[i].label;
        const QString why = labelTopicProblem(label, history);
        if (!why.isEmpty()) {
            problems << QStringLiteral("the label \"%1\" %2 and cannot be a topic")
                            .arg(quotedText(label), why);
            // A refused label stays out of byTopic, so a repeat of it gets its own line here and
            // not a duplicate's.
            continue;
        }
        const QByteArray topic = (prefix + QLatin1Char('/') + label).toUtf8();
        // The limit counts UTF-8 bytes and must leave room for the longest suffix: with the prefix
        // "plant" and no history, a label may take 65535 - 7 - 6 = 65522 bytes.
        if (topic.size() + longestSuffix > kMaxTopicBytes) {
            problems << QStringLiteral("the label \"%1\" makes a topic longer than MQTT's %2 bytes")
                            .arg(quotedText(label))
                            .arg(kMaxTopicBytes);
            continue;
        }
        const auto it = byTopic.constFind(topic);
        if (it != byTopic.constEnd()) {
            problems << QStringLiteral("the labels \"%1\" and \"%2\" make the one topic \"%3\"")
                            .arg(quotedText(project.variables[it.value()].label), quotedText(label),
                                 quotedText(QString::fromUtf8(topic)));
            // The first index is kept, so labels 0, 3 and 5 making one topic are reported as the
            // pairs 0 and 3, then 0 and 5.
            continue;
        }
        byTopic.insert(topic, i);
    }
    return problems;
}

}  // namespace host
