// SPDX-License-Identifier: MIT
#include "engine/typed_value.h"

#include "engine/driver_rules.h"

#include <QStringList>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace host {

namespace {

struct TypeInfo {
    ValueType type;
    const char* name;
    int registers;
};

const TypeInfo kTypes[] = {
    {ValueType::Bool, "bool", 1},       {ValueType::Int16, "int16", 1},
    {ValueType::UInt16, "uint16", 1},   {ValueType::Int32, "int32", 2},
    {ValueType::UInt32, "uint32", 2},   {ValueType::Float32, "float32", 2},
    {ValueType::Int64, "int64", 4},     {ValueType::UInt64, "uint64", 4},
    {ValueType::Float64, "float64", 4}, {ValueType::String, "string", 1},
};

const char* const kOrderNames[] = {"ABCD", "CDAB", "BADC", "DCBA"};

bool isIntegerType(ValueType t) {
    switch (t) {
    case ValueType::Int16:
    case ValueType::UInt16:
    case ValueType::Int32:
    case ValueType::UInt32:
    case ValueType::Int64:
    case ValueType::UInt64: return true;
    default: return false;
    }
}
bool isSignedType(ValueType t) {
    return t == ValueType::Int16 || t == ValueType::Int32 || t == ValueType::Int64;
}
bool isFloatType(ValueType t) { return t == ValueType::Float32 || t == ValueType::Float64; }
bool isNumericType(ValueType t) { return isIntegerType(t) || isFloatType(t); }

// Range of an integer type as text, for messages.
QString rangeText(ValueType t) {
    switch (t) {
    case ValueType::Int16: return QStringLiteral("-32768..32767");
    case ValueType::UInt16: return QStringLiteral("0..65535");
    case ValueType::Int32: return QStringLiteral("-2147483648..2147483647");
    case ValueType::UInt32: return QStringLiteral("0..4294967295");
    case ValueType::Int64: return QStringLiteral("-9223372036854775808..9223372036854775807");
    case ValueType::UInt64: return QStringLiteral("0..18446744073709551615");
    default: return QString();
    }
}

qint64 minOf(ValueType t) {
    switch (t) {
    case ValueType::Int16: return -32768;
    case ValueType::Int32: return std::numeric_limits<qint32>::min();
    case ValueType::Int64: return std::numeric_limits<qint64>::min();
    default: return 0;
    }
}
quint64 maxOf(ValueType t) {
    switch (t) {
    case ValueType::Int16: return 32767;
    case ValueType::UInt16: return 65535;
    case ValueType::Int32: return 2147483647u;
    case ValueType::UInt32: return 4294967295u;
    case ValueType::Int64: return quint64(std::numeric_limits<qint64>::max());
    case ValueType::UInt64: return std::numeric_limits<quint64>::max();
    default: return 0;
    }
}

bool wordsReversed(WordOrder o) { return o == WordOrder::CDAB || o == WordOrder::DCBA; }
bool bytesSwapped(WordOrder o) { return o == WordOrder::BADC || o == WordOrder::DCBA; }
quint16 swap16(quint16 v) { return static_cast<quint16>((v >> 8) | (v << 8)); }

// The `n` registers of an element starting at register `first`, as one number whose most
// significant register comes first in the value order.
quint64 gatherBits(const QByteArray& image, int first, int n, WordOrder order) {
    quint64 bits = 0;
    for (int k = 0; k < n; ++k) {
        quint16 r = wordAt(image, first + (wordsReversed(order) ? n - 1 - k : k));
        if (bytesSwapped(order)) r = swap16(r);
        bits = (bits << 16) | r;
    }
    return bits;
}

void scatterBits(QByteArray* image, int first, int n, WordOrder order, quint64 bits) {
    for (int k = n - 1; k >= 0; --k) {
        quint16 r = static_cast<quint16>(bits & 0xFFFF);
        bits >>= 16;
        if (bytesSwapped(order)) r = swap16(r);
        putWord(image, first + (wordsReversed(order) ? n - 1 - k : k), r);
    }
}

double applyScale(double raw, const ValueFormat& f) {
    // A scale of 1/n is applied as a division by n: 3 x 0.1 would give 0.30000000000000004,
    // 3 / 10 gives the double nearest to 0.3.
    double v = raw * f.scale;
    if (f.scale != 0 && std::fabs(f.scale) < 1) {
        const double inverse = 1.0 / f.scale;
        const double whole = std::nearbyint(inverse);
        if (std::fabs(inverse - whole) <= 1e-9 * std::fabs(whole)) v = raw / whole;
    }
    v += f.offset;
    return v == 0 ? 0.0 : v;  // no "-0"
}

EngValue decodeNumber(const ValueFormat& f, quint64 bits) {
    double raw = 0;
    bool single = false;
    switch (f.type) {
    case ValueType::Int16: raw = static_cast<qint16>(bits); break;
    case ValueType::UInt16: raw = static_cast<quint16>(bits); break;
    case ValueType::Int32: raw = static_cast<qint32>(bits); break;
    case ValueType::UInt32: raw = static_cast<quint32>(bits); break;
    case ValueType::Int64: raw = static_cast<double>(static_cast<qint64>(bits)); break;
    case ValueType::UInt64: raw = static_cast<double>(bits); break;
    case ValueType::Float32: {
        const quint32 b32 = static_cast<quint32>(bits);
        float fl;
        std::memcpy(&fl, &b32, sizeof fl);
        raw = fl;
        single = true;
        break;
    }
    case ValueType::Float64: std::memcpy(&raw, &bits, sizeof raw); break;
    default: break;
    }
    if (!f.scaled()) {
        if (isSignedType(f.type)) {
            const int shift = 64 - 16 * registersPerElement(f.type);
            return EngValue::ofInt(static_cast<qint64>(bits << shift) >> shift);
        }
        if (isIntegerType(f.type)) return EngValue::ofUInt(bits);
        return EngValue::ofReal(raw, single);
    }
    EngValue v = EngValue::ofReal(std::isfinite(raw) ? applyScale(raw, f) : raw, single);
    v.scaled = true;
    return v;
}

QString decodeString(const QByteArray& image, int count, WordOrder order) {
    QString text;
    text.reserve(2 * count);
    for (int i = 0; i < count; ++i) {
        quint16 r = wordAt(image, i);
        if (order == WordOrder::BADC) r = swap16(r);
        for (const int c : {r >> 8, r & 0xFF}) {
            if (c == 0) return text;  // a string ends at its first NUL
            // ASCII only: any other byte is shown as the replacement character, not guessed at.
            text.append(c < 0x80 ? QChar(c) : QChar(0xFFFD));
        }
    }
    return text;
}

// One scalar of a value text: true/false, 0x hex, a decimal integer, or a decimal number.

// The value as a double, for scaling and the float types.
bool toDouble(const EngValue& v, double* out) {
    switch (v.kind) {
    case EngValue::Kind::Int: *out = static_cast<double>(v.i); return true;
    case EngValue::Kind::UInt: *out = static_cast<double>(v.u); return true;
    case EngValue::Kind::Real: *out = v.d; return true;
    default: return false;
    }
}

QString shown(const EngValue& v) { return displayValue(v); }

// The raw integer of `v` for an integer type, or an error.
bool rawInteger(const ValueFormat& f, const EngValue& v, quint64* bits, QString* error) {
    const QString type = QLatin1String(valueTypeName(f.type));
    const qint64 lo = minOf(f.type);
    const quint64 hi = maxOf(f.type);
    auto outOfRange = [&](const QString& raw) {
        *error =
            f.scaled()
                ? QStringLiteral("%1 gives the raw value %2, which does not fit %3 (%4)")
                      .arg(shown(v), raw, type, rangeText(f.type))
                : QStringLiteral("%1 does not fit %2 (%3)").arg(shown(v), type, rangeText(f.type));
        return false;
    };
    if (!f.scaled() && v.kind == EngValue::Kind::Int) {
        if (v.i < lo || (v.i > 0 && quint64(v.i) > hi)) return outOfRange(shown(v));
        *bits = static_cast<quint64>(v.i);
        return true;
    }
    if (!f.scaled() && v.kind == EngValue::Kind::UInt) {
        if (v.u > hi) return outOfRange(shown(v));
        *bits = v.u;
        return true;
    }
    double d = 0;
    if (!toDouble(v, &d)) {
        *error = QStringLiteral("%1 is not a number").arg(shown(v));
        return false;
    }
    const double raw = f.scaled() ? (d - f.offset) / f.scale : d;
    const double whole = std::nearbyint(raw);
    if (!std::isfinite(raw) || std::fabs(raw - whole) > 1e-9 * std::max(1.0, std::fabs(whole))) {
        if (!f.scaled()) {
            *error = QStringLiteral("%1 is not a whole number, as %2 needs").arg(shown(v), type);
        } else {
            QByteArray nearest;
            appendReal(&nearest, EngValue::ofReal(applyScale(whole, f)), true);
            *error = QStringLiteral(
                         "%1 is not a whole multiple of the scale %2 (offset %3); the "
                         "nearest value %4 can take is %5")
                         .arg(shown(v))
                         .arg(f.scale)
                         .arg(f.offset)
                         .arg(type, QString::fromLatin1(nearest));
        }
        return false;
    }
    QByteArray rawText;
    appendReal(&rawText, EngValue::ofReal(whole), false);
    // 2^63 and 2^64 are exact doubles; every double below them converts without overflow.
    if (whole < static_cast<double>(lo) || whole >= 18446744073709551616.0 ||
        (whole >= 0 && static_cast<quint64>(whole) > hi))
        return outOfRange(QString::fromLatin1(rawText));
    *bits =
        whole < 0 ? static_cast<quint64>(static_cast<qint64>(whole)) : static_cast<quint64>(whole);
    return true;
}

bool rawFloat(const ValueFormat& f, const EngValue& v, quint64* bits, QString* error) {
    double d = 0;
    if (!toDouble(v, &d)) {
        *error = QStringLiteral("%1 is not a number").arg(shown(v));
        return false;
    }
    const double raw = f.scaled() ? (d - f.offset) / f.scale : d;
    if (f.type == ValueType::Float32) {
        const float fl = static_cast<float>(raw);
        if (!std::isfinite(fl)) {
            *error = QStringLiteral("%1 does not fit float32 (at most about 3.4e38)").arg(shown(v));
            return false;
        }
        quint32 b = 0;
        std::memcpy(&b, &fl, sizeof b);
        *bits = b;
        return true;
    }
    if (!std::isfinite(raw)) {
        *error = QStringLiteral("%1 gives no finite float64").arg(shown(v));
        return false;
    }
    std::memcpy(bits, &raw, sizeof raw);
    return true;
}

// A bit or a bool register: true/false, or the numbers 0 and 1.
bool rawBool(const EngValue& v, bool* on, QString* error) {
    if (v.kind == EngValue::Kind::Bool) {
        *on = v.b;
        return true;
    }
    double d = -1;
    if (toDouble(v, &d) && (d == 0 || d == 1)) {
        *on = d == 1;
        return true;
    }
    *error = QStringLiteral("%1 is not a bit value: true, false, 1 or 0").arg(shown(v));
    return false;
}

void appendNumber(QByteArray* out, const EngValue& v) {
    char buf[32];
    std::to_chars_result r{};
    if (v.kind == EngValue::Kind::Int)
        r = std::to_chars(buf, buf + sizeof buf, v.i);
    else
        r = std::to_chars(buf, buf + sizeof buf, v.u);
    out->append(buf, static_cast<int>(r.ptr - buf));
}

}  // namespace

