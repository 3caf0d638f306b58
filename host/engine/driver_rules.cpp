// SPDX-License-Identifier: MIT
#include "engine/driver_rules.h"

namespace host {

namespace {

int byteAt(const QByteArray& b, int i) { return i < b.size() ? static_cast<quint8>(b[i]) : 0; }

}  // namespace

QVector<int> bitsOfBuffer(const QByteArray& buffer, int count) {
    const int n = count < 0 ? buffer.size() : count;
    QVector<int> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) out.append(byteAt(buffer, i));
    return out;
}

QVector<int> wordsOfBuffer(const QByteArray& buffer, int count) {
    const int n = count < 0 ? buffer.size() / 2 : count;
    QVector<int> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i)
        out.append(byteAt(buffer, 2 * i) | (byteAt(buffer, 2 * i + 1) << 8));
    return out;
}

QByteArray bufferOfWords(const QVector<int>& words) {
    QByteArray out;
    out.reserve(2 * words.size());
    for (int w : words) {
        out.append(static_cast<char>(w & 0xFF));
        out.append(static_cast<char>((w >> 8) & 0xFF));
    }
    return out;
}

}  // namespace host
