// SPDX-License-Identifier: MIT
#include "vars/address.h"

#include <QStringList>

#include "core/int32_math.h"

int32_t convertAddress(int32_t area, const QString& text) {
    // Only 0, 1 and 2 take the byte.bit form; the area is compared unsigned, so negative areas
    // take the word form like 3 and above.
    if (static_cast<uint32_t>(area) > 2u) {
        return text.toInt(nullptr, 10) / 2;  // a text that does not convert counts as 0
    }
    if (text.indexOf(QLatin1Char('.'), 0, Qt::CaseSensitive) < 0) return -1;
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    const int32_t byte = parts.at(0).toInt(nullptr, 10);
    const int32_t bit = parts.at(1).toInt(nullptr, 10);
    // byte * 8 + bit in 32-bit two's complement arithmetic
    return wrapAdd(static_cast<int32_t>(static_cast<uint32_t>(byte) * 8u), bit);
}