// Number text for display and JSON; non-finite values as "nan", "inf", "-inf".
void appendReal(QByteArray* out, const EngValue& v, bool scaledDigits) {
    char buf[64];
    const double d = v.d;
    if (std::isnan(d)) {
        out->append("nan");
        return;
    }
    if (std::isinf(d)) {
        out->append(d < 0 ? "-inf" : "inf");
        return;
    }
    std::to_chars_result r{};
    const float asFloat = static_cast<float>(d);
    if (v.singlePrecision && std::isfinite(asFloat)) {
        r = std::to_chars(buf, buf + sizeof buf, asFloat);  // the shortest text of the float
    } else if (scaledDigits) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 15);
    } else {
        r = std::to_chars(buf, buf + sizeof buf, d);  // the shortest text of the double
    }
    out->append(buf, static_cast<int>(r.ptr - buf));
}

void appendValueText(QByteArray* out, const EngValue& v) {
    if (v.unknown) {
        out->append('?');
        return;
    }
    switch (v.kind) {
    case EngValue::Kind::Bool: out->append(v.b ? "true" : "false"); break;
    case EngValue::Kind::Int:
    case EngValue::Kind::UInt: appendNumber(out, v); break;
    case EngValue::Kind::Real: appendReal(out, v, v.scaled); break;
    case EngValue::Kind::Text: out->append('"').append(v.text.toUtf8()).append('"'); break;
    }
}

