// SPDX-License-Identifier: MIT
#include "mqtt/ha_discovery.h"

#include "engine/write_admission.h"

#include <QCryptographicHash>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace host {

namespace {

enum class Kind { Binary, Number, Text, Array };

Kind kindOf(const ProjectVariable& v) {
    if (elementCount(v.format, v.area, v.count) > 1 && v.format.type != ValueType::String)
        return Kind::Array;
    if (v.area != 3 || v.format.type == ValueType::Bool) return Kind::Binary;
    if (v.format.type == ValueType::String) return Kind::Text;
    return Kind::Number;
}

// The raw range of one element of a numeric variable.
void rawRange(ValueType type, double* lo, double* hi) {
    switch (type) {
    case ValueType::Int16:
        *lo = -32768.0;
        *hi = 32767.0;
        return;
    case ValueType::Int32:
        *lo = -2147483648.0;
        *hi = 2147483647.0;
        return;
    case ValueType::UInt32:
        *lo = 0;
        *hi = 4294967295.0;
        return;
    case ValueType::Int64:
        *lo = -9223372036854775808.0;
        *hi = 9223372036854775807.0;
        return;
    case ValueType::UInt64:
        *lo = 0;
        *hi = 18446744073709551615.0;
        return;
    case ValueType::Float32:
        *hi = double(std::numeric_limits<float>::max());
        *lo = -*hi;
        return;
    case ValueType::Float64:
        *hi = std::numeric_limits<double>::max();
        *lo = -*hi;
        return;
    default:
        *lo = 0;
        *hi = 65535.0;
        return;  // uint16 and raw registers
    }
}

bool isFloat(ValueType t) { return t == ValueType::Float32 || t == ValueType::Float64; }

// The decimals of x in the shortest text that reads back as x: 0.1 has 1, 1e-05 5, 250 none.
int decimalsOf(double x) {
    const QString text = QString::number(x, 'g', QLocale::FloatingPointShortest);
    const int e = text.indexOf(QLatin1Char('e'));
    const QString mantissa = e < 0 ? text : text.left(e);
    const int exponent = e < 0 ? 0 : text.mid(e + 1).toInt();
    const int point = mantissa.indexOf(QLatin1Char('.'));
    const int digits = point < 0 ? 0 : mantissa.size() - point - 1;
    return std::max(0, digits - exponent);
}

// raw × scale + offset for a whole raw value, in the decimals of the scale and the offset: the
// number a person reads, 3276.7 for 32767 × 0.1, not the 3276.7000000000003 of binary arithmetic.
double scaledBound(double raw, const ValueFormat& f) {
    const double x = raw * f.scale + f.offset;
    const int decimals = std::max(decimalsOf(f.scale), decimalsOf(f.offset));
    if (!std::isfinite(x) || decimals > 15) return x;
    return QString::number(x, 'f', decimals).toDouble();
}

// The engineering range of a numeric variable's element, lowest first.
void engineeringRange(const ValueFormat& f, double* lo, double* hi) {
    rawRange(f.type, lo, hi);
    double a = isFloat(f.type) ? *lo * f.scale + f.offset : scaledBound(*lo, f);
    double b = isFloat(f.type) ? *hi * f.scale + f.offset : scaledBound(*hi, f);
    if (a > b) std::swap(a, b);
    *lo = a;
    *hi = b;
}

// Whether `text` ends as an id given a hash does: "_" and eight lowercase hex digits.
bool endsAsHashed(const QString& text) {
    if (text.size() < 9 || text.at(text.size() - 9) != QLatin1Char('_')) return false;
    for (int i = text.size() - 8; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (!(c >= QLatin1Char('0') && c <= QLatin1Char('9')) &&
            !(c >= QLatin1Char('a') && c <= QLatin1Char('f')))
            return false;
    }
    return true;
}

// The unique_id of a variable's entity: NODE_OBJECT. Where NODE is a prefix of letters, digits,
// "-" and "_" with a "_" in it, that could spell another host's: prefix "plant_a" and label "b"
// against prefix "plant" and label "a_b". Such a node takes NODE:OBJECT (":" is in no id). A
// NODE_OBJECT of two other nodes meets only where a label spells the hash of another host's
// prefix.
QString uniqueIdOf(const QString& prefix, const QString& node, const QString& object) {
    const bool spellsAnother = node == prefix && prefix.contains(QLatin1Char('_'));
    return node + (spellsAnother ? QLatin1Char(':') : QLatin1Char('_')) + object;
}

// The longest text of one element of an array as Home Assistant's tojson writes it (Python's
// json: repr of a float, "null" for an element not known).
int longestElementText(const ProjectVariable& v) {
    const ValueFormat& f = v.format;
    if (v.area != 3 || f.type == ValueType::Bool) return 5;  // false, null (raw bits)
    if (isFloat(f.type))
        return f.type == ValueType::Float32 && !f.scaled()
                   ? 19   // -1234567800000000.0: a float's nine digits in Python's fixed form
                   : 24;  // -2.2250738585072014e-308
    if (f.scaled()) {
        // A whole number through a scale and an offset of at most four decimals, in fifteen
        // digits or fewer, is written as that decimal (which the host's fifteen digits give
        // exactly), in fixed form and with one decimal at least: -3276.8, 65535.0.
        double lo = 0, hi = 0;
        engineeringRange(f, &lo, &hi);
        const int decimals = std::max(decimalsOf(f.scale), decimalsOf(f.offset));
        const double most = std::floor(std::max(std::fabs(lo), std::fabs(hi)));
        const int whole = most < 1e16 ? QString::number(most, 'f', 0).size() : 99;
        return decimals <= 4 && whole + decimals <= 15 ? 1 + whole + 1 + std::max(decimals, 1) : 24;
    }
    switch (f.type) {
    case ValueType::Int16: return 6;
    case ValueType::Int32: return 11;
    case ValueType::UInt32: return 10;
    case ValueType::Int64:
    case ValueType::UInt64: return 20;
    default: return 5;  // uint16, raw registers
    }
}

// Home Assistant takes a state of at most 255 characters.
constexpr int kMaxStateChars = 255;

// Whether the JSON text of an array, as Home Assistant writes it ("[1, 2, 3]"), always fits a
// state.
bool arrayFitsAState(const ProjectVariable& v) {
    const qint64 n = elementCount(v.format, v.area, v.count);
    return 2 + n * longestElementText(v) + 2 * (n - 1) <= kMaxStateChars;
}

// The component a variable becomes, and how it reads.
struct Component {
    QString name;  // sensor, binary_sensor, number, switch, text
    Kind kind = Kind::Number;
    bool writable = false;
};

// `writable`: the write admission takes writes of the variable from the broker.
Component componentOf(const ProjectVariable& v, bool writable) {
    Component c;
    c.kind = kindOf(v);
    c.writable = writable && c.kind != Kind::Array;
    switch (c.kind) {
    case Kind::Binary:
        c.name = c.writable ? QStringLiteral("switch") : QStringLiteral("binary_sensor");
        break;
    case Kind::Number:
        c.name = c.writable ? QStringLiteral("number") : QStringLiteral("sensor");
        break;
    case Kind::Text: c.name = c.writable ? QStringLiteral("text") : QStringLiteral("sensor"); break;
    case Kind::Array: c.name = QStringLiteral("sensor"); break;
    }
    return c;
}

// The keys of a "homeAssistant" object: what Home Assistant's MQTT discovery documents for each
// component, less those that tie the entity to this host (topics, templates, availability,
// payloads, ids, device), which the host sets and a project may not.
enum class KeyType { Text, Precision, Seconds, Bool, Number, TextList };

struct KeyRule {
    const char* name;
    KeyType type;
    std::initializer_list<const char*> values;  // empty: any text
};

const KeyRule kKeys[] = {
    {"name", KeyType::Text, {}},
    {"icon", KeyType::Text, {}},
    {"entity_picture", KeyType::Text, {}},
    {"entity_category", KeyType::Text, {"config", "diagnostic"}},
    {"enabled_by_default", KeyType::Bool, {}},
    {"device_class", KeyType::Text, {}},
    {"state_class",
     KeyType::Text,
     {"measurement", "measurement_angle", "total", "total_increasing"}},
    {"unit_of_measurement", KeyType::Text, {}},
    {"suggested_display_precision", KeyType::Precision, {}},
    {"expire_after", KeyType::Seconds, {}},
    {"force_update", KeyType::Bool, {}},
    {"options", KeyType::TextList, {}},
    {"off_delay", KeyType::Seconds, {}},
    {"min", KeyType::Number, {}},
    {"max", KeyType::Number, {}},
    {"step", KeyType::Number, {}},
    {"mode", KeyType::Text, {}},  // its values depend on the component
    {"pattern", KeyType::Text, {}},
};

const KeyRule* keyRule(const QString& name) {
    for (const KeyRule& k : kKeys)
        if (name == QLatin1String(k.name)) return &k;
    return nullptr;
}

// The keys each component takes from a project.
QStringList componentKeys(const QString& component) {
    QStringList keys{QStringLiteral("name"), QStringLiteral("icon"),
                     QStringLiteral("entity_picture"), QStringLiteral("entity_category"),
                     QStringLiteral("enabled_by_default")};
    if (component == QLatin1String("sensor"))
        keys << QStringLiteral("device_class") << QStringLiteral("state_class")
             << QStringLiteral("unit_of_measurement")
             << QStringLiteral("suggested_display_precision") << QStringLiteral("expire_after")
             << QStringLiteral("force_update") << QStringLiteral("options");
    else if (component == QLatin1String("binary_sensor"))
        keys << QStringLiteral("device_class") << QStringLiteral("expire_after")
             << QStringLiteral("force_update") << QStringLiteral("off_delay");
    else if (component == QLatin1String("number"))
        keys << QStringLiteral("device_class") << QStringLiteral("unit_of_measurement")
             << QStringLiteral("min") << QStringLiteral("max") << QStringLiteral("step")
             << QStringLiteral("mode");
    else if (component == QLatin1String("switch"))
        keys << QStringLiteral("device_class");
    else if (component == QLatin1String("text"))
        keys << QStringLiteral("mode") << QStringLiteral("pattern");
    keys.sort();
    return keys;
}

// Keys of the discovery config that the host sets itself: given in a project they would cut the
// entity off from the host's topics, its quality or its device.
bool hostOwnedKey(const QString& key) {
    static const QStringList owned{"availability",
                                   "availability_mode",
                                   "availability_template",
                                   "availability_topic",
                                   "command_template",
                                   "command_topic",
                                   "default_entity_id",
                                   "device",
                                   "encoding",
                                   "json_attributes_template",
                                   "json_attributes_topic",
                                   "last_reset_value_template",
                                   "object_id",
                                   "optimistic",
                                   "origin",
                                   "payload_available",
                                   "payload_not_available",
                                   "payload_off",
                                   "payload_on",
                                   "payload_reset",
                                   "platform",
                                   "qos",
                                   "retain",
                                   "state_off",
                                   "state_on",
                                   "state_topic",
                                   "unique_id",
                                   "value_template"};
    return owned.contains(key);
}

QString quotedList(std::initializer_list<const char*> values) {
    QStringList out;
    for (const char* v : values) out << QLatin1String(v);
    return out.join(QStringLiteral(", "));
}

// What is wrong with `value` for `key` of `component`, or nothing.
QString keyProblem(const ProjectVariable& v, const Component& c, const QString& key,
                   const QJsonValue& value) {
    if (hostOwnedKey(key))
        return QStringLiteral(
            "is set by tessal-host, which ties the entity to its own topics, "
            "quality and device");
    const QStringList keys = componentKeys(c.name);
    const KeyRule* rule = keyRule(key);
    if (!rule || !keys.contains(key))
        return QStringLiteral("is not a key of a Home Assistant %1, which takes %2")
            .arg(c.name, keys.join(QStringLiteral(", ")));
    // A sensor whose state is text (a string) or JSON (an array) is no number to Home Assistant:
    // a unit, a state class or a display precision would make it refuse every state.
    if (c.name == QLatin1String("sensor") && c.kind != Kind::Number &&
        (key == QLatin1String("state_class") || key == QLatin1String("unit_of_measurement") ||
         key == QLatin1String("suggested_display_precision")))
        return QStringLiteral("needs a numeric state; the state of this sensor is %1")
            .arg(c.kind == Kind::Text ? QStringLiteral("a text")
                 : arrayFitsAState(v) ? QStringLiteral("a JSON array")
                                      : QStringLiteral("its number of elements"));
    if (value.isNull()) return QString();  // leaves out what the host would send
    switch (rule->type) {
    case KeyType::Text: {
        if (!value.isString()) return QStringLiteral("must be a text");
        std::initializer_list<const char*> allowed = rule->values;
        static const std::initializer_list<const char*> numberModes{"auto", "box", "slider"};
        static const std::initializer_list<const char*> textModes{"text", "password"};
        if (key == QLatin1String("mode"))
            allowed = c.name == QLatin1String("number") ? numberModes : textModes;
        if (allowed.size() == 0) return QString();
        for (const char* a : allowed)
            if (value.toString() == QLatin1String(a)) return QString();
        return QStringLiteral("must be one of %1").arg(quotedList(allowed));
    }
    case KeyType::Precision:
    case KeyType::Seconds: {
        const double d = value.toDouble();
        const double least = rule->type == KeyType::Precision ? 0 : 1;
        if (!value.isDouble() || d != std::floor(d) || d < least || d > 2147483647.0)
            return rule->type == KeyType::Precision
                       ? QStringLiteral("must be a whole number of decimals, 0 or more")
                       : QStringLiteral("must be a whole number of seconds, 1 or more");
        return QString();
    }
    case KeyType::Bool: return value.isBool() ? QString() : QStringLiteral("must be true or false");
    case KeyType::Number: {
        if (!value.isDouble()) return QStringLiteral("must be a number");
        const double d = value.toDouble();
        if (key == QLatin1String("step"))
            return d >= 0.001 ? QString()
                              : QStringLiteral("must be 0.001 or more (Home Assistant's least)");
        double lo = 0, hi = 0;
        engineeringRange(v.format, &lo, &hi);
        if (d < lo || d > hi)
            return QStringLiteral("%1 lies outside what the variable can hold (%2..%3)")
                .arg(QString::number(d, 'g', QLocale::FloatingPointShortest),
                     QString::number(lo, 'g', QLocale::FloatingPointShortest),
                     QString::number(hi, 'g', QLocale::FloatingPointShortest));
        return QString();
    }
    case KeyType::TextList:
        if (!value.isArray()) return QStringLiteral("must be an array of texts");
        for (const QJsonValue& e : value.toArray())
            if (!e.isString()) return QStringLiteral("must be an array of texts");
        return QString();
    }
    return QString();
}

}  // namespace

