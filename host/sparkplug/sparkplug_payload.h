// SPDX-License-Identifier: MIT
// Sparkplug B payloads of tessal-host: built from a neutral description of metrics, and the
// payloads that come in (NCMD/DCMD commands, a primary host's STATE) read with every malformed
// input refused. The protobuf schema is sparkplug_b.proto; nothing here exposes it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

namespace host::sparkplug {

// The datatype codes this node publishes and accepts in commands (the schema's DataType).
enum class DataType : quint32 {
    Unknown = 0,
    Int8 = 1,
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt8 = 5,
    UInt16 = 6,
    UInt32 = 7,
    UInt64 = 8,
    Float = 9,
    Double = 10,
    Boolean = 11,
    String = 12,
};
// "Int16", "Boolean", ...; "" for another code.
const char* dataTypeName(DataType type);
bool isSigned(DataType type);
bool isUnsigned(DataType type);

// A typed value: the field of its datatype holds it (i for Int8..Int64, u for UInt8..UInt64, d
// for Float and Double, b for Boolean, s for String), unless it is null (not known).
struct MetricValue {
    DataType type = DataType::Unknown;
    bool isNull = false;
    qint64 i = 0;
    quint64 u = 0;
    double d = 0;
    bool b = false;
    QString s;

    static MetricValue null(DataType t);
    static MetricValue ofInt(DataType t, qint64 v);
    static MetricValue ofUInt(DataType t, quint64 v);
    static MetricValue ofReal(DataType t, double v);
    static MetricValue ofBool(bool v);
    static MetricValue ofString(const QString& v);
    bool operator==(const MetricValue& o) const;
};

// The "Quality" property of a metric, in the set of codes Sparkplug B 3.0 gives it: 0 bad, 192
// good, 500 stale (the bridge maps the host's qualities onto them).
enum class QualityCode : qint32 { Bad = 0, Good = 192, Stale = 500 };

// One metric of a payload. A birth names it and gives its alias; data after the birth gives the
// alias alone (name empty). Properties are sent in births: each only where it is set.
struct MetricDesc {
    QString name;  // empty: not sent
    bool hasAlias = false;
    quint64 alias = 0;
    quint64 timestamp = 0;    // ms since 1970 UTC; 0: not sent (the payload's holds)
    bool historical = false;  // is_historical: a change sent late (from the store)
    MetricValue value;
    // Properties: none, all (a birth: unit, writability, quality), or the quality alone (data in
    // which the quality changed).
    enum class Properties { None, All, QualityOnly };
    Properties properties = Properties::None;
    // The datatype goes with the metric in births and in the NDEATH's bdSeq; a data message leaves
    // it out (Sparkplug 3.0: the birth gave it), its value still in the field of its datatype.
    bool withType = true;
    QString unit;                             // property "engUnit" (String) where not empty
    bool writable = false;                    // property "writable" (Boolean)
    QualityCode quality = QualityCode::Good;  // property "Quality" (Int32)
};

struct PayloadDesc {
    quint64 timestamp = 0;  // ms since 1970 UTC
    bool hasSeq = true;     // false in an NDEATH
    quint64 seq = 0;
    QVector<MetricDesc> metrics;
};

// The protobuf bytes of the payload.
QByteArray encodePayload(const PayloadDesc& payload);

// The value field of a command's metric as it came (the schema's oneof), to be read with the
// datatype of the metric's birth when the command gives none.
struct CommandField {
    enum class Kind { None, Int, Long, Float, Double, Boolean, String };
    Kind kind = Kind::None;
    quint64 integer = 0;  // int_value (32 bits) or long_value
    double real = 0;      // float_value or double_value
    bool boolean = false;
    QByteArray text;  // string_value, as it came
};

// One metric of an NCMD/DCMD: the metric it names (by alias, by name, or both) and the value to
// give it.
struct CommandMetric {
    QString name;  // empty when not given
    bool hasAlias = false;
    quint64 alias = 0;
    // The datatype the command gives, and the value read with it; Unknown when it gives none
    // (Sparkplug 3.0 leaves the datatype out of commands: the metric's birth gave it), and then
    // readCommandField reads `field` with the birth's.
    DataType type = DataType::Unknown;
    MetricValue value;
    CommandField field;
};

// Reads an NCMD/DCMD payload. Every metric must name its metric (name or alias), not be null (a
// command has no use for a value that is not known) and carry a value; a metric that gives a
// datatype must give one of DataType (not Unknown) and exactly the value field of that datatype,
// in its range (an Int16 from -32768 to 32767, a String valid UTF-8). Anything else refuses the
// whole payload: false, with the reason in *error (e.g. "metric 2 (\"Pump.Speed\"): datatype
// Int16 with no int_value"; a name in it quoted as engine/outside_text.h does), nothing in *out.
bool decodeCommand(const QByteArray& payload, QVector<CommandMetric>* out, QString* error);
// A command's value field read as `type` (the datatype of the metric's birth), with the rules of
// decodeCommand: false, with the reason in *error, when it is not that datatype's field or not in
// its range.
bool readCommandField(const CommandField& field, DataType type, MetricValue* out, QString* error);

// A primary host's STATE (Sparkplug 3.0): {"online": true|false, "timestamp": MS} on
// spBv1.0/STATE/HOST_ID, retained. Other members are ignored.
struct HostState {
    bool online = false;
    quint64 timestamp = 0;
};
// The longest STATE payload read: the two members need some forty bytes.
constexpr int kMaxStatePayload = 4096;
bool parseHostState(const QByteArray& payload, HostState* out, QString* error);

}  // namespace host::sparkplug