QString displayValue(const EngValue& value) {
    QByteArray b;
    appendValueText(&b, value);
    return QString::fromUtf8(b);
}

QString displayValue(const TypedValue& value) {
    QByteArray b;
    for (int i = 0; i < value.elements.size(); ++i) {
        if (i) b.append(' ');
        appendValueText(&b, value.elements[i]);
    }
    return QString::fromUtf8(b);
}

const char* valueTypeName(ValueType type) {
    for (const TypeInfo& t : kTypes)
        if (t.type == type) return t.name;
    return "";
}

bool valueTypeFromName(const QString& name, ValueType* out) {
    for (const TypeInfo& t : kTypes)
        if (name == QLatin1String(t.name)) {
            *out = t.type;
            return true;
        }
    return false;
}

const char* wordOrderName(WordOrder order) { return kOrderNames[static_cast<int>(order)]; }

bool wordOrderFromName(const QString& name, WordOrder* out) {
    for (int i = 0; i < 4; ++i)
        if (name == QLatin1String(kOrderNames[i])) {
            *out = static_cast<WordOrder>(i);
            return true;
        }
    return false;
}

void elementSpan(const ValueFormat& format, int area, int count, int element, int* first, int* n) {
    if (area != 3 || !format.typed()) {
        *first = element;
        *n = 1;
    } else if (format.type == ValueType::String) {
        *first = 0;
        *n = count;
    } else {
        *n = registersPerElement(format.type);
        *first = element * *n;
    }
}

