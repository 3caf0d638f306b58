// SPDX-License-Identifier: MIT
// Sparkplug B payloads: the bytes tessal-host publishes (byte vectors, and decoded by Eclipse
// Tahu's decoder), the commands it reads (byte vectors and payloads Tahu encodes) and a primary
// host's STATE.
#include "sparkplug/sparkplug_payload.h"
#include "tahu_decoder.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace host::sparkplug;

namespace {

// A few protobuf fields by hand, to spell out payloads independently of the generated code.
QByteArray varint(quint64 v) {
    // Protobuf's varint: seven bits a byte, lowest group first, with the top bit set on each byte
    // that has another after it. 300 (0x12c) gives 0x2c with the top bit, ac, and then 02.
    QByteArray out;
    // The test stands at the end of the loop so that 0 still gives its one byte, 00; a field with
    // value 0 would otherwise be a key with nothing after it.
    do {
        char b = char(v & 0x7f);
        v >>= 7;
        if (v) b = char(b | 0x80);
        out.append(b);
    } while (v);
    return out;
}
// A key is the field's number shifted left by three, with the wire type in the low three bits: 0
// here, for a varint. Field 10 has the key 50, so vfield(10, 1) is 50 01.
QByteArray vfield(int field, quint64 v) { return varint(quint64(field) << 3) + varint(v); }
// Wire type 2: key, length, then the bytes, for text and nested messages alike. The length counts
// bytes and not characters. lfield(1, "a") is 0a 01 61.
QByteArray lfield(int field, const QByteArray& bytes) {
    return varint((quint64(field) << 3) | 2) + varint(quint64(bytes.size())) + bytes;
}
// Wire type 5: four bytes with no length before them. The float's own bytes are copied, which is
// protobuf's order on a little-endian machine.
QByteArray f32field(int field, float v) {
    QByteArray b(4, 0);
    memcpy(b.data(), &v, 4);
    return varint((quint64(field) << 3) | 5) + b;
}
QByteArray f64field(int field, double v) {
    QByteArray b(8, 0);
    memcpy(b.data(), &v, 8);
    return varint((quint64(field) << 3) | 1) + b;
}
// Metric fields: name 1, alias 2, datatype 4, is_null 7, int_value 10, long_value 11,
// float_value 12, double_value 13, boolean_value 14, string_value 15. Payload: metrics 2.
QByteArray command(const QVector<QByteArray>& metrics) {
    // The timestamp is field 1, and no seq (field 3) is written. An empty list still gives a
    // payload that parses, which the "has no metric" case needs.
    QByteArray p = vfield(1, 1700000000000ull);
    for (const QByteArray& m : metrics) p += lfield(2, m);
    return p;
}
// The start of a metric, to which the caller appends the value field. The datatype goes out as its
// bare number, so a cast such as DataType(99) can spell an unknown code.
QByteArray named(const char* name, DataType t) { return lfield(1, name) + vfield(4, quint32(t)); }

std::string jsonText(const QJsonValue& v) {
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

MetricDesc metric(const QString& name, quint64 alias, const MetricValue& v) {
    MetricDesc d;
    d.name = name;
    d.hasAlias = true;
    d.alias = alias;
    d.value = v;
    return d;
}

// The first vector, field by field: 08 01 is the timestamp, 12 0d opens a metric of 13 bytes, 0a
// 01 61 is the name, 10 01 the alias, 20 02 the datatype, 50 and five bytes the value, 18 00 the
// seq. A seq of 0 is written out, so that it differs from having none.
TEST(SparkplugEncode, BytesOfASignedMetricANullAndADeathWithoutSeq) {
    PayloadDesc p;
    p.timestamp = 1;
    p.seq = 0;
    p.metrics = {metric(QStringLiteral("a"), 1, MetricValue::ofInt(DataType::Int16, -1))};
    // A negative Int16 travels as the two's complement of its 32-bit form.
    EXPECT_EQ(encodePayload(p).toHex(' '),
              QByteArray("08 01 12 0d 0a 01 61 10 01 20 02 50 ff ff ff ff 0f 18 00"));

    // A null has is_null (38 01) in place of a value field and keeps its datatype (20 09). Alias
    // 300 and seq 255 both pass 127, so each takes two varint bytes: ac 02 and ff 01.
    MetricDesc nul;
    nul.hasAlias = true;
    nul.alias = 300;
    nul.value = MetricValue::null(DataType::Float);
    p.metrics = {nul};
    p.seq = 255;
    EXPECT_EQ(encodePayload(p).toHex(' '), QByteArray("08 01 12 07 10 ac 02 20 09 38 01 18 ff 01"));
    // In a data message the metric gives its alias and value, not its datatype (20 ..).
    p.metrics = {metric(QString(), 7, MetricValue::ofInt(DataType::Int16, -1))};
    // Without name and datatype the metric shrinks from 13 bytes to 8: 10 07 and the six bytes of
    // the value.
    p.metrics[0].withType = false;
    EXPECT_EQ(encodePayload(p).toHex(' '),
              QByteArray("08 01 12 08 10 07 50 ff ff ff ff 0f 18 ff 01"));

    PayloadDesc death;
    death.timestamp = 2;
    // With hasSeq off the payload ends at its metric, with no 18 field. The Int64 travels in
    // long_value (58), not in int_value (50).
    death.hasSeq = false;
    death.metrics = {MetricDesc()};
    death.metrics[0].name = QStringLiteral("bdSeq");
    death.metrics[0].value = MetricValue::ofInt(DataType::Int64, 3);
    EXPECT_EQ(encodePayload(death).toHex(' '),
              QByteArray("08 02 12 0b 0a 05 62 64 53 65 71 20 04 58 03"));
}

TEST(SparkplugEncode, BytesOfTheUnitWritableAndQualityProperties) {
    PayloadDesc p;
    p.timestamp = 1;
    MetricDesc d = metric(QStringLiteral("T"), 2, MetricValue::ofReal(DataType::Double, 0.0));
    d.properties = MetricDesc::Properties::All;
    d.unit = QStringLiteral("°C");
    d.writable = true;
    d.quality = QualityCode::Stale;
    p.metrics = {d};
    // A property set keeps its keys (field 1) and its values (field 2) in two lists matched by
    // position, so both must have the same order. A value has its type in field 1 and its content
    // in a field that depends on the type: 8 for the text, 7 for the boolean, 3 for the quality
    // code.
    const QByteArray props = lfield(1, "engUnit") + lfield(1, "writable") + lfield(1, "Quality") +
                             lfield(2, vfield(1, 12) + lfield(8, QString("°C").toUtf8())) +
                             lfield(2, vfield(1, 11) + vfield(7, 1)) +
                             lfield(2, vfield(1, 3) + vfield(3, 500));
    const QByteArray m =
        lfield(1, "T") + vfield(2, 2) + vfield(4, 10) + lfield(9, props) + f64field(13, 0.0);
    EXPECT_EQ(encodePayload(p).toHex(' '), (vfield(1, 1) + lfield(2, m) + vfield(3, 0)).toHex(' '));
}

// Every datatype at the ends of its range, null, and the properties, as Tahu reads them.
TEST(SparkplugEncode, TahuDecodesEveryDatatypeValueAndProperty) {
    // The macro leaves the test by returning, so it must stand in the test's own body, ahead of
    // the first call into the decoder.
    REQUIRE_TAHU();
    PayloadDesc p;
    p.timestamp = 1767000000123ull;
    p.seq = 17;
    const qint64 i64min = std::numeric_limits<qint64>::min();
    // The position ties the lists together: entry k has alias k + 1 and is checked against
    // want[k]. A metric put in the middle needs its row in want at the same place, and the fixed
    // indexes 9 ("d") and 12 ("n") move with it.
    p.metrics = {
        metric("i8", 1, MetricValue::ofInt(DataType::Int8, -128)),
        metric("i16", 2, MetricValue::ofInt(DataType::Int16, -32768)),
        metric("i32", 3, MetricValue::ofInt(DataType::Int32, -2147483648ll)),
        metric("i64", 4, MetricValue::ofInt(DataType::Int64, i64min)),
        metric("u8", 5, MetricValue::ofUInt(DataType::UInt8, 255)),
        metric("u16", 6, MetricValue::ofUInt(DataType::UInt16, 65535)),
        metric("u32", 7, MetricValue::ofUInt(DataType::UInt32, 4294967295u)),
        metric("u64", 8, MetricValue::ofUInt(DataType::UInt64, 18446744073709551615ull)),
        metric("f", 9, MetricValue::ofReal(DataType::Float, -1.5)),
        metric("d", 10, MetricValue::ofReal(DataType::Double, 3.141592653589793)),
        metric("b", 11, MetricValue::ofBool(true)),
        metric("s", 12, MetricValue::ofString(QString::fromUtf8("P\xc3\xbcmpe \"1\""))),
        metric("n", 13, MetricValue::null(DataType::Int32)),
    };
    p.metrics[12].timestamp = 1767000000001ull;
    p.metrics[9].properties = MetricDesc::Properties::All;
    p.metrics[9].unit = QStringLiteral("m³/h");
    p.metrics[9].writable = true;
    p.metrics[9].quality = QualityCode::Stale;

    const QJsonObject o = tahu::decode(encodePayload(p));
    ASSERT_FALSE(o.contains("error")) << o.value("error").toString().toStdString();
    EXPECT_EQ(o.value("timestamp").toString(), QStringLiteral("1767000000123"));
    EXPECT_EQ(o.value("seq").toString(), QStringLiteral("17"));
    const QJsonArray ms = o.value("metrics").toArray();
    ASSERT_EQ(ms.size(), p.metrics.size());
    // The ends of the 32-bit types are written as doubles, which hold them exactly. The 64-bit
    // ones are text, as a double would round 18446744073709551615 to 18446744073709551616.
    const struct {
        const char* type;
        QJsonValue value;
    } want[] = {{"Int8", -128},
                {"Int16", -32768},
                {"Int32", -2147483648.0},
                {"Int64", "-9223372036854775808"},
                {"UInt8", 255},
                {"UInt16", 65535},
                {"UInt32", 4294967295.0},
                {"UInt64", "18446744073709551615"},
                {"Float", -1.5},
                {"Double", 3.141592653589793},
                {"Boolean", true},
                {"String", QString::fromUtf8("P\xc3\xbcmpe \"1\"")},
                {"Int32", QJsonValue::Null}};
    for (int k = 0; k < ms.size(); ++k) {
        const QJsonObject m = ms[k].toObject();
        SCOPED_TRACE(m.value("name").toString().toStdString());
        EXPECT_EQ(m.value("name").toString(), p.metrics[k].name);
        EXPECT_EQ(m.value("alias").toString(), QString::number(k + 1));
        EXPECT_EQ(m.value("type").toString(), QLatin1String(want[k].type));
        // Tahu has a Long (a decimal string here) for 64-bit values, a number for the others.
        if (want[k].value.isNull()) {
            // A missing key would read as undefined, for which isNull() is false, so this asks for
            // an explicit null.
            EXPECT_TRUE(m.value("value").isNull());
            EXPECT_FALSE(m.contains("valueField")) << "a null metric has no value field";
        } else if (p.metrics[k].value.type == DataType::UInt32) {
            // In int_value, the 32-bit field; Tahu 1.0.3 looks in long_value
            // only (its value is null), its protobuf layer reads the field.
            EXPECT_EQ(m.value("valueField").toString(), QStringLiteral("intValue"));
            EXPECT_EQ(m.value("rawValue"), want[k].value);
        } else {
            EXPECT_EQ(m.value("value"), want[k].value) << jsonText(m.value("value"));
        }
    }
    EXPECT_EQ(ms[12].toObject().value("timestamp").toString(), QStringLiteral("1767000000001"));
    const QJsonObject props = ms[9].toObject().value("properties").toObject();
    // QJsonObject gives its keys in sorted order, capitals first, so Quality leads here although
    // the encoder writes engUnit first.
    EXPECT_EQ(QJsonDocument(props).toJson(QJsonDocument::Compact),
              QByteArray("{\"Quality\":{\"type\":\"Int32\",\"value\":500},"
                         "\"engUnit\":{\"type\":\"String\",\"value\":\"m\xc2\xb3/h\"},"
                         "\"writable\":{\"type\":\"Boolean\",\"value\":true}}"));
    EXPECT_FALSE(ms[0].toObject().contains("properties"));
}

// Commands as an independent encoder writes them.
TEST(SparkplugCommand, ReadsWhatTahuEncodes) {
    REQUIRE_TAHU();
    const QByteArray bytes = tahu::encode(R"({"timestamp": 5, "metrics": [
        {"name": "Pump.Speed", "type": "Int16", "value": -5},
        {"alias": "long:7", "type": "UInt64", "value": "long:18446744073709551615"},
        {"name": "Level", "alias": "long:9", "type": "Double", "value": 2.25},
        {"name": "Node Control/Rebirth", "type": "Boolean", "value": true},
        {"name": "Label", "type": "String", "value": "Säge 2"},
        {"name": "Small", "type": "Int8", "value": -128},
        {"name": "F", "type": "Float", "value": 0.5},
        {"name": "Count", "type": "UInt32", "value": 4294967295}]})");
    ASSERT_FALSE(bytes.isEmpty());
    QVector<CommandMetric> c;
    QString error;
    ASSERT_TRUE(decodeCommand(bytes, &c, &error)) << error.toStdString();
    ASSERT_EQ(c.size(), 8);
    EXPECT_EQ(c[0].name, QStringLiteral("Pump.Speed"));
    EXPECT_FALSE(c[0].hasAlias);
    EXPECT_EQ(c[0].value, MetricValue::ofInt(DataType::Int16, -5));
    // Sent by alias alone, so the name comes out empty: the decoder does not know the births and
    // leaves finding the metric to its caller.
    EXPECT_TRUE(c[1].name.isEmpty());
    EXPECT_TRUE(c[1].hasAlias);
    EXPECT_EQ(c[1].alias, 7u);
    EXPECT_EQ(c[1].value, MetricValue::ofUInt(DataType::UInt64, 18446744073709551615ull));
    EXPECT_EQ(c[2].alias, 9u);
    EXPECT_EQ(c[2].value, MetricValue::ofReal(DataType::Double, 2.25));
    EXPECT_EQ(c[3].value, MetricValue::ofBool(true));
    EXPECT_EQ(c[4].value, MetricValue::ofString(QString::fromUtf8("S\xc3\xa4ge 2")));
    EXPECT_EQ(c[5].value, MetricValue::ofInt(DataType::Int8, -128));
    EXPECT_EQ(c[6].value, MetricValue::ofReal(DataType::Float, 0.5));
    EXPECT_EQ(c[7].value, MetricValue::ofUInt(DataType::UInt32, 4294967295u));
}

