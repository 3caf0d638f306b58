// SPDX-License-Identifier: MIT
#include "mqtt/ha_discovery.h"

#include "engine/write_admission.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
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
    if (changed || out.isEmpty()) {
        const QByteArray hash =
            QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(8);
        out += QLatin1Char('_') + QString::fromLatin1(hash);
    }
    return out;
}

QByteArray discoveryFilter(const MqttOptions& options) {
    return (options.haDiscoveryPrefix + QStringLiteral("/+/") + discoveryId(options.prefix) +
            QStringLiteral("/+/config"))
        .toUtf8();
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
        const Kind kind = kindOf(v);
        const bool writable = writes.takesWrites() && writes.writable(i) && kind != Kind::Array;

        QJsonObject c{
            {"name", v.label},
            {"unique_id", node + QLatin1Char('_') + object},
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
        QString component;
        switch (kind) {
        case Kind::Binary:
            component = writable ? QStringLiteral("switch") : QStringLiteral("binary_sensor");
            c["value_template"] = QStringLiteral(
                "{% if value_json.value is none %}None{% elif value_json.value %}true"
                "{% else %}false{% endif %}");
            c["payload_on"] = QStringLiteral("true");
            c["payload_off"] = QStringLiteral("false");
            break;
        case Kind::Number: {
            component = writable ? QStringLiteral("number") : QStringLiteral("sensor");
            c["value_template"] = QStringLiteral("{{ value_json.value }}");
            if (!v.format.unit.isEmpty()) c["unit_of_measurement"] = v.format.unit;
            if (!writable) {
                c["state_class"] = QStringLiteral("measurement");
                break;
            }
            double lo = 0, hi = 0;
            rawRange(v.format.type, &lo, &hi);
            double a = lo * v.format.scale + v.format.offset;
            double b = hi * v.format.scale + v.format.offset;
            if (a > b) std::swap(a, b);
            c["min"] = a;
            c["max"] = b;
            const double step = isFloat(v.format.type) ? 0.001 : std::fabs(v.format.scale);
            c["step"] = step < 0.001 ? 0.001 : step;
            c["mode"] = QStringLiteral("box");
            break;
        }
        case Kind::Text:
            component = writable ? QStringLiteral("text") : QStringLiteral("sensor");
            c["value_template"] = QStringLiteral("{{ value_json.value }}");
            if (writable) {
                c["min"] = 0;
                c["max"] = 2 * v.count < 255 ? 2 * v.count : 255;
            }
            break;
        case Kind::Array:
            component = QStringLiteral("sensor");
            c["value_template"] = QStringLiteral("{{ value_json.value | tojson }}");
            if (!v.format.unit.isEmpty()) c["unit_of_measurement"] = v.format.unit;
            break;
        }
        if (writable) c["command_topic"] = stateTopic + QStringLiteral("/set");
        out.append(TopicMessage{
            (options.haDiscoveryPrefix + QLatin1Char('/') + component + QLatin1Char('/') + node +
             QLatin1Char('/') + object + QStringLiteral("/config"))
                .toUtf8(),
            QJsonDocument(c).toJson(QJsonDocument::Compact)});
    }
    return out;
}

}  // namespace host
