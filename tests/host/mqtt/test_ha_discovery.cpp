// SPDX-License-Identifier: MIT
// Home Assistant discovery configs as the host makes them: a number's bounds as a person writes
// them, a project's own discovery keys over the host's, and the keys refused for the component a
// variable becomes (the broker end to end: tests/e2e/mqtt/e2e_ha_discovery.cpp).
#include "mqtt/ha_discovery.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace host;

namespace {

// A project of the variables given as JSON objects.
Project projectOf(const QJsonArray& variables, const QJsonObject& settings = QJsonObject()) {
    Project p;
    QString error;
    const QByteArray json =
        QJsonDocument(QJsonObject{{"settings", settings}, {"variables", variables}}).toJson();
    EXPECT_TRUE(parseProject(json, QStringLiteral("project.json"), &p, &error))
        << error.toStdString();
    return p;
}

MqttOptions options(bool writes = true) {
    MqttOptions o;
    o.prefix = QStringLiteral("site/line1");
    o.haDiscovery = true;
    o.writes = writes;
    return o;
}

QJsonObject word(const QString& label, const QJsonObject& more) {
    QJsonObject v{{"label", label}, {"area", 3}, {"address", "20"}, {"count", 1}};
    for (auto it = more.begin(); it != more.end(); ++it) v[it.key()] = it.value();
    return v;
}

// The one config of a project of one variable: its component and its payload as sent.
struct Config {
    std::string component;
    QByteArray payload;
    QJsonObject json() const { return QJsonDocument::fromJson(payload).object(); }
};

Config configOf(const QJsonObject& variable, bool writes = true) {
    const QVector<TopicMessage> configs =
        discoveryConfigs(projectOf(QJsonArray{variable}), options(writes));
    EXPECT_EQ(configs.size(), 1);
    if (configs.isEmpty()) return {};
    return {configs[0].topic.split('/').value(1).toStdString(), configs[0].payload};
}

std::string problemsOf(const QJsonObject& variable, bool writes = true) {
    return discoveryKeyProblems(projectOf(QJsonArray{variable}), options(writes))
        .join(QStringLiteral("; "))
        .toStdString();
}

}  // namespace

// A writable number's min and max are the raw type's range through scale and offset, written with
// the decimals of the scale and the offset: binary arithmetic makes 32767 x 0.1 3276.7000000000003.
TEST(HaDiscoveryBounds, InTheDecimalsOfScaleAndOffset) {
    struct Case {
        const char* type;
        double scale;
        double offset;
        const char* min;  // as the payload writes them
        const char* max;
        const char* step;
    };
    const Case cases[] = {
        {"int16", 0.1, 0, "-3276.8", "3276.7", "0.1"},
        {"uint16", 0.5, -10, "-10", "32757.5", "0.5"},
        {"int16", 0.01, 0.25, "-327.43", "327.92", "0.01"},
        {"uint16", 1e-5, 0, "0", "0.65535", "0.001"},
        {"int32", 0.001, 0, "-2147483.648", "2147483.647", "0.001"},
        {"int16", -0.1, 0, "-3276.7", "3276.8", "0.1"},
        {"uint16", 1, 0, "0", "65535", "1"},
    };
    // The text of a number in the payload, as JSON writes it.
    const auto numberText = [](const QByteArray& payload, const char* key) {
        const QByteArray start = QByteArray("\"") + key + "\":";
        const int at = payload.indexOf(start);
        if (at < 0) return std::string("(none)");
        const int from = at + start.size();
        int end = from;
        while (end < payload.size() && payload[end] != ',' && payload[end] != '}') ++end;
        return payload.mid(from, end - from).toStdString();
    };
    for (const Case& c : cases) {
        const int count = QString::fromLatin1(c.type) == QLatin1String("int32") ? 2 : 1;
        const Config config = configOf(word(QStringLiteral("Set"), {{"type", c.type},
                                                                    {"count", count},
                                                                    {"scale", c.scale},
                                                                    {"offset", c.offset},
                                                                    {"writable", true}}));
        SCOPED_TRACE(config.payload.toStdString());
        EXPECT_EQ(config.component, "number");
        EXPECT_EQ(numberText(config.payload, "min"), c.min);
        EXPECT_EQ(numberText(config.payload, "max"), c.max);
        EXPECT_EQ(numberText(config.payload, "step"), c.step);
    }
}

