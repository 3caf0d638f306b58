// SPDX-License-Identifier: MIT
// Shared pieces of the fuzz targets: turning fuzz bytes into driver inputs, and a check macro that
// stops the run on a broken property (libFuzzer records the input as a crash).
#pragma once

#include "driver/tessal_driver.h"
#include "fuzz_check.h"
#include "vars/address.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fz {

// Values that sit on the edges the driver has to survive: signs, byte and word limits, the ends of
// the image areas and of the 32-bit range.
inline int32_t edgeValue(FuzzedDataProvider& in) {
    static const int32_t kEdges[] = {INT32_MIN,
                                     INT32_MIN + 1,
                                     -65545,
                                     -65536,
                                     -9,
                                     -8,
                                     -1,
                                     0,
                                     1,
                                     2,
                                     3,
                                     4,
                                     7,
                                     8,
                                     9,
                                     255,
                                     256,
                                     1023,
                                     1024,
                                     1025,
                                     65535,
                                     65536,
                                     65543,
                                     65544,
                                     65545,
                                     131072,
                                     INT32_MAX - 8,
                                     INT32_MAX};
    return kEdges[in.ConsumeIntegralInRange<size_t>(0, sizeof(kEdges) / sizeof(kEdges[0]) - 1)];
}

// Mostly a small number in [lo, hi], sometimes an edge value, sometimes any 32-bit value.
inline int32_t number(FuzzedDataProvider& in, int32_t lo, int32_t hi) {
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    if (kind < 208) return in.ConsumeIntegralInRange<int32_t>(lo, hi);
    if (kind < 248) return edgeValue(in);
    return in.ConsumeIntegral<int32_t>();
}

// An area number: mostly 0..3, sometimes one without an image.
inline int32_t area(FuzzedDataProvider& in) { return number(in, 0, 4); }

// An address text: mostly "byte.bit" or a decimal number built from fuzz numbers, sometimes raw
// characters (signs, several points, non-digits, non-Latin text).
inline QString addressText(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
    case 1:
        return QString::number(number(in, 0, 300)) + QLatin1Char('.') +
               QString::number(number(in, 0, 9));
    case 2: return QString::number(number(in, 0, 600));
    case 3: {
        const std::string raw = in.ConsumeRandomLengthString(24);
        return QString::fromUtf8(raw.data(), int(raw.size()));
    }
    case 4: {
        const std::string raw = in.ConsumeRandomLengthString(24);
        return QString::fromLatin1(raw.data(), int(raw.size()));
    }
    default: {
        const std::string raw = in.ConsumeRandomLengthString(32);
        return QString(reinterpret_cast<const QChar*>(raw.data()), int(raw.size() / 2));
    }
    }
}

inline QByteArray bytes(FuzzedDataProvider& in, size_t maxLength) {
    const std::string raw = in.ConsumeRandomLengthString(maxLength);
    return QByteArray(raw.data(), int(raw.size()));
}

// A count: mostly small, now and then one of the edge values (negative, area-sized, huge), or one
// of the two counts whose expected reply length comes out as -1, "any length": -6 bytes of a bit
// area (-6 + 5) and -3 words (2 * -3 + 5).
inline int32_t count(FuzzedDataProvider& in) {
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    if (kind < 244) return in.ConsumeIntegralInRange<int32_t>(0, 40);
    if (kind < 250) return kind % 2 ? -6 : -3;
    return edgeValue(in);
}

// A PlcVar with every field from the input. `converted` makes address/count consistent with the
// address text, as a host that uses PLCAddressChangeIntef would do.
inline PlcVar plcVar(FuzzedDataProvider& in, const ComInfo& ci) {
    PlcVar v{};
    v.hostType = number(in, -1, 13);
    v.hostId = number(in, -1, 5);
    v.direction = number(in, 0, 2);
    v.frameVariant = ci.frameVariant;
    v.linkId = in.ConsumeBool() ? ci.linkId : number(in, 0, 3);
    v.resultCode = 0;
    v.label = in.ConsumeBool() ? QString() : QStringLiteral("label");
    v.addressText = addressText(in);
    v.area = area(in);
    v.address = in.ConsumeBool() ? convertAddress(v.area, v.addressText) : number(in, 0, 600);
    v.station = number(in, 0, 4);
    v.count = count(in);
    v.param1 = in.ConsumeBool() ? -1 : number(in, 0, 2);
    v.param2 = number(in, 0, 2);
    v.value = bytes(in, 64);
    return v;
}

inline QList<PlcVarDef> defs(FuzzedDataProvider& in, int maxDefs) {
    QList<PlcVarDef> out;
    const int n = in.ConsumeIntegralInRange<int>(0, maxDefs);
    for (int i = 0; i < n; ++i) {
        PlcVarDef d{};
        d.hostFlags = in.ConsumeIntegral<uint8_t>();
        d.area = uint8_t(in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(0, 3)
                                          : in.ConsumeIntegral<uint8_t>());
        d.station = uint8_t(in.ConsumeIntegralInRange<int>(0, 4));
        d.addressText = addressText(in);
        d.label = QStringLiteral("def%1").arg(i);
        d.count = count(in);
        out.append(d);
    }
    return out;
}

// Settings as a host may hand them over, including the ones the driver must survive
// (maxBlockLength below 1, negative retry limits, odd mode values).
inline void settings(FuzzedDataProvider& in, ComInfo& ci) {
    ci.maxBlockLength = number(in, 1, 32);
    ci.defaultStation = number(in, 0, 4);
    ci.retryLimit = number(in, -1, 3);
    ci.retryCount = in.ConsumeBool() ? 0 : number(in, -1, 3);
    ci.multiStation = number(in, 0, 1);
    ci.frameVariant = in.ConsumeIntegralInRange<int32_t>(0, 7) == 0 ? 1 : 0;
    ci.linkId = number(in, 0, 2);
    ci.writeMode = in.ConsumeIntegralInRange<int32_t>(0, 3) ? 2 : number(in, 0, 3);
    ci.cycleFinished = number(in, 0, 1);
    ci.callbackArg = in.ConsumeIntegral<int32_t>();
}

inline bool isResultCode(int32_t r) {
    if (r == 0 || r == 1 || r == 100) return true;
    for (int base : {10, 40, 70, 110, 140, 170})
        if (r > base && r <= base + 12) return true;
    return false;
}

}  // namespace fz