int registersPerElement(ValueType type) {
    for (const TypeInfo& t : kTypes)
        if (t.type == type) return t.registers;
    return 1;
}

bool EngValue::operator==(const EngValue& o) const {
    if (unknown || o.unknown) return unknown == o.unknown;
    if (kind != o.kind) return false;
    switch (kind) {
    case Kind::Bool: return b == o.b;
    case Kind::Int: return i == o.i;
    case Kind::UInt: return u == o.u;
    case Kind::Real:
        return (d == o.d || (std::isnan(d) && std::isnan(o.d))) &&
               singlePrecision == o.singlePrecision;
    case Kind::Text: return text == o.text;
    }
    return false;
}

QString checkFormat(const ValueFormat& f, int area, int count) {
    const QString type = QLatin1String(valueTypeName(f.type));
    if (!f.typed()) {
        if (f.scaled()) return QStringLiteral("\"scale\" and \"offset\" need a \"type\"");
        if (f.wordOrderGiven)
            return QStringLiteral("\"wordOrder\" needs a multi-register \"type\"");
        return QString();
    }
    if (area != 3 && f.type != ValueType::Bool)
        return QStringLiteral("type %1 needs registers (area 3); a bit area holds bool only")
            .arg(type);
    if (f.scaled() && !isNumericType(f.type))
        return QStringLiteral("\"scale\" and \"offset\" apply to numbers, not to type %1")
            .arg(type);
    if (!std::isfinite(f.scale) || f.scale == 0 || !std::isfinite(f.offset))
        return QStringLiteral(
            "\"scale\" must be a finite number other than 0, \"offset\" a finite number");
    const int n = registersPerElement(f.type);
    if (f.wordOrderGiven) {
        if (f.type == ValueType::String) {
            if (f.wordOrder != WordOrder::ABCD && f.wordOrder != WordOrder::BADC)
                return QStringLiteral(
                           "a string takes wordOrder ABCD (first character in the high "
                           "byte) or BADC (in the low byte), not %1")
                    .arg(QLatin1String(wordOrderName(f.wordOrder)));
        } else if (n < 2) {
            return QStringLiteral(
                       "\"wordOrder\" applies to types of two or more registers and to "
                       "strings, not to %1")
                .arg(type);
        }
    }
    if (count % n != 0)
        return QStringLiteral(
                   "type %1 takes %2 registers per value; count %3 is not a multiple of %2")
            .arg(type)
            .arg(n)
            .arg(count);
    return QString();
}

int elementCount(const ValueFormat& f, int area, int count) {
    if (area != 3 || !f.typed()) return count;
    if (f.type == ValueType::String) return 1;
    return count / registersPerElement(f.type);
}