struct GoodCase {
    const char* name;
    DataType type;
    QByteArray field;  // the value field
    MetricValue want;
};

void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class SparkplugCommandValue : public ::testing::TestWithParam<GoodCase> {};

// With the datatype in the command, or without it (Sparkplug 3.0 leaves it out of commands) and
// read with the datatype of the metric's birth.
TEST_P(SparkplugCommandValue, IsReadFromTheFieldOfItsDatatype) {
    const GoodCase& g = GetParam();
    QVector<CommandMetric> c;
    QString error;
    ASSERT_TRUE(decodeCommand(command({named("a", g.type) + g.field}), &c, &error))
        << error.toStdString();
    ASSERT_EQ(c.size(), 1);
    EXPECT_EQ(c[0].type, g.type);
    EXPECT_EQ(c[0].value, g.want);
    // Into the same list again: one entry afterwards means that a successful decode replaces what
    // was there.
    ASSERT_TRUE(decodeCommand(command({lfield(1, "a") + g.field}), &c, &error))
        << error.toStdString();
    ASSERT_EQ(c.size(), 1);
    // With no datatype the value cannot be interpreted yet. The decoder marks it Unknown and keeps
    // the field, and readCommandField makes a value of it once the datatype is known. Both ways
    // must give the same result.
    EXPECT_EQ(c[0].type, DataType::Unknown);
    MetricValue v;
    ASSERT_TRUE(readCommandField(c[0].field, g.type, &v, &error)) << error.toStdString();
    EXPECT_EQ(v, g.want);
}