// The project's keys go into the config; they replace the host's (unit, state class, bounds), and
// null leaves the host's out.
TEST(HaDiscoveryKeys, TheProjectsKeysOverTheHosts) {
    const QJsonObject counter =
        configOf(word(QStringLiteral("Batch.Counter"),
                      {{"type", "uint32"},
                       {"count", 2},
                       {"homeAssistant", QJsonObject{{"state_class", "total_increasing"},
                                                     {"icon", "mdi:counter"},
                                                     {"suggested_display_precision", 0}}}}))
            .json();
    EXPECT_EQ(counter["state_class"].toString(), "total_increasing");
    EXPECT_EQ(counter["icon"].toString(), "mdi:counter");
    EXPECT_EQ(counter["suggested_display_precision"].toInt(-1), 0);
    EXPECT_EQ(counter["state_topic"].toString(), "site/line1/Batch.Counter");

    const QJsonObject temperature =
        configOf(
            word(QStringLiteral("Tank.Temperature"),
                 {{"type", "int16"},
                  {"scale", 0.1},
                  {"unit", "degC"},
                  {"homeAssistant", QJsonObject{{"device_class", "temperature"},
                                                {"unit_of_measurement", QString::fromUtf8("\xc2\xb0"
                                                                                          "C")},
                                                {"name", "Tank temperature"},
                                                {"state_class", QJsonValue::Null}}}}))
            .json();
    EXPECT_EQ(temperature["device_class"].toString(), "temperature");
    EXPECT_EQ(temperature["unit_of_measurement"].toString(), QString::fromUtf8("\xc2\xb0"
                                                                               "C"));
    EXPECT_EQ(temperature["name"].toString(), "Tank temperature");
    EXPECT_FALSE(temperature.contains("state_class"));

    const QJsonObject setpoint =
        configOf(word(QStringLiteral("Tank.Setpoint"),
                      {{"type", "int16"},
                       {"scale", 0.1},
                       {"writable", true},
                       {"homeAssistant",
                        QJsonObject{{"min", 0}, {"max", 90}, {"step", 0.5}, {"mode", "slider"}}}}))
            .json();
    EXPECT_EQ(setpoint["min"].toDouble(), 0);
    EXPECT_EQ(setpoint["max"].toDouble(), 90);
    EXPECT_EQ(setpoint["step"].toDouble(), 0.5);
    EXPECT_EQ(setpoint["mode"].toString(), "slider");
}

// An array's state is the JSON text of its values: no unit goes with it, which would make Home
// Assistant refuse every state as not a number (the unit stays in the value's own payload).
TEST(HaDiscoveryKeys, AnArrayHasNoUnitOfMeasurement) {
    const Config config = configOf(word(QStringLiteral("Recipe"), {{"count", 3}, {"unit", "kg"}}));
    EXPECT_EQ(config.component, "sensor");
    EXPECT_FALSE(config.json().contains("unit_of_measurement")) << config.payload.toStdString();
}

