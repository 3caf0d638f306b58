// SPDX-License-Identifier: MIT
#include "engine/outside_text.h"

#include <algorithm>

namespace host {

namespace {

// Where to cut `text` after `maxChars` characters without splitting a surrogate pair.
int cutAt(const QString& text, int maxChars) {
    if (text.size() <= maxChars) return text.size();
    int at = std::max(0, maxChars);
    if (at > 0 && text.at(at - 1).isHighSurrogate() && text.at(at).isLowSurrogate()) --at;
    return at;
}

// Control, format and separator characters as \xNN or \uNNNN (a lone surrogate too); the rest
// as it is. A backslash stays one: an escape is known by what follows it.
QString escaped(const QString& text) {
    QString out;
    out.reserve(text.size());
    auto escape = [&out](uint u) {
        out += u <= 0xFF ? QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'))
                         : QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
    };
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        uint u = c.unicode();
        int n = 1;  // UTF-16 units of this character
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            u = QChar::surrogateToUcs4(c, text.at(i + 1));
            n = 2;
        } else if (c.isSurrogate()) {
            escape(u);
            continue;
        }
        const QChar::Category cat = QChar::category(u);
        if (cat == QChar::Other_Control || cat == QChar::Separator_Line ||
            cat == QChar::Separator_Paragraph || cat == QChar::Other_Format ||
            cat == QChar::Other_NotAssigned)
            escape(u);
        else
            out += text.mid(i, n);
        i += n - 1;
    }
    return out;
}

}  // namespace

QString quotedText(const QString& text, int maxChars) {
    const int at = cutAt(text, maxChars);
    QString out = escaped(text.left(at));
    if (at < text.size()) out += QStringLiteral("... (%1 more characters)").arg(text.size() - at);
    return out;
}

QString quotedText(const QByteArray& bytes, int maxChars) {
    // Only as much as is shown is decoded: a megabyte of payload costs nothing here.
    const int take = int(std::min<qint64>(bytes.size(), qint64(maxChars) * 4 + 4));
    const QString head = QString::fromUtf8(bytes.constData(), take);
    const int at = cutAt(head, maxChars);
    QString out = escaped(head.left(at));
    if (at < head.size() || take < bytes.size())
        out += QStringLiteral("... (%1 bytes in all)").arg(bytes.size());
    return out;
}

QString shortPrefix(const QString& text, int maxChars) {
    const int at = cutAt(text, maxChars);
    return at < text.size() ? text.left(at) + QStringLiteral("...") : text;
}

}  // namespace host