// A narrow negative may come in two spellings: 0xffffffff and 0xffff are both -1 as Int16, and
// 0x80 is 128 - 256 = -128 as Int8. A UInt32 is taken from long_value too. False and the empty
// text are values and not missing ones: their fields are present, with a 0 or a length of 0.
// GoogleTest allows letters, digits and underscores in the names.
INSTANTIATE_TEST_SUITE_P(
    Values, SparkplugCommandValue,
    ::testing::Values(
        // Narrow signed values sign-extended to 32 bits, or as their own two's complement.
        GoodCase{"int16_extended", DataType::Int16, vfield(10, 0xffffffffu),
                 MetricValue::ofInt(DataType::Int16, -1)},
        GoodCase{"int16_narrow", DataType::Int16, vfield(10, 0xffff),
                 MetricValue::ofInt(DataType::Int16, -1)},
        GoodCase{"int16_max", DataType::Int16, vfield(10, 32767),
                 MetricValue::ofInt(DataType::Int16, 32767)},
        GoodCase{"int8_narrow", DataType::Int8, vfield(10, 0x80),
                 MetricValue::ofInt(DataType::Int8, -128)},
        GoodCase{"int32", DataType::Int32, vfield(10, 0x80000000u),
                 MetricValue::ofInt(DataType::Int32, -2147483648ll)},
        GoodCase{"uint32_in_long_value", DataType::UInt32, vfield(11, 0xffffffffu),
                 MetricValue::ofUInt(DataType::UInt32, 0xffffffffu)},
        GoodCase{"uint16", DataType::UInt16, vfield(10, 65535),
                 MetricValue::ofUInt(DataType::UInt16, 65535)},
        GoodCase{"int64", DataType::Int64, vfield(11, 0xfffffffffffffffeull),
                 MetricValue::ofInt(DataType::Int64, -2)},
        GoodCase{"float", DataType::Float, f32field(12, 1.25f),
                 MetricValue::ofReal(DataType::Float, 1.25)},
        GoodCase{"bool_false", DataType::Boolean, vfield(14, 0), MetricValue::ofBool(false)},
        GoodCase{"empty_string", DataType::String, lfield(15, ""),
                 MetricValue::ofString(QString())}),
    [](const ::testing::TestParamInfo<GoodCase>& i) { return std::string(i.param.name); });