struct KeyCase {
    const char* name;
    QJsonObject variable;  // besides label, area 3, address, count 1
    QJsonObject keys;      // its "homeAssistant"
    bool writes;           // --mqtt-writes on
    const char* problem;   // a part of the message; nullptr: fits
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class HaDiscoveryKeyCheck : public ::testing::TestWithParam<KeyCase> {};

TEST_P(HaDiscoveryKeyCheck, EachKeyAgainstTheComponent) {
    const KeyCase& c = GetParam();
    QJsonObject v = c.variable;
    v["homeAssistant"] = c.keys;
    const std::string problems = problemsOf(word(QStringLiteral("V"), v), c.writes);
    if (!c.problem) {
        EXPECT_EQ(problems, "");
        return;
    }
    EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
    EXPECT_NE(problems.find("variables[0] (\"V\")"), std::string::npos) << problems;
}

const QJsonObject kNumber{{"type", "int16"}, {"scale", 0.1}};
const QJsonObject kWritableNumber{{"type", "int16"}, {"scale", 0.1}, {"writable", true}};
const QJsonObject kBit{{"area", 1}, {"address", "0.0"}};
const QJsonObject kWritableBit{{"area", 1}, {"address", "0.0"}, {"writable", true}};
const QJsonObject kText{{"type", "string"}, {"count", 4}};
const QJsonObject kWritableText{{"type", "string"}, {"count", 4}, {"writable", true}};
const QJsonObject kArray{{"count", 3}};

INSTANTIATE_TEST_SUITE_P(
    Cases, HaDiscoveryKeyCheck,
    ::testing::Values(
        KeyCase{"SensorKeys",
                kNumber,
                {{"device_class", "temperature"},
                 {"state_class", "measurement"},
                 {"suggested_display_precision", 1},
                 {"icon", "mdi:thermometer"},
                 {"expire_after", 120},
                 {"entity_category", "diagnostic"},
                 {"enabled_by_default", false}},
                true,
                nullptr},
        KeyCase{"MisspeltKeyNamesTheComponentAndItsKeys",
                kNumber,
                {{"stat_class", "measurement"}},
                true,
                "homeAssistant.stat_class is not a key of a Home Assistant sensor, which takes "
                "device_class, enabled_by_default, entity_category"},
        KeyCase{"ABinarySensorKeyOnASensor",
                kNumber,
                {{"off_delay", 5}},
                true,
                "off_delay is not a key of a Home Assistant sensor"},
        KeyCase{"AStateClassOnANumber",
                kWritableNumber,
                {{"state_class", "measurement"}},
                true,
                "state_class is not a key of a Home Assistant number"},
        KeyCase{"TheSameKeyFitsTheSensorOfWritesOff",
                kWritableNumber,
                {{"state_class", "measurement"}},
                false,
                nullptr},
        KeyCase{"TopicsAreTheHosts",
                kNumber,
                {{"state_topic", "elsewhere"}},
                true,
                "homeAssistant.state_topic is set by tessal-host"},
        KeyCase{"AvailabilityIsTheHosts",
                kBit,
                {{"availability", QJsonArray{}}},
                true,
                "homeAssistant.availability is set by tessal-host"},
        KeyCase{"AnUnknownStateClass",
                kNumber,
                {{"state_class", "totl"}},
                true,
                "state_class must be one of measurement, measurement_angle, total, "
                "total_increasing"},
        KeyCase{"ACounter", kNumber, {{"state_class", "total_increasing"}}, true, nullptr},
        KeyCase{"APrecisionOfDecimals",
                kNumber,
                {{"suggested_display_precision", 1.5}},
                true,
                "must be a whole number of decimals, 0 or more"},
        KeyCase{"ANegativePrecision",
                kNumber,
                {{"suggested_display_precision", -1}},
                true,
                "must be a whole number of decimals"},
        KeyCase{"ExpiryOfNoSeconds",
                kNumber,
                {{"expire_after", 0}},
                true,
                "must be a whole number of seconds, 1 or more"},
        KeyCase{"AnIconOfAnotherKind", kNumber, {{"icon", 3}}, true, "icon must be a text"},
        KeyCase{"AnEntityCategoryOfNone",
                kNumber,
                {{"entity_category", "system"}},
                true,
                "must be one of config, diagnostic"},
        KeyCase{"AUnitOnAnArray",
                kArray,
                {{"unit_of_measurement", "kg"}},
                true,
                "needs a numeric state; the state of this sensor is a JSON array"},
        KeyCase{"AStateClassOnAText",
                kText,
                {{"state_class", "measurement"}},
                true,
                "needs a numeric state; the state of this sensor is a text"},
        KeyCase{"AnEnumText",
                kText,
                {{"device_class", "enum"}, {"options", QJsonArray{"A", "B"}}},
                true,
                nullptr},
        KeyCase{"OptionsOfNumbers",
                kText,
                {{"options", QJsonArray{1, 2}}},
                true,
                "options must be an array of texts"},
        KeyCase{"NumberBoundsAndMode",
                kWritableNumber,
                {{"min", -10}, {"max", 90}, {"step", 0.5}, {"mode", "slider"}},
                true,
                nullptr},
        KeyCase{"AMaxTheVariableCannotHold",
                kWritableNumber,
                {{"max", 5000}},
                true,
                "homeAssistant.max 5000 lies outside what the variable can hold (-3276.8..3276.7)"},
        KeyCase{"AMinAboveTheMax",
                kWritableNumber,
                {{"min", 50}, {"max", 10}},
                true,
                "homeAssistant.min must be below homeAssistant.max"},
        KeyCase{"AStepBelowHomeAssistantsLeast",
                kWritableNumber,
                {{"step", 0.0001}},
                true,
                "must be 0.001 or more"},
        KeyCase{"ASliderText",
                kWritableText,
                {{"mode", "slider"}},
                true,
                "mode must be one of text, password"},
        KeyCase{"ATextPattern",
                kWritableText,
                {{"mode", "password"}, {"pattern", "^[A-Z]+$"}},
                true,
                nullptr},
        KeyCase{"ASwitchOutlet", kWritableBit, {{"device_class", "outlet"}}, true, nullptr},
        KeyCase{"ABinarySensor",
                kBit,
                {{"device_class", "door"}, {"off_delay", 5}, {"force_update", true}},
                false,
                nullptr},
        KeyCase{"AStateClassOnASwitch",
                kWritableBit,
                {{"state_class", "measurement"}},
                true,
                "state_class is not a key of a Home Assistant switch"},
        KeyCase{"NullLeavesOut", kNumber, {{"state_class", QJsonValue::Null}}, true, nullptr}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// A variable of station 0 is only written: it has no entity for keys to go to.
TEST(HaDiscoveryKeys, ABroadcastVariableHasNoEntity) {
    const QJsonArray variables{word(
        QStringLiteral("All"), {{"station", 0}, {"homeAssistant", QJsonObject{{"icon", "x"}}}})};
    const QString problems =
        discoveryKeyProblems(projectOf(variables, QJsonObject{{"multiStation", 1}}), options())
            .join(QLatin1Char(';'));
    EXPECT_TRUE(problems.contains(QStringLiteral("only written"))) << problems.toStdString();
}

namespace {

QString hash8(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
}

// The topic and unique_id of the config of each variable of `labels` under `prefix`.
QVector<QPair<QString, QString>> idsOf(const QString& prefix, const QStringList& labels) {
    QJsonArray variables;
    for (int i = 0; i < labels.size(); ++i)
        variables.append(QJsonObject{
            {"label", labels[i]}, {"area", 3}, {"address", QString::number(2 * i)}, {"count", 1}});
    MqttOptions o = options();
    o.prefix = prefix;
    QVector<QPair<QString, QString>> out;
    for (const TopicMessage& m : discoveryConfigs(projectOf(variables), o))
        out.append({QString::fromUtf8(m.topic),
                    QJsonDocument::fromJson(m.payload).object()["unique_id"].toString()});
    return out;
}

}  // namespace

// Ids as earlier releases made them stay (Home Assistant keeps an entity by its unique_id); a
// label that ends as a hashed id does, in "_" and eight lowercase hex digits, is hashed too.
TEST(HaDiscoveryIds, KeptWhereTheyWereOneToOneAndHashedWhereTheyCouldMeet) {
    EXPECT_EQ(discoveryId("Flow"), "Flow");
    EXPECT_EQ(discoveryId("Tank_Level-2"), "Tank_Level-2");
    EXPECT_EQ(discoveryId("Tank.Level"), "Tank_Level_" + hash8("Tank.Level"));
    EXPECT_EQ(discoveryId("site/line1"), "site_line1_" + hash8("site/line1"));
    EXPECT_EQ(discoveryId("a_b_69F6642C"), "a_b_69F6642C");  // no id of a hash is upper case
    const QString hashed = "a_b_" + hash8("a.b");
    EXPECT_EQ(discoveryId(hashed), hashed + "_" + hash8(hashed));

    const auto stable = idsOf("site/line1", {"Flow"});
    ASSERT_EQ(stable.size(), 1);
    const QString node = "site_line1_" + hash8("site/line1");
    EXPECT_EQ(stable[0].first, "homeassistant/sensor/" + node + "/Flow/config");
    EXPECT_EQ(stable[0].second, node + "_Flow");
    EXPECT_EQ(idsOf("demo", {"Flow"}).value(0).second, "demo_Flow");
}

// Pairs of (prefix, label) that are two entities: never one topic nor one unique_id, within a
// host or across two.
TEST(HaDiscoveryIds, TwoEntitiesNeverShareATopicOrAUniqueId) {
    struct Entity {
        QString prefix;
        QString label;
    };
    const QString looksHashed = "site_line1_" + hash8("site/line1");
    const std::vector<std::pair<Entity, Entity>> pairs = {
        {{"site/line1", "a.b"}, {"site/line1", "a_b_" + hash8("a.b")}},
        // A prefix that looks like another's hashed one is another node.
        {{"site/line1", "Flow"}, {looksHashed, "Flow"}},
        // plant + a_b against plant_a + b.
        {{"plant", "a_b"}, {"plant_a", "b"}},
        {{"plant_a", "b_c"}, {"plant_a_b", "c"}},
    };
    for (const auto& [one, two] : pairs) {
        SCOPED_TRACE(
            (one.prefix + " " + one.label + " | " + two.prefix + " " + two.label).toStdString());
        const auto a = idsOf(one.prefix, {one.label}).value(0);
        const auto b = idsOf(two.prefix, {two.label}).value(0);
        EXPECT_NE(a.first, b.first);
        EXPECT_NE(a.second, b.second);
    }
    // Both in one project: two configs.
    const auto both = idsOf("site/line1", {"a.b", "a_b_" + hash8("a.b")});
    ASSERT_EQ(both.size(), 2);
    EXPECT_NE(both[0].first, both[1].first);
    EXPECT_NE(both[0].second, both[1].second);
}

// Two labels whose hashed ids agree in all eight digits (found by search) stop the host at start.
TEST(HaDiscoveryIds, TwoLabelsOfOneIdAreRefused) {
    ASSERT_EQ(discoveryId("T..*~<~"), discoveryId("T..):;?"));
    const QJsonArray variables{word("T..*~<~", {}), word("T..):;?", {{"address", "22"}})};
    const QString problems =
        discoveryKeyProblems(projectOf(variables), options()).join(QLatin1Char(';'));
    EXPECT_TRUE(problems.contains(
        "variables[0] (\"T..*~<~\") and variables[1] (\"T..):;?\") would have the same Home "
        "Assistant id T_______be2c61f8"))
        << problems.toStdString();
}

// A config under the node is this host's only when its device names exactly this prefix.
TEST(HaDiscoveryIds, OnlyTheHostsOwnConfigsAreItsToRemove) {
    const QByteArray own = configOf(word("Flow", {})).payload;
    MqttOptions o = options();
    EXPECT_TRUE(discoveryConfigIsOwn(o, own));
    for (const QString& other : {QStringLiteral("site_line1_") + hash8("site/line1"),
                                 QStringLiteral("site/line1/x"), QStringLiteral("site/line")}) {
        MqttOptions p = o;
        p.prefix = other;
        EXPECT_FALSE(discoveryConfigIsOwn(p, own)) << other.toStdString();
    }
    for (const QByteArray& payload :
         {QByteArray("not json"),
          QByteArray("{\"device\":{\"identifiers\":\"tessal-host:site/line1\"}}"),
          QByteArray("{\"name\":\"Flow\"}"), QByteArray("[]")})
        EXPECT_FALSE(discoveryConfigIsOwn(o, payload)) << payload.toStdString();
}

// An array's state is its JSON text where that always fits Home Assistant's 255 characters, and
// its number of elements where it may not; its payload is the entity's attributes either way.
TEST(HaDiscoveryArrays, ALongArrayHasItsCountAsStateAndItsValuesAsAttributes) {
    struct Case {
        QJsonObject variable;
        bool long_;
    };
    const Case cases[] = {
        {QJsonObject{{"count", 3}}, false},
        {QJsonObject{{"count", 100}}, true},
        {QJsonObject{{"type", "int16"}, {"count", 31}}, false},  // [-32768, ...]: 248 characters
        {QJsonObject{{"type", "int16"}, {"count", 32}}, true},   // 256
        {QJsonObject{{"type", "float32"}, {"count", 24}}, false},
        {QJsonObject{{"type", "float32"}, {"count", 26}}, true},
        {QJsonObject{{"type", "int16"}, {"scale", 0.1}, {"count", 28}}, false},  // -3276.8: 252
        {QJsonObject{{"type", "int16"}, {"scale", 0.1}, {"count", 29}}, true},
        {QJsonObject{{"type", "uint16"}, {"scale", 2}, {"count", 23}}, false},  // 131070.0: 253
        {QJsonObject{{"type", "uint16"}, {"scale", 2}, {"count", 24}}, true},
        {QJsonObject{{"type", "int16"}, {"scale", 1e-5}, {"count", 9}}, false},  // 24 each: 234
        {QJsonObject{{"type", "int16"}, {"scale", 1e-5}, {"count", 10}}, true},
        {QJsonObject{{"area", 1}, {"address", "0.0"}, {"count", 36}}, false},
        {QJsonObject{{"area", 1}, {"address", "0.0"}, {"count", 37}}, true},
    };
    for (const Case& c : cases) {
        const Config config = configOf(word("Table", c.variable));
        SCOPED_TRACE(QJsonDocument(c.variable).toJson(QJsonDocument::Compact).toStdString());
        const QJsonObject json = config.json();
        EXPECT_EQ(config.component, "sensor");
        EXPECT_EQ(json["json_attributes_topic"].toString(), "site/line1/Table");
        EXPECT_EQ(json["value_template"].toString().contains("| count"), c.long_);
        EXPECT_EQ(json["value_template"].toString().contains("| tojson"), !c.long_);
    }
    EXPECT_NE(problemsOf(word("Table", {{"count", 100},
                                        {"homeAssistant", QJsonObject{{"state_class", "total"}}}}))
                  .find("the state of this sensor is its number of elements"),
              std::string::npos);
}
