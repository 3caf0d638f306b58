// SPDX-License-Identifier: MIT
#include "engine/driver_rules.h"

namespace host {

namespace {

int byteAt(const QByteArray& b, int i) { return i < b.size() ? static_cast<quint8>(b[i]) : 0; }

}  // namespace

quint16 wordAt(const QByteArray& buffer, int index) {
    return static_cast<quint16>(byteAt(buffer, 2 * index) | (byteAt(buffer, 2 * index + 1) << 8));
}

void putWord(QByteArray* buffer, int index, quint16 value) {
    (*buffer)[2 * index] = static_cast<char>(value & 0xFF);
    (*buffer)[2 * index + 1] = static_cast<char>(value >> 8);
}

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

}  // namespace host