TypedValue decodeValue(const ValueFormat& f, int area, int count, const QByteArray& image) {
    TypedValue v;
    const int elements = elementCount(f, area, count);
    v.array = elements > 1;
    v.elements.reserve(elements);
    if (area != 3) {
        for (int i = 0; i < count; ++i) {
            const int bit = i < image.size() ? static_cast<quint8>(image[i]) : 0;
            v.elements.append(f.type == ValueType::Bool ? EngValue::ofBool(bit != 0)
                                                        : EngValue::ofInt(bit));
        }
        return v;
    }
    if (f.type == ValueType::String) {
        v.elements.append(EngValue::ofText(decodeString(image, count, f.wordOrder)));
        return v;
    }
    const int n = registersPerElement(f.type);
    for (int e = 0; e < elements; ++e) {
        if (f.type == ValueType::Raw) {
            v.elements.append(EngValue::ofInt(wordAt(image, e)));
        } else if (f.type == ValueType::Bool) {
            v.elements.append(EngValue::ofBool(wordAt(image, e) != 0));
        } else {
            v.elements.append(decodeNumber(f, gatherBits(image, e * n, n, f.wordOrder)));
        }
    }
    return v;
}

bool encodeValues(const ValueFormat& f, int area, int count, const QVector<EngValue>& values,
                  QByteArray* image, QString* error) {
    const int elements = elementCount(f, area, count);
    if (values.isEmpty()) {
        *error = QStringLiteral("no value given");
        return false;
    }
    if (values.size() > elements) {
        *error = QStringLiteral("%1 values for a variable of %2").arg(values.size()).arg(elements);
        return false;
    }
    QByteArray out;
    if (area != 3) {
        for (const EngValue& v : values) {
            bool on = false;
            if (!rawBool(v, &on, error)) return false;
            out.append(static_cast<char>(on ? 1 : 0));
        }
        *image = out;
        return true;
    }
    if (f.type == ValueType::String) {
        const EngValue& v = values.first();
        if (v.kind != EngValue::Kind::Text) {
            *error = QStringLiteral("%1 is not a text, as a string variable needs").arg(shown(v));
            return false;
        }
        if (v.text.size() > 2 * count) {
            *error =
                QStringLiteral("a text of %1 characters does not fit %2 registers (%3 characters)")
                    .arg(v.text.size())
                    .arg(count)
                    .arg(2 * count);
            return false;
        }
        for (const QChar c : v.text) {
            if (c.unicode() == 0 || c.unicode() > 0x7F) {
                *error = QStringLiteral("a string takes ASCII characters only, not U+%1")
                             .arg(c.unicode(), 4, 16, QLatin1Char('0'));
                return false;
            }
        }
        out.fill('\0', 2 * count);  // the rest of the variable is filled with NUL
        const QByteArray ascii = v.text.toLatin1();
        for (int i = 0; i < count; ++i) {
            const int hi = 2 * i < ascii.size() ? static_cast<quint8>(ascii[2 * i]) : 0;
            const int lo = 2 * i + 1 < ascii.size() ? static_cast<quint8>(ascii[2 * i + 1]) : 0;
            quint16 r = static_cast<quint16>((hi << 8) | lo);
            if (f.wordOrder == WordOrder::BADC) r = swap16(r);
            putWord(&out, i, r);
        }
        *image = out;
        return true;
    }
    const int n = registersPerElement(f.type);
    out.fill('\0', 2 * n * values.size());
    for (int e = 0; e < values.size(); ++e) {
        const EngValue& v = values[e];
        quint64 bits = 0;
        if (f.type == ValueType::Raw) {
            // A plain register: 0..65535, or -32768..-1 as its 16-bit two's complement.
            double d = 0;
            if (!toDouble(v, &d) || d != std::floor(d) || d < -32768 || d > 65535) {
                *error = QStringLiteral("%1 does not fit a 16-bit register").arg(shown(v));
                return false;
            }
            bits = static_cast<quint16>(static_cast<int>(d) & 0xFFFF);
        } else if (f.type == ValueType::Bool) {
            bool on = false;
            if (!rawBool(v, &on, error)) return false;
            bits = on ? 1 : 0;
        } else if (isIntegerType(f.type)) {
            if (v.kind == EngValue::Kind::Bool || v.kind == EngValue::Kind::Text) {
                *error = QStringLiteral("%1 is not a number").arg(shown(v));
                return false;
            }
            if (!rawInteger(f, v, &bits, error)) return false;
        } else {
            if (!rawFloat(f, v, &bits, error)) return false;
        }
        scatterBits(&out, e * n, n, f.wordOrder, bits);
    }
    *image = out;
    return true;
}

}  // namespace host