QString discoveryId(const QString& text) {
    QString out;
    bool changed = false;
    for (const QChar c : text) {
        const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                        (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                        (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') ||
                        c == QLatin1Char('_');
        out += ok ? c : QLatin1Char('_');
        changed = changed || !ok;
    }
    // A text that already ends as a hashed id does is hashed too: "a_b_69f6642c" would otherwise
    // be the id of "a.b".
    if (changed || out.isEmpty() || endsAsHashed(text)) {
        const QByteArray hash =
            QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(8);
        out += QLatin1Char('_') + QString::fromLatin1(hash);
    }
    return out;
}

bool discoveryConfigIsOwn(const MqttOptions& options, const QByteArray& payload) {
    // A config of this host is a few hundred bytes; a large payload is none of its.
    if (payload.size() > 65536) return false;
    const QJsonValue ids = QJsonDocument::fromJson(payload)
                               .object()
                               .value(QLatin1String("device"))
                               .toObject()
                               .value(QLatin1String("identifiers"));
    return ids.isArray() &&
           ids.toArray().contains(QJsonValue(QStringLiteral("tessal-host:") + options.prefix));
}

QByteArray discoveryFilter(const MqttOptions& options) {
    return (options.haDiscoveryPrefix + QStringLiteral("/+/") + discoveryId(options.prefix) +
            QStringLiteral("/+/config"))
        .toUtf8();
}

QStringList discoveryKeyProblems(const Project& project, const MqttOptions& options) {
    QStringList problems;
    const WriteAdmission writes(project, FrontEnd::Mqtt, options.writes);
    for (int i = 0; i < project.variables.size(); ++i) {
        const ProjectVariable& v = project.variables[i];
        if (v.homeAssistant.isEmpty()) continue;
        const QString where = QStringLiteral("variables[%1] (\"%2\")").arg(i).arg(v.label);
        if (!project.isPolled(v)) {
            problems << QStringLiteral(
                            "%1: homeAssistant: a variable of station 0 is only "
                            "written and has no Home Assistant entity")
                            .arg(where);
            continue;
        }
        const Component c = componentOf(v, writes.takesWrites() && writes.writable(i));
        for (auto it = v.homeAssistant.begin(); it != v.homeAssistant.end(); ++it) {
            const QString problem = keyProblem(v, c, it.key(), it.value());
            if (!problem.isEmpty())
                problems << QStringLiteral("%1: homeAssistant.%2 %3").arg(where, it.key(), problem);
        }
        const QJsonValue lo = v.homeAssistant.value(QLatin1String("min"));
        const QJsonValue hi = v.homeAssistant.value(QLatin1String("max"));
        if (lo.isDouble() && hi.isDouble() && lo.toDouble() >= hi.toDouble())
            problems << QStringLiteral("%1: homeAssistant.min must be below homeAssistant.max")
                            .arg(where);
    }
    // Two labels that differ only in characters an id leaves out, and whose hashes agree (one
    // such pair in some four thousand million), would share a topic and a unique_id: said here
    // rather than one config published over the other.
    QHash<QString, int> byId;
    for (int i = 0; i < project.variables.size(); ++i) {
        const ProjectVariable& v = project.variables[i];
        if (!project.isPolled(v)) continue;
        const QString id = discoveryId(v.label);
        const auto first = byId.constFind(id);
        if (first == byId.constEnd()) {
            byId.insert(id, i);
            continue;
        }
        problems << QStringLiteral(
                        "variables[%1] (\"%2\") and variables[%3] (\"%4\") would have the same "
                        "Home Assistant id %5: rename one")
                        .arg(QString::number(first.value()), project.variables[first.value()].label,
                             QString::number(i), v.label, id);
    }
    return problems;
}

QVector<TopicMessage> discoveryConfigs(const Project& project, const MqttOptions& options) {
    const QString node = discoveryId(options.prefix);
    const QString statusTopic = options.prefix + QStringLiteral("/status");
    const QJsonObject device{
        {"identifiers", QJsonArray{QStringLiteral("tessal-host:") + options.prefix}},
        {"name", options.prefix},
        {"manufacturer", QStringLiteral("Norvad")},
        {"model", QStringLiteral("tessal-host")},
        {"sw_version", QStringLiteral(NT_VERSION)}};
    const QJsonObject origin{{"name", QStringLiteral("tessal-host")},
                             {"sw_version", QStringLiteral(NT_VERSION)}};
    const WriteAdmission writes(project, FrontEnd::Mqtt, options.writes);

    QVector<TopicMessage> out;
    for (int i = 0; i < project.variables.size(); ++i) {
        const ProjectVariable& v = project.variables[i];
        if (!project.isPolled(v)) continue;
        const QString object = discoveryId(v.label);
        const QString stateTopic = options.prefix + QLatin1Char('/') + v.label;
        const Component component = componentOf(v, writes.takesWrites() && writes.writable(i));
        const Kind kind = component.kind;
        const bool writable = component.writable;

        QJsonObject c{
            {"name", v.label},
            {"unique_id", uniqueIdOf(options.prefix, node, object)},
            {"state_topic", stateTopic},
            {"availability_mode", QStringLiteral("all")},
            {"availability",
             QJsonArray{
                 QJsonObject{{"topic", statusTopic},
                             {"payload_available", QStringLiteral("online")},
                             {"payload_not_available", QStringLiteral("offline")}},
                 QJsonObject{{"topic", stateTopic},
                             {"value_template",
                              QStringLiteral("{{ 'online' if value_json.quality == 'good' else "
                                             "'offline' }}")}}}},
            {"device", device},
            {"origin", origin},
            {"qos", 1}};
        switch (kind) {
        case Kind::Binary:
            c["value_template"] = QStringLiteral(
                "{% if value_json.value is none %}None{% elif value_json.value %}true"
                "{% else %}false{% endif %}");
            c["payload_on"] = QStringLiteral("true");
            c["payload_off"] = QStringLiteral("false");
            break;
        case Kind::Number: {
            c["value_template"] = QStringLiteral("{{ value_json.value }}");
            if (!v.format.unit.isEmpty()) c["unit_of_measurement"] = v.format.unit;
            if (!writable) {
                c["state_class"] = QStringLiteral("measurement");
                break;
            }
            double lo = 0, hi = 0;
            engineeringRange(v.format, &lo, &hi);
            c["min"] = lo;
            c["max"] = hi;
            const double step = isFloat(v.format.type) ? 0.001 : std::fabs(v.format.scale);
            c["step"] = step < 0.001 ? 0.001 : step;
            c["mode"] = QStringLiteral("box");
            break;
        }
        case Kind::Text:
            c["value_template"] = QStringLiteral("{{ value_json.value }}");
            if (writable) {
                c["min"] = 0;
                c["max"] = 2 * v.count < 255 ? 2 * v.count : 255;
            }
            break;
        case Kind::Array:
            // Its state is the JSON text of the array, which Home Assistant takes as a value only
            // without a unit (one would make it refuse every state); the unit stays in the payload.
            // A state has at most 255 characters: a longer array's state is its number of
            // elements. The payload (values, quality, unit) is the entity's attributes either way.
            c["value_template"] = arrayFitsAState(v)
                                      ? QStringLiteral("{{ value_json.value | tojson }}")
                                      : QStringLiteral(
                                            "{% if value_json.value is none %}None"
                                            "{% else %}{{ value_json.value | count }}{% endif %}");
            c["json_attributes_topic"] = stateTopic;
            break;
        }
        if (writable) c["command_topic"] = stateTopic + QStringLiteral("/set");
        // The project's own keys (discoveryKeyProblems has checked them) over the host's; null
        // leaves out what the host would send.
        for (auto it = v.homeAssistant.begin(); it != v.homeAssistant.end(); ++it) {
            if (keyProblem(v, component, it.key(), it.value()).isEmpty()) {
                if (it.value().isNull())
                    c.remove(it.key());
                else
                    c[it.key()] = it.value();
            }
        }
        out.append(TopicMessage{
            (options.haDiscoveryPrefix + QLatin1Char('/') + component.name + QLatin1Char('/') +
             node + QLatin1Char('/') + object + QStringLiteral("/config"))
                .toUtf8(),
            QJsonDocument(c).toJson(QJsonDocument::Compact)});
    }
    return out;
}

}  // namespace host
