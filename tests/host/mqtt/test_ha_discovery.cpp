// SPDX-License-Identifier: MIT
// Home Assistant discovery configs as the host makes them: a number's bounds as a person writes
// them, a project's own discovery keys over the host's, and the keys refused for the component a
// variable becomes (the broker end to end: tests/e2e/mqtt/e2e_ha_discovery.cpp).
#include "mqtt/ha_discovery.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <string>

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
