// SPDX-License-Identifier: MIT
#include "sparkplug/sparkplug_payload.h"

#include "sparkplug/sparkplug_b.pb.h"

#include "engine/outside_text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <cstring>
#include <string>

namespace host::sparkplug {

namespace pb = tessal::sparkplug;

// Turns metric descriptions into protobuf payload bytes, and reads commands and the JSON STATE
// message of a host back into checked values. A MetricValue carries a type that decides which one
// of its fields counts; the encoder and the comparison both go by it. On the way in, decodeCommand
// takes each metric's value field as it came and, where the metric names a datatype, has
// readCommandField check it against that type. The three readers that can fail return false with a
// reason and write their result only once every check has passed.
const char* dataTypeName(DataType type) {
    switch (type) {
    case DataType::Unknown: return "Unknown";
    case DataType::Int8: return "Int8";
    case DataType::Int16: return "Int16";
    case DataType::Int32: return "Int32";
    case DataType::Int64: return "Int64";
    case DataType::UInt8: return "UInt8";
    case DataType::UInt16: return "UInt16";
    case DataType::UInt32: return "UInt32";
    case DataType::UInt64: return "UInt64";
    case DataType::Float: return "Float";
    case DataType::Double: return "Double";
    case DataType::Boolean: return "Boolean";
    case DataType::String: return "String";
    }
    // Reached only by a value that is no enumerator, such as a number cast to DataType.
    return "";
}

bool isSigned(DataType type) {
    return type == DataType::Int8 || type == DataType::Int16 || type == DataType::Int32 ||
           type == DataType::Int64;
}

bool isUnsigned(DataType type) {
    return type == DataType::UInt8 || type == DataType::UInt16 || type == DataType::UInt32 ||
           type == DataType::UInt64;
}

// The type is kept with the null, since a null still goes out with its datatype and equals only a
// null of the same type.
MetricValue MetricValue::null(DataType t) {
    MetricValue v;
    v.type = t;
    v.isNull = true;
    return v;
}

// The type must be a signed one: setValue and operator== read i for those alone, and nothing here
// checks it or the range.
MetricValue MetricValue::ofInt(DataType t, qint64 x) {
    MetricValue v;
    v.type = t;
    v.i = x;
    return v;
}

MetricValue MetricValue::ofUInt(DataType t, quint64 x) {
    MetricValue v;
    v.type = t;
    v.u = x;
    return v;
}

MetricValue MetricValue::ofReal(DataType t, double x) {
    MetricValue v;
    v.type = t;
    v.d = x;
    return v;
}

MetricValue MetricValue::ofBool(bool x) {
    MetricValue v;
    v.type = DataType::Boolean;
    v.b = x;
    return v;
}

MetricValue MetricValue::ofString(const QString& x) {
    MetricValue v;
    v.type = DataType::String;
    v.s = x;
    return v;
}

// Compares only the field the type selects, so leftovers in the others never matter. Two nulls of
// one type are equal whatever they hold.
bool MetricValue::operator==(const MetricValue& o) const {
    if (type != o.type || isNull != o.isNull) return false;
    if (isNull) return true;
    if (isSigned(type)) return i == o.i;
    if (isUnsigned(type)) return u == o.u;
    switch (type) {
    case DataType::Float:
    case DataType::Double:
        // A NaN differs from itself, so without the second test an unchanged NaN would compare as
        // a change. Float values are compared as the doubles held here, before setValue narrows
        // them.
        return d == o.d || (std::isnan(d) && std::isnan(o.d));  // bit-exact enough for tests
    case DataType::Boolean: return b == o.b;
    case DataType::String: return s == o.s;
    default: return true;
    }
}

namespace {

// The length is passed along because a string may contain a NUL byte, at which a plain C string
// would end.
std::string utf8(const QString& s) {
    const QByteArray b = s.toUtf8();
    return std::string(b.constData(), size_t(b.size()));
}

void setValue(pb::Payload::Metric* m, const MetricValue& v, bool withType) {
    // Done before the null check, so a null metric carries its datatype too.
    if (withType) m->set_datatype(quint32(v.type));
    if (v.isNull) {
        m->set_is_null(true);
        return;
    }
    switch (v.type) {
    // Signed values up to 32 bits travel as the two's complement of their 32-bit form.
    case DataType::Int8:
    case DataType::Int16:
    // For example, an Int8 of -5 goes out as 0xfffffffb, that is 4294967291.
    case DataType::Int32: m->set_int_value(quint32(qint32(v.i))); break;
    case DataType::UInt8:
    case DataType::UInt16:
    case DataType::UInt32: m->set_int_value(quint32(v.u)); break;
    case DataType::Int64: m->set_long_value(quint64(v.i)); break;
    case DataType::UInt64: m->set_long_value(v.u); break;
    case DataType::Float: m->set_float_value(float(v.d)); break;
    case DataType::Double: m->set_double_value(v.d); break;
    case DataType::Boolean: m->set_boolean_value(v.b); break;
    case DataType::String: m->set_string_value(utf8(v.s)); break;
    case DataType::Unknown: break;
    }
}

// A property set is two parallel lists, matched by position: one key and one value are added
// together. The new value is the last one, so the caller must fill it in before adding another
// property.
void addProperty(pb::Payload::PropertySet* set, const char* key, DataType type) {
    set->add_keys(key);
    set->add_values()->set_type(quint32(type));
}

}  // namespace

QByteArray encodePayload(const PayloadDesc& payload) {
    pb::Payload p;
    p.set_timestamp(payload.timestamp);
    if (payload.hasSeq) p.set_seq(payload.seq);
    p.mutable_metrics()->Reserve(int(payload.metrics.size()));
    for (const MetricDesc& d : payload.metrics) {
        pb::Payload::Metric* m = p.add_metrics();
        // An empty name is left out, and the alias is then what identifies the metric.
        if (!d.name.isEmpty()) m->set_name(utf8(d.name));
        if (d.hasAlias) m->set_alias(d.alias);
        // Zero means that the metric has no timestamp of its own.
        if (d.timestamp != 0) m->set_timestamp(d.timestamp);
        if (d.historical) m->set_is_historical(true);
        setValue(m, d.value, d.withType);
        // With All, the unit (if there is one), writable and the quality go out; any other setting
        // but None sends the quality alone.
        if (d.properties != MetricDesc::Properties::None) {
            pb::Payload::PropertySet* props = m->mutable_properties();
            if (d.properties == MetricDesc::Properties::All) {
                if (!d.unit.isEmpty()) {
                    addProperty(props, "engUnit", DataType::String);
                    props->mutable_values(props->values_size() - 1)->set_string_value(utf8(d.unit));
                }
                addProperty(props, "writable", DataType::Boolean);
                props->mutable_values(props->values_size() - 1)->set_boolean_value(d.writable);
            }
            addProperty(props, "Quality", DataType::Int32);
            props->mutable_values(props->values_size() - 1)
                ->set_int_value(quint32(qint32(d.quality)));
        }
    }
    // ByteSizeLong must come first: besides giving the buffer's size it stores the sizes of the
    // nested messages, which the serializing call relies on. The message must not change between
    // the two. The buffer may start uninitialized because exactly that many bytes are written.
    QByteArray out(int(p.ByteSizeLong()), Qt::Uninitialized);
    p.SerializeWithCachedSizesToArray(reinterpret_cast<quint8*>(out.data()));
    return out;
}

namespace {

using Kind = CommandField::Kind;

// The value field of a command's metric, as it came.
CommandField fieldOf(const pb::Payload::Metric& m) {
    using VC = pb::Payload::Metric::ValueCase;
    // Integers stay raw and unsigned here; whether 0xffffffff means -1 or 4294967295 depends on
    // the datatype, which readCommandField applies.
    CommandField f;
    switch (m.value_case()) {
    case VC::kIntValue: f.kind = Kind::Int, f.integer = m.int_value(); break;
    case VC::kLongValue: f.kind = Kind::Long, f.integer = m.long_value(); break;
    case VC::kFloatValue: f.kind = Kind::Float, f.real = double(m.float_value()); break;
    case VC::kDoubleValue: f.kind = Kind::Double, f.real = m.double_value(); break;
    case VC::kBooleanValue: f.kind = Kind::Boolean, f.boolean = m.boolean_value(); break;
    case VC::kStringValue:
        f.kind = Kind::String;
        // Kept as bytes, so that readCommandField can still tell whether they are valid UTF-8.
        f.text = QByteArray(m.string_value().data(), int(m.string_value().size()));
        break;
    default: break;  // none, or one this node has no datatype for (bytes, a dataset, ...)
    }
    return f;
}

}  // namespace

// Works in two steps: the type fixes which value field the command must have used, then the raw
// number is fitted to the type's range. On failure *why holds the reason and *v is untouched.
bool readCommandField(const CommandField& f, DataType type, MetricValue* v, QString* why) {
    Kind want = Kind::None;
    const char* field = "";
    switch (type) {
    case DataType::Int8:
    case DataType::Int16:
    case DataType::Int32:
    case DataType::UInt8:
    case DataType::UInt16:
    case DataType::UInt32: want = Kind::Int, field = "int_value"; break;
    case DataType::Int64:
    case DataType::UInt64: want = Kind::Long, field = "long_value"; break;
    case DataType::Float: want = Kind::Float, field = "float_value"; break;
    case DataType::Double: want = Kind::Double, field = "double_value"; break;
    case DataType::Boolean: want = Kind::Boolean, field = "boolean_value"; break;
    case DataType::String: want = Kind::String, field = "string_value"; break;
    case DataType::Unknown: break;
    }
    MetricValue out;
    out.type = type;
    // A UInt32 belongs in int_value; Eclipse Tahu's libraries and the hosts built on them have
    // long sent it in long_value, which is read as well when it fits.
    if (type == DataType::UInt32 && f.kind == Kind::Long) {
        // 4294967295 is the largest value taken; 4294967296 is refused rather than cut to 0.
        if (f.integer > 0xffffffffu) {
            *why = QStringLiteral("%1 is out of the range of UInt32").arg(f.integer);
            return false;
        }
        out.u = f.integer;
        *v = out;
        return true;
    }
    // The test for None is needed on its own: a field without a value would otherwise match a type
    // that wants none.
    if (want == Kind::None || f.kind != want) {
        *why = QStringLiteral("datatype %1 with no %2").arg(dataTypeName(type), field);
        return false;
    }
    // Reports the number unsigned, as it came, and always returns false so that a case can return
    // it directly.
    const auto outOfRange = [&](quint64 raw) {
        *why = QStringLiteral("%1 is out of the range of %2").arg(raw).arg(dataTypeName(type));
        return false;
    };
    // Loses nothing for the types that use it, because int_value has 32 bits. The 64-bit types
    // below read f.integer itself.
    const quint32 raw32 = quint32(f.integer);
    // A signed value of 8 or 16 bits may come sign-extended to 32 bits (-1 as 0xffffffff) or
    // as its own two's complement (-1 as an Int16 0xffff): both are read, nothing wider.
    const auto narrowSigned = [&](int bits) {
        const qint32 extended = qint32(raw32);
        // For 8 bits this gives -128 to 127.
        const qint64 lo = -(qint64(1) << (bits - 1)), hi = (qint64(1) << (bits - 1)) - 1;
        if (extended >= lo && extended <= hi) {
            out.i = extended;
            return true;
        }
        // Reached when the sign-extended reading did not fit. For 8 bits, 200 becomes 200 - 256 =
        // -56, while 300 is above 255 and is refused.
        if (raw32 <= quint32((quint64(1) << bits) - 1)) {
            out.i = raw32 > quint32(hi) ? qint64(raw32) - (qint64(1) << bits) : qint64(raw32);
            return true;
        }
        return outOfRange(raw32);
    };
    bool ok = true;
    switch (type) {
    case DataType::Int8: ok = narrowSigned(8); break;
    case DataType::Int16: ok = narrowSigned(16); break;
    case DataType::Int32: out.i = qint32(raw32); break;
    case DataType::UInt8:
        // A negative number sent by mistake ends here too: -1 arrives as 4294967295.
        if (raw32 > 0xff) return outOfRange(raw32);
        out.u = raw32;
        break;
    case DataType::UInt16:
        if (raw32 > 0xffff) return outOfRange(raw32);
        out.u = raw32;
        break;
    case DataType::UInt32: out.u = raw32; break;
    case DataType::Int64: out.i = qint64(f.integer); break;
    case DataType::UInt64: out.u = f.integer; break;
    case DataType::Float:
    case DataType::Double: out.d = f.real; break;
    case DataType::Boolean: out.b = f.boolean; break;
    case DataType::String:
        out.s = QString::fromUtf8(f.text);
        // Decoding replaces invalid bytes with a substitute character, so encoding the result
        // again gives back the same bytes only if they were valid.
        if (out.s.toUtf8() != f.text) {
            *why = QStringLiteral("string_value is not valid UTF-8");
            return false;
        }
        break;
    case DataType::Unknown: return false;
    }
    if (ok) *v = out;
    return ok;
}

// All or nothing: the first metric with a fault refuses the whole command, and *out is left as it
// was, so no caller sees half of one.
bool decodeCommand(const QByteArray& payload, QVector<CommandMetric>* out, QString* error) {
    pb::Payload p;
    if (!p.ParseFromArray(payload.constData(), payload.size())) {
        *error = QStringLiteral("the payload is not a Sparkplug B payload");
        return false;
    }
    // A payload without metrics parses without error, so it needs a refusal of its own.
    if (p.metrics_size() == 0) {
        *error = QStringLiteral("the command has no metric");
        return false;
    }
    QVector<CommandMetric> metrics;
    metrics.reserve(p.metrics_size());
    for (int k = 0; k < p.metrics_size(); ++k) {
        const pb::Payload::Metric& m = p.metrics(k);
        CommandMetric c;
        bool nameIsText = true;
        if (m.has_name()) {
            const QByteArray bytes(m.name().data(), int(m.name().size()));
            c.name = QString::fromUtf8(bytes);
            // The same round trip as for string values: a name altered by decoding could match the
            // wrong metric or none.
            nameIsText = c.name.toUtf8() == bytes;
        }
        c.hasAlias = m.has_alias();
        // Without an alias this is just the field's default, so it means something only together
        // with hasAlias.
        c.alias = m.alias();
        c.field = fieldOf(m);
        QString why;
        // The checks below form one chain, and the first that fails gives the reason.
        const quint32 code = m.datatype();
        if (!nameIsText)
            why = QStringLiteral("its name is not valid UTF-8");
        else if (c.name.isEmpty() && !c.hasAlias)
            why = QStringLiteral("it has neither a name nor an alias");
        else if (m.has_datatype() && (code == 0 || code > quint32(DataType::String)))
            why = QStringLiteral("datatype %1 is not one of Int8..String").arg(code);
        else if (m.is_null())
            why = QStringLiteral("its value is null");
        else if (m.has_datatype()) {
            // The cast is in range, as 0 and codes above String were refused earlier in the chain.
            // Without a datatype, type and value stay unset and c.field keeps the raw value, for
            // readCommandField to read once the type is known.
            c.type = DataType(code);
            // The result is not looked at because a failure always fills why, which is tested
            // next.
            readCommandField(c.field, c.type, &c.value, &why);
        } else if (c.field.kind == Kind::None)
            why = QStringLiteral("it has no datatype and no value");
        if (!why.isEmpty()) {
            // Counted from 1. The name is added only if it decoded properly; otherwise the alias,
            // if there is one, identifies the metric.
            QString which = QStringLiteral("metric %1").arg(k + 1);
            if (!c.name.isEmpty() && nameIsText)
                which += QStringLiteral(" (\"%1\")").arg(quotedText(c.name));
            else if (c.hasAlias)
                which += QStringLiteral(" (alias %1)").arg(c.alias);
            *error = which + QStringLiteral(": ") + why;
            return false;
        }
        metrics.append(c);
    }
    *out = metrics;
    return true;
}

bool parseHostState(const QByteArray& payload, HostState* out, QString* error) {
    // Checked before parsing, so an oversized message costs no JSON work.
    if (payload.size() > kMaxStatePayload) {
        *error = QStringLiteral("the STATE payload is longer than %1 bytes").arg(kMaxStatePayload);
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = QStringLiteral("the STATE payload is not a JSON object");
        return false;
    }
    const QJsonObject o = doc.object();
    const QJsonValue online = o.value(QStringLiteral("online"));
    const QJsonValue ts = o.value(QStringLiteral("timestamp"));
    // Strict: a missing key, the number 1 and the text "true" are all refused.
    if (!online.isBool()) {
        *error = QStringLiteral("the STATE payload has no \"online\": true or false");
        return false;
    }
    // JSON numbers are read as doubles: a timestamp is a whole number of milliseconds that a
    // double holds exactly (up to 2^53, some 285000 years after 1970).
    const double t = ts.toDouble(-1);
    // A missing or non-numeric timestamp has become -1 and fails; so do 1.5 and negative numbers.
    // Writing !(t >= 0) rather than t < 0 refuses a NaN as well. 1700000000000 passes.
    if (!ts.isDouble() || !(t >= 0) || t > 9007199254740992.0 || std::floor(t) != t) {
        *error = QStringLiteral("the STATE payload has no \"timestamp\" in milliseconds");
        return false;
    }
    // Written only now, so a refused message leaves the caller's last state in place.
    out->online = online.toBool();
    out->timestamp = quint64(t);
    return true;
}

}  // namespace host::sparkplug
