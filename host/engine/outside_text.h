// SPDX-License-Identifier: MIT
// Text that comes from outside (a broker's topic or payload, a project file, the line) on its way
// to a log, a terminal or a reply: control and format characters are escaped (\xNN, \uNNNN), so
// that nobody can forge a log line or drive the operator's terminal, and the text is cut to a
// stated length, marked with "..." and the number of characters left out.
#pragma once

#include <QByteArray>
#include <QString>

namespace host {

// The most characters of an outside text that a log line quotes.
constexpr int kQuotedTextChars = 64;
// The most characters of a write's value that a reply (MQTT /result) echoes.
constexpr int kEchoedValueChars = 64;

// `text` escaped, and cut after `maxChars` characters of the original.
QString quotedText(const QString& text, int maxChars = kQuotedTextChars);
// The same for bytes taken as UTF-8 (malformed sequences show as U+FFFD).
QString quotedText(const QByteArray& bytes, int maxChars = kQuotedTextChars);
// The first `maxChars` characters of `text` (whole characters: a surrogate pair is not split),
// with "..." when it was cut; nothing is escaped (for a JSON string, which escapes itself).
QString shortPrefix(const QString& text, int maxChars = kEchoedValueChars);

}  // namespace host
