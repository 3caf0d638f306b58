// SPDX-License-Identifier: MIT
#include "engine/value_text.h"

#include <QStringList>

#include <charconv>
#include <cmath>
#include <cstring>

namespace host {

namespace {

bool parseScalar(const QString& token, EngValue* out, QString* error) {
    const QString t = token.trimmed();
    if (t.isEmpty()) {
        *error = QStringLiteral("empty value");
        return false;
    }
    if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
        *out = EngValue::ofBool(true);
        return true;
    }
    if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
        *out = EngValue::ofBool(false);
        return true;
    }
    const QByteArray a = t.toLatin1();
    const char* first = a.constData();
    const char* last = first + a.size();
    if (a.size() > 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X')) {
        quint64 u = 0;
        const auto r = std::from_chars(first + 2, last, u, 16);
        if (r.ec == std::errc() && r.ptr == last) {
            *out = EngValue::ofUInt(u);
            return true;
        }
        *error = r.ec == std::errc::result_out_of_range
                     ? QStringLiteral("%1 is too large").arg(t)
                     : QStringLiteral("\"%1\" is not a number").arg(t);
        return false;
    }
    qint64 i = 0;
    auto r = std::from_chars(first, last, i);
    if (r.ec == std::errc() && r.ptr == last) {
        // "-0" is the negative zero of IEEE 754, which a float keeps (0x80000000 in float32);
        // an integer type takes it as 0.
        *out = i == 0 && a[0] == '-' ? EngValue::ofReal(-0.0) : EngValue::ofInt(i);
        return true;
    }
    if (r.ec == std::errc::result_out_of_range && a[0] != '-') {
        quint64 u = 0;
        r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
            *out = EngValue::ofUInt(u);
            return true;
        }
    }
    if (r.ec == std::errc::result_out_of_range) {
        *error = QStringLiteral("%1 is too large").arg(t);
        return false;
    }
    // A decimal fraction or an exponent. Only digits, signs, a point and an exponent may make
    // it up: from_chars alone would also take "nan", "inf" and "1p3" style texts.
    const bool plainDecimal =
        a[0] != '+' && std::strspn(first, "0123456789+-.eE") == static_cast<size_t>(a.size());
    double d = 0;
    if (plainDecimal) {
        r = std::from_chars(first, last, d);
        if (r.ec == std::errc() && r.ptr == last && std::isfinite(d)) {
            *out = EngValue::ofReal(d);
            return true;
        }
    }
    *error = QStringLiteral("\"%1\" is not a number").arg(t);
    return false;
}

}  // namespace

bool parseValueText(const ValueFormat& f, int area, const QString& text, QVector<EngValue>* out,
                    QString* error) {
    out->clear();
    if (area == 3 && f.type == ValueType::String) {
        out->append(EngValue::ofText(text));
        return true;
    }
    for (const QString& part : text.split(QLatin1Char(','))) {
        EngValue v;
        if (!parseScalar(part, &v, error)) return false;
        out->append(v);
    }
    return true;
}

}  // namespace host
