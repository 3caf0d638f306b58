// SPDX-License-Identifier: MIT
#include "engine/json_keys.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPair>

#include <algorithm>
#include <vector>

namespace host {

namespace {

// One open object or array.
struct Container {
    bool object = false;
    bool expectKey = true;                 // object: the next string is a key
    int index = 0;                         // array: the element being read
    QString key;                           // object: the key of the value being read
    QHash<QString, QPair<int, int>> keys;  // object: each key's line and column
};

// A string token's text; Qt decodes the escapes.
QString decodeString(const QByteArray& token, bool escaped) {
    if (!escaped) return QString::fromUtf8(token.mid(1, token.size() - 2));
    return QJsonDocument::fromJson('[' + token + ']').array().at(0).toString();
}

QString pathOf(const std::vector<Container>& open) {
    QString path;
    for (std::size_t i = 0; i + 1 < open.size(); ++i) {
        const Container& c = open[i];
        if (c.object)
            path += (path.isEmpty() ? QString() : QStringLiteral(".")) + c.key;
        else
            path += QStringLiteral("[%1]").arg(c.index);
    }
    return path;
}

}  // namespace

bool findRepeatedKey(const QByteArray& json, RepeatedKey* out) {
    std::vector<Container> open;
    const int n = json.size();
    int line = 1;
    int column = 1;
    // Columns count characters: a UTF-8 continuation byte starts none.
    auto step = [&](char c) {
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++column;
        }
    };
    for (int i = 0; i < n;) {
        const char c = json[i];
        if (c == '"') {
            const int atLine = line;
            const int atColumn = column;
            bool escaped = false;
            int end = i + 1;
            while (end < n && json[end] != '"') {
                if (json[end] == '\\') {
                    escaped = true;
                    ++end;
                }
                ++end;
            }
            end = std::min(end, n - 1);
            for (int k = i; k <= end; ++k) step(json[k]);
            const QByteArray token = json.mid(i, end + 1 - i);
            i = end + 1;
            if (open.empty() || !open.back().object || !open.back().expectKey) continue;
            Container& object = open.back();
            const QString key = decodeString(token, escaped);
            const auto first = object.keys.constFind(key);
            if (first != object.keys.constEnd()) {
                if (out) {
                    out->key = key;
                    out->path = pathOf(open);
                    out->line = atLine;
                    out->column = atColumn;
                    out->firstLine = first->first;
                    out->firstColumn = first->second;
                }
                return true;
            }
            object.keys.insert(key, qMakePair(atLine, atColumn));
            object.key = key;
            object.expectKey = false;
            continue;
        }
        switch (c) {
        case '{':
        case '[': {
            Container opened;
            opened.object = c == '{';
            open.push_back(std::move(opened));
            break;
        }
        case '}':
        case ']':
            if (!open.empty()) open.pop_back();
            break;
        case ',':
            if (!open.empty()) {
                if (open.back().object)
                    open.back().expectKey = true;
                else
                    ++open.back().index;
            }
            break;
        default: break;
        }
        step(c);
        ++i;
    }
    return false;
}

}  // namespace host