struct BadCase {
    const char* name;
    QByteArray payload;
    const char* why;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class SparkplugCommandRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(SparkplugCommandRefused, RefusesTheWholeCommandAndSaysWhy) {
    // One entry beforehand, so that an emptied list and an extended one would both show.
    QVector<CommandMetric> c{CommandMetric()};
    QString error;
    EXPECT_FALSE(decodeCommand(GetParam().payload, &c, &error));
    EXPECT_TRUE(error.contains(QLatin1String(GetParam().why))) << error.toStdString();
    EXPECT_EQ(c.size(), 1) << "the output changed";
}

// A metric that is accepted by itself, so a refusal of a command holding it comes from the cut or
// from its neighbour.
const QByteArray kGood = named("ok", DataType::Int16) + vfield(10, 3);

// "truncated" keeps 8 bytes: the timestamp takes 7 (its key and six varint bytes), so the cut
// falls right after the metric's key, 12. An empty payload is valid protobuf with no fields, hence
// its reason is the lack of a metric. 70000 is above 65535 too, so it is no narrow two's
// complement of an Int16 either. quint32(-129) is 0xffffff7f, one below the range of Int8. The
// bytes c3 28 start a two-byte character and do not finish it.
INSTANTIATE_TEST_SUITE_P(
    Malformed, SparkplugCommandRefused,
    ::testing::Values(
        BadCase{"not_protobuf", QByteArray("\xff\xff\xff", 3), "not a Sparkplug B payload"},
        BadCase{"truncated", command({kGood}).left(8), "not a Sparkplug B payload"},
        BadCase{"json", QByteArray("{\"online\":true}"), "not a Sparkplug B payload"},
        BadCase{"no_metric", command({}), "has no metric"},
        BadCase{"empty", QByteArray(), "has no metric"},
        BadCase{"nameless", command({vfield(4, 2) + vfield(10, 1)}), "neither a name nor an alias"},
        BadCase{"no_datatype_no_value", command({lfield(1, "a")}), "no datatype and no value"},
        BadCase{"datetime", command({named("a", DataType(13)) + vfield(11, 1)}),
                "datatype 13 is not one of"},
        BadCase{"unknown_type", command({named("a", DataType(99)) + vfield(10, 1)}), "datatype 99"},
        BadCase{"null", command({named("a", DataType::Int16) + vfield(7, 1)}), "is null"},
        BadCase{"no_value", command({named("a", DataType::Int16)}), "Int16 with no int_value"},
        BadCase{"wrong_field", command({named("a", DataType::Int16) + f64field(13, 1.0)}),
                "Int16 with no int_value"},
        BadCase{"bool_as_int", command({named("a", DataType::Boolean) + vfield(10, 1)}),
                "Boolean with no boolean_value"},
        BadCase{"uint8_range", command({named("a", DataType::UInt8) + vfield(10, 256)}),
                "256 is out of the range of UInt8"},
        BadCase{"uint32_long_range",
                command({named("a", DataType::UInt32) + vfield(11, 0x100000000ull)}),
                "4294967296 is out of the range of UInt32"},
        BadCase{"int16_range", command({named("a", DataType::Int16) + vfield(10, 70000)}),
                "70000 is out of the range of Int16"},
        BadCase{"int8_wide_negative",
                command({named("a", DataType::Int8) + vfield(10, quint32(-129))}),
                "out of the range of Int8"},
        BadCase{"bad_utf8_value",
                command({named("a", DataType::String) + lfield(15, QByteArray("\xc3(", 2))}),
                "not valid UTF-8"},
        BadCase{"bad_utf8_name",
                command({lfield(1, QByteArray("\xff", 1)) + vfield(4, 2) + vfield(10, 1)}),
                "name is not valid UTF-8"},
        // One bad metric refuses the good ones beside it; the reason names it.
        BadCase{"one_bad_of_two",
                command({kGood, lfield(1, "Tank") + vfield(2, 4) + vfield(4, 5) + vfield(10, 300)}),
                "metric 2 (\"Tank\"): 300 is out of the range of UInt8"},
        BadCase{"alias_named", command({vfield(2, 12) + vfield(4, 11)}), "metric 1 (alias 12)"},
        // A name from outside is quoted: escaped and cut short.
        BadCase{"name_quoted",
                command({lfield(1, "a\n\x1b[2J" + QByteArray(100, 'x')) + vfield(4, 99)}),
                "metric 1 (\"a\\x0a\\x1b[2Jxxx"}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

struct StateCase {
    const char* name;
    QByteArray json;
    bool ok;
    bool online;
    quint64 timestamp;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class SparkplugHostState : public ::testing::TestWithParam<StateCase> {};

TEST_P(SparkplugHostState, ReadsTheJsonFormOrRefusesIt) {
    const StateCase& c = GetParam();
    // No accepted case has the timestamp 77, so an output that was not written would show. The
    // offline case also has to turn online from true to false.
    HostState s{true, 77};
    QString error;
    ASSERT_EQ(parseHostState(c.json, &s, &error), c.ok) << error.toStdString();
    if (c.ok) {
        EXPECT_EQ(s.online, c.online);
        EXPECT_EQ(s.timestamp, c.timestamp);
    } else {
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(s.timestamp, 77u) << "a refused STATE changed the output";
    }
}

// Members beyond the two needed ones are ignored, and a timestamp of 0 is accepted. 1.5, -1 and
// 1e300 are refused, the last being far above the 64-bit range (about 1.8e19). online has to be a
// JSON boolean, not the text "true". "too_long" is well-formed JSON whose padding alone has
// kMaxStatePayload bytes, so its length is what refuses it.
INSTANTIATE_TEST_SUITE_P(
    States, SparkplugHostState,
    ::testing::Values(
        StateCase{"online", R"({"online": true, "timestamp": 1668114759262})", true, true,
                  1668114759262ull},
        StateCase{"offline_extra_member", R"({"timestamp": 0, "online": false, "host": "x"})", true,
                  false, 0},
        StateCase{"legacy_text", "ONLINE", false, false, 0},
        StateCase{"not_object", "[true, 1]", false, false, 0},
        StateCase{"online_as_string", R"({"online": "true", "timestamp": 1})", false, false, 0},
        StateCase{"no_timestamp", R"({"online": true})", false, false, 0},
        StateCase{"negative_timestamp", R"({"online": true, "timestamp": -1})", false, false, 0},
        StateCase{"fraction_timestamp", R"({"online": true, "timestamp": 1.5})", false, false, 0},
        StateCase{"huge_timestamp", R"({"online": true, "timestamp": 1e300})", false, false, 0},
        StateCase{"truncated", R"({"online": true, "timest)", false, false, 0},
        StateCase{"too_long",
                  QByteArray(R"({"online": true, "timestamp": 1, "pad": ")") +
                      QByteArray(kMaxStatePayload, 'x') + "\"}",
                  false, false, 0}),
    [](const ::testing::TestParamInfo<StateCase>& i) { return std::string(i.param.name); });

}  // namespace
