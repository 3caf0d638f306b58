// SPDX-License-Identifier: MIT
// Home Assistant MQTT discovery end to end: tessal-host polls tessal-plcsim with --ha-discovery
// and a mosquitto broker of the test's own; the configs it leaves at the broker are checked key
// by key against the keys and types Home Assistant documents for each component, with the keys
// the project adds; a key the component does not take stops the host at start.
#include "gateway_e2e.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace gateway_e2e;

namespace {

// The slash is deliberate input: it is kept in value topics but has to be replaced in the node
// level of a discovery topic.
const char kPrefix[] = "site/line1";

// The JSON types a key may have. JSON knows only one kind of number, so Integer is told from
// Number by value, in hasType().
enum class T { String, Number, Integer, Bool, Object, List, StringOrList };

// The configuration variables Home Assistant documents for MQTT discovery of each component
// (those that a config of this host may use), with their types.
const std::map<QString, T>& commonKeys() {
    // Built on the first call and shared by later ones. A key belongs here only if every component
    // in schemas() takes it, since checkSchema() accepts these for any of them.
    static const std::map<QString, T> keys{{"availability", T::List},
                                           {"availability_mode", T::String},
                                           {"device", T::Object},
                                           {"origin", T::Object},
                                           {"name", T::String},
                                           {"unique_id", T::String},
                                           {"qos", T::Integer},
                                           {"state_topic", T::String},
                                           {"value_template", T::String},
                                           {"icon", T::String},
                                           {"entity_category", T::String},
                                           {"enabled_by_default", T::Bool}};
    return keys;
}

// What one component adds to commonKeys(). A key in `required` must also be in `keys`, or a config
// that has it fails as undocumented.
struct Schema {
    std::map<QString, T> keys;   // beyond the common ones
    std::set<QString> required;  // beyond state_topic
};

// sensor and binary_sensor have no command_topic, so a read-only config that still carries one
// fails checkSchema(). The other three require it.
const std::map<QString, Schema>& schemas() {
    static const std::map<QString, Schema> s{
        {"sensor",
         {{{"unit_of_measurement", T::String},
           {"state_class", T::String},
           {"device_class", T::String},
           {"suggested_display_precision", T::Integer},
           {"json_attributes_topic", T::String}},
          {}}},
        {"binary_sensor", {{{"payload_on", T::String}, {"payload_off", T::String}}, {}}},
        {"switch",
         {{{"command_topic", T::String}, {"payload_on", T::String}, {"payload_off", T::String}},
          {"command_topic"}}},
        {"number",
         {{{"command_topic", T::String},
           {"min", T::Number},
           {"max", T::Number},
           {"step", T::Number},
           {"mode", T::String},
           {"unit_of_measurement", T::String}},
          {"command_topic"}}},
        {"text",
         {{{"command_topic", T::String},
           {"min", T::Integer},
           {"max", T::Integer},
           {"mode", T::String},
           {"pattern", T::String}},
          {"command_topic"}}},
    };
    return s;
}

bool hasType(const QJsonValue& v, T t) {
    switch (t) {
    case T::String: return v.isString();
    case T::Number: return v.isDouble();
    // Passes when the cut to a whole number changes nothing: 2.0 becomes 2 and is equal, 0.5
    // becomes 0 and is not.
    case T::Integer: return v.isDouble() && v.toDouble() == double(qint64(v.toDouble()));
    case T::Bool: return v.isBool();
    case T::Object: return v.isObject();
    case T::List: return v.isArray();
    case T::StringOrList: return v.isString() || v.isArray();
    }
    // Reached only by a value outside the enumeration; the switch has a case for each enumerator.
    return false;
}

// Every key of `config` is one Home Assistant documents for `component`, of its type, and the
// required ones are there; the nested maps likewise.
void checkSchema(const QString& component, const QJsonObject& config) {
    // Adds the component and the whole config to each failure below, since the checks themselves
    // print little more than a key. An ASSERT in this function ends only this function: the
    // calling test goes on with its next config.
    SCOPED_TRACE(component.toStdString() + " " + jsonText(config));
    // Guards the at() below, which would throw for a component the table lacks.
    ASSERT_EQ(schemas().count(component), 1u);
    const Schema& schema = schemas().at(component);
    for (auto it = config.begin(); it != config.end(); ++it) {
        auto common = commonKeys().find(it.key());
        auto own = schema.keys.find(it.key());
        // An unknown key ends the check here, before `own` is dereferenced: if neither lookup
        // found the key, `own` is the end iterator.
        ASSERT_TRUE(common != commonKeys().end() || own != schema.keys.end())
            << "undocumented key " << it.key().toStdString();
        const T t = common != commonKeys().end() ? common->second : own->second;
        EXPECT_TRUE(hasType(it.value(), t)) << it.key().toStdString();
    }
    EXPECT_TRUE(config.contains("state_topic"));
    for (const QString& key : schema.required)
        EXPECT_TRUE(config.contains(key)) << key.toStdString();
    // A config without availability_mode fails here too, because a missing key reads as an empty
    // string, which is not in the set.
    EXPECT_TRUE(
        std::set<QString>({"all", "any", "latest"}).count(config["availability_mode"].toString()));
    // A missing availability list would pass this loop unseen, as it reads as an empty array; the
    // first test checks separately that the list is not empty.
    for (const QJsonValue& a : config["availability"].toArray()) {
        const QJsonObject o = a.toObject();
        EXPECT_TRUE(o["topic"].isString());
        for (auto it = o.begin(); it != o.end(); ++it)
            EXPECT_TRUE(std::set<QString>({"topic", "payload_available", "payload_not_available",
                                           "value_template"})
                            .count(it.key()))
                << it.key().toStdString();
    }
    const QJsonObject device = config["device"].toObject();
    for (auto it = device.begin(); it != device.end(); ++it) {
        static const std::map<QString, T> keys{{"identifiers", T::StringOrList},
                                               {"name", T::String},
                                               {"manufacturer", T::String},
                                               {"model", T::String},
                                               {"sw_version", T::String}};
        // ASSERT and not EXPECT, because keys.at() on the next line throws for an unknown key.
        ASSERT_EQ(keys.count(it.key()), 1u) << it.key().toStdString();
        EXPECT_TRUE(hasType(it.value(), keys.at(it.key()))) << it.key().toStdString();
    }
    EXPECT_TRUE(config["origin"].toObject()["name"].isString());
    // qos is optional, but when given it must be one of the three MQTT levels, 0 to 2.
    if (config.contains("qos")) {
        EXPECT_TRUE(config["qos"].toInt() >= 0 && config["qos"].toInt() <= 2);
    }
    if (component == "sensor" && config.contains("state_class")) {
        EXPECT_TRUE(std::set<QString>({"measurement", "total", "total_increasing"})
                        .count(config["state_class"].toString()));
    }
    // These bounds also catch missing keys: without min and max both read as 0 and the strict
    // comparison fails, and a missing step reads as 0, below 0.001.
    if (component == "number") {
        EXPECT_TRUE(std::set<QString>({"auto", "box", "slider"}).count(config["mode"].toString()));
        EXPECT_LT(config["min"].toDouble(), config["max"].toDouble());
        EXPECT_GE(config["step"].toDouble(), 0.001);
    }
}

// The retained configs at the broker, by topic (a fresh subscriber gets them at once).
std::map<QString, QJsonObject> retainedConfigs(int port, int settleMs) {
    // The filter takes in every component and node, so configs under an unexpected topic are found
    // as well and upset the counts in the tests.
    Subscriber sub(port, "homeassistant/#");
    // EXPECT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(sub.ready());
    // MQTT sends no mark after the last retained message, so the function can only wait a while
    // and take what has come. Too short a wait would look like missing configs.
    QThread::msleep(settleMs);
    std::map<QString, QJsonObject> out;
    for (const QString& line : sub.lines()) {
        const int space = line.indexOf(' ');
        const QJsonObject o = payloadObject(line);
        // A line is the topic, a space and the payload. Lines without a JSON object are skipped,
        // among them the empty payload that deletes a retained message. If a topic comes twice,
        // the later config wins.
        if (space > 0 && !o.isEmpty()) out[line.left(space)] = o;
    }
    return out;
}

// Chosen so that each component in schemas() occurs. Door is marked writable but lies in area 0,
// the inputs, and so must still become a binary_sensor. The order matters: the tests take Flow by
// index 1 and Door by index 4.
QJsonArray variables() {
    return QJsonArray{
        QJsonObject{{"label", "Tank.Level"},
                    {"area", 3},
                    {"address", "10"},
                    {"count", 1},
                    {"type", "int16"},
                    {"scale", 0.1},
                    {"unit", "%"},
                    {"homeAssistant", QJsonObject{{"suggested_display_precision", 1},
                                                  {"device_class", "moisture"}}}},
        QJsonObject{{"label", "Flow"},
                    {"area", 3},
                    {"address", "40"},
                    {"count", 2},
                    {"type", "float32"},
                    {"unit", "m3/h"},
                    {"writable", true}},
        QJsonObject{{"label", "Set/Point"},
                    {"area", 3},
                    {"address", "60"},
                    {"count", 1},
                    {"type", "uint16"},
                    {"scale", 0.5},
                    {"offset", -10},
                    {"writable", true}},
        QJsonObject{{"label", "Pump.Run"},
                    {"area", 1},
                    {"address", "0.0"},
                    {"count", 1},
                    {"writable", true}},
        QJsonObject{
            {"label", "Door"}, {"area", 0}, {"address", "0.0"}, {"count", 1}, {"writable", true}},
        QJsonObject{{"label", "Name"},
                    {"area", 3},
                    {"address", "80"},
                    {"count", 4},
                    {"type", "string"},
                    {"writable", true}},
        QJsonObject{{"label", "Table"}, {"area", 3}, {"address", "0"}, {"count", 3}},
        QJsonObject{{"label", "Words"}, {"area", 3}, {"address", "200"}, {"count", 100}},
        QJsonObject{{"label", "Batch.Counter"},
                    {"area", 3},
                    {"address", "100"},
                    {"count", 2},
                    {"type", "uint32"},
                    {"homeAssistant",
                     QJsonObject{{"state_class", "total_increasing"}, {"icon", "mdi:counter"}}}},
        QJsonObject{{"label", "Tank.Setpoint"},
                    {"area", 3},
                    {"address", "120"},
                    {"count", 1},
                    {"type", "int16"},
                    {"scale", 0.1},
                    {"unit", "%"},
                    {"writable", true},
                    {"homeAssistant", QJsonObject{{"icon", "mdi:target"}}}},
    };
}

}  // namespace

// Three hosts run in turn against one broker and one simulator: without discovery, with it, and
// with a smaller project and writes off. The third depends on the retained configs the second
// leaves behind.
TEST(HomeAssistantDiscovery, OneConfigPerVariableAsDocumentedAndLeftoversRemoved) {
    // Declared before the broker, which works in its directory: locals are destroyed in reverse
    // order, so the broker is gone before the workspace.
    Workspace ws;
    Broker broker(ws.path("."));
    ASSERT_TRUE(broker.ready());
    Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());
    const QString project = ws.project("project.json", variables());
    const QStringList mqtt{
        "--silence-ms", "0", "--mqtt",
        QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(broker.port()).arg(kPrefix)};

    // Without --ha-discovery: no config at all.
    {
        // The Flow value shows that the host is polling and publishing. Without that wait, an
        // empty list of configs could just mean that the host had not got so far.
        Subscriber values(broker.port(), QStringLiteral("%1/Flow").arg(kPrefix));
        HostProcess host(ws.hostArgs(project, sim.device()) + mqtt);
        ASSERT_FALSE(values.waitFor(QStringLiteral("%1/Flow ").arg(kPrefix)).isEmpty())
            << host.errors().toStdString();
        EXPECT_TRUE(retainedConfigs(broker.port(), 300).empty());
        EXPECT_EQ(host.stop(), 0);
    }

    HostProcess host(ws.hostArgs(project, sim.device()) + mqtt + QStringList{"--ha-discovery"});
    Subscriber values(broker.port(), QStringLiteral("%1/Flow").arg(kPrefix));
    ASSERT_FALSE(values.waitFor(QStringLiteral("%1/Flow ").arg(kPrefix)).isEmpty())
        << host.errors().toStdString();
    // Waiting for a value first gives the host time to connect; the longer settling time then lets
    // all ten configs arrive.
    const std::map<QString, QJsonObject> configs = retainedConfigs(broker.port(), 500);

    // The component of each variable, and its topic: NODE from the prefix, OBJECT from the label.
    const QString node =
        "site_line1_" +
        QString::fromLatin1(
            QCryptographicHash::hash("site/line1", QCryptographicHash::Sha1).toHex().left(8));
    const std::map<QString, QString> expected{
        {"Tank.Level", "sensor"}, {"Flow", "number"},          {"Set/Point", "number"},
        {"Pump.Run", "switch"},   {"Door", "binary_sensor"},   {"Name", "text"},
        {"Table", "sensor"},      {"Batch.Counter", "sensor"}, {"Tank.Setpoint", "number"},
        {"Words", "sensor"}};
    // ASSERT stops before the detailed checks if a config is missing or one too many is there.
    ASSERT_EQ(configs.size(), expected.size()) << host.errors().toStdString();
    QSet<QString> uniqueIds;
    QJsonObject device;
    for (const auto& [topic, config] : configs) {
        // The levels are homeassistant, component, node, object and config. The label Set/Point
        // would add a sixth if its slash were not replaced, and the dot in Tank.Level would fail
        // the pattern below.
        const QStringList levels = topic.split('/');
        ASSERT_EQ(levels.size(), 5) << topic.toStdString();
        EXPECT_EQ(levels[0], "homeassistant");
        EXPECT_EQ(levels[2], node);
        EXPECT_EQ(levels[4], "config");
        for (const QString& id : {levels[2], levels[3]})
            EXPECT_TRUE(QRegularExpression("^[a-zA-Z0-9_-]+$").match(id).hasMatch())
                << topic.toStdString();
        const QString label = config["name"].toString();
        ASSERT_EQ(expected.count(label), 1u) << label.toStdString();
        EXPECT_EQ(levels[1], expected.at(label)) << label.toStdString();
        checkSchema(levels[1], config);
        // Unlike the discovery topic, the value topic keeps the label as it is:
        // site/line1/Set/Point.
        EXPECT_EQ(config["state_topic"].toString(), QStringLiteral("%1/%2").arg(kPrefix, label));
        if (config.contains("command_topic")) {
            EXPECT_EQ(config["command_topic"].toString(),
                      QStringLiteral("%1/%2/set").arg(kPrefix, label));
        }
        const QJsonArray availability = config["availability"].toArray();
        ASSERT_FALSE(availability.isEmpty());
        EXPECT_EQ(availability[0].toObject()["topic"].toString(),
                  QStringLiteral("%1/status").arg(kPrefix));
        EXPECT_EQ(availability[0].toObject()["payload_available"].toString(), "online");
        uniqueIds.insert(config["unique_id"].toString());
        // The first config's device becomes the reference; each config is then compared with it as
        // text.
        if (device.isEmpty()) device = config["device"].toObject();
        EXPECT_EQ(jsonText(config["device"]), jsonText(device));  // one device for the line
    }
    // A set drops duplicates, so ten entries mean that no two variables share an id.
    EXPECT_EQ(uniqueIds.size(), int(expected.size()));
    // The identifier uses the prefix itself, not the node made from it. The last test relies on
    // this form to mark a config as a host's own.
    EXPECT_EQ(jsonText(device["identifiers"]), "[\"tessal-host:site/line1\"]");

    // Finds a config by its name. An unknown label gives an empty object, so the checks below fail
    // on the value instead of crashing.
    const auto configOf = [&](const QString& label) {
        for (const auto& [topic, config] : configs)
            if (config["name"].toString() == label) return config;
        return QJsonObject();
    };
    EXPECT_EQ(configOf("Tank.Level")["unit_of_measurement"].toString(), "%");
    // The project sets no state_class for Tank.Level, so this one is the host's own choice; that
    // of Batch.Counter below comes from the project.
    EXPECT_EQ(configOf("Tank.Level")["state_class"].toString(), "measurement");
    // The project's own keys, and a counter that only grows.
    EXPECT_EQ(configOf("Tank.Level")["suggested_display_precision"].toInt(), 1);
    EXPECT_EQ(configOf("Tank.Level")["device_class"].toString(), "moisture");
    EXPECT_EQ(configOf("Batch.Counter")["state_class"].toString(), "total_increasing");
    EXPECT_EQ(configOf("Batch.Counter")["icon"].toString(), "mdi:counter");
    EXPECT_EQ(configOf("Tank.Setpoint")["icon"].toString(), "mdi:target");
    // int16 x 0.1: the bounds as written, not the 3276.7000000000003 of binary arithmetic.
    {
        // Checked in the raw payload, since the parsed value no longer shows how the number was
        // written. The comma belongs to the match: 3276.7000000000003 contains 3276.7 but not
        // 3276.7 followed by a comma.
        Subscriber raw(broker.port(), "homeassistant/number/#");
        const QString line = raw.waitFor("homeassistant/number/", "\"name\":\"Tank.Setpoint\"");
        EXPECT_TRUE(line.contains("\"max\":3276.7,")) << line.toStdString();
        EXPECT_TRUE(line.contains("\"min\":-3276.8,")) << line.toStdString();
    }
    // uint16 x 0.5 - 10: -10 .. 32757.5 in steps of 0.5.
    EXPECT_EQ(configOf("Set/Point")["min"].toDouble(), -10);
    EXPECT_EQ(configOf("Set/Point")["max"].toDouble(), 32757.5);
    EXPECT_EQ(configOf("Set/Point")["step"].toDouble(), 0.5);
    // Four registers of two characters each.
    EXPECT_EQ(configOf("Name")["max"].toInt(), 8);
    // An array's values are its attributes; 100 words would make a state of 600 characters and
    // more (Home Assistant takes 255): its state is the number of elements.
    for (const char* array : {"Table", "Words"})
        EXPECT_EQ(configOf(array)["json_attributes_topic"].toString(),
                  QStringLiteral("%1/%2").arg(kPrefix, array));
    // Three elements are short enough to be the state themselves, written out as JSON.
    EXPECT_TRUE(configOf("Table")["value_template"].toString().contains("tojson"));
    EXPECT_TRUE(
        configOf("Words")["value_template"].toString().contains("value_json.value | count"));
    EXPECT_EQ(configOf("Pump.Run")["payload_on"].toString(), "true");
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();

    // The next run lacks "Door" and has writes off: the Door config goes, the writable ones
    // become read-only (switch -> binary_sensor, and the old switch config is removed).
    QJsonArray fewer = variables();
    fewer.removeAt(4);
    const QString smaller = ws.project("smaller.json", fewer);
    HostProcess again(ws.hostArgs(smaller, sim.device()) + mqtt +
                      QStringList{"--ha-discovery", "--mqtt-writes", "off"});
    EXPECT_TRUE(again.waitForError("removing the Home Assistant config", 10000))
        << again.errors().toStdString();
    // The wait above returns at the first removal, but several are due: Door's config, and the old
    // topic of each variable that changes its component. The pause lets the rest go through.
    QThread::msleep(300);
    const std::map<QString, QJsonObject> after = retainedConfigs(broker.port(), 500);
    // Nine configs: an old number, switch or text config left beside its read-only successor would
    // raise the count.
    EXPECT_EQ(after.size(), expected.size() - 1);
    for (const auto& [topic, config] : after) {
        EXPECT_NE(config["name"].toString(), "Door");
        EXPECT_FALSE(config.contains("command_topic")) << topic.toStdString();
        // The component is taken from the topic. As number, switch and text require a
        // command_topic, which the line above forbids, only sensor and binary_sensor can pass both
        // checks.
        checkSchema(topic.split('/')[1], config);
    }
    EXPECT_EQ(again.stop(), 0);
}

// A key the variable's component does not take, or one the host sets itself, stops the host at
// start with usage error 2, naming the variable, the key and the component.
TEST(HomeAssistantDiscovery, AKeyTheComponentDoesNotTakeIsRefusedAtStart) {
    Workspace ws;
    Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());
    const int port = freePort();  // nothing needs to listen: the host stops before it connects
    const QStringList mqtt{"--silence-ms", "0", "--ha-discovery", "--mqtt",
                           QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(port).arg(kPrefix)};
    struct Case {
        QJsonObject variable;
        const char* message;
    };
    // The first key is a misspelt state_class, and the message must go on to list the keys a
    // sensor does take. The second is a key that a switch has, refused because the host fills it
    // in itself.
    const Case cases[] = {
        {QJsonObject{{"label", "Tank.Level"},
                     {"area", 3},
                     {"address", "10"},
                     {"count", 1},
                     {"homeAssistant", QJsonObject{{"stat_class", "measurement"}}}},
         "--ha-discovery: variables[0] (\"Tank.Level\"): homeAssistant.stat_class is not a key "
         "of a Home Assistant sensor, which takes device_class,"},
        {QJsonObject{{"label", "Pump.Run"},
                     {"area", 1},
                     {"address", "0.0"},
                     {"count", 1},
                     {"writable", true},
                     {"homeAssistant", QJsonObject{{"command_topic", "elsewhere/set"}}}},
         "homeAssistant.command_topic is set by tessal-host"},
    };
    for (const Case& c : cases) {
        const QString project = ws.project("refused.json", QJsonArray{c.variable});
        // With --passes 1, a host that wrongly accepted the key would still end by itself.
        const RunResult r = ws.runHost(project, sim.device(), mqtt + QStringList{"--passes", "1"});
        EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.message))) << r.err.toStdString();
    }
}

// A host removes only the configs it published: one whose prefix looks like another's node id
// has a node of its own and leaves that one's configs alone, and a config under the node that
// names another device stays (logged).
TEST(HomeAssistantDiscovery, AHostRemovesOnlyItsOwnConfigs) {
    Workspace ws;
    Broker broker(ws.path("."));
    ASSERT_TRUE(broker.ready());
    Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());
    // Computes the hash part of a node, as the first test does for the prefix.
    const auto hash8 = [](const QString& text) {
        return QString::fromLatin1(
            QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
    };
    const auto mqtt = [&](const QString& prefix) {
        return QStringList{"--silence-ms", "0", "--ha-discovery", "--mqtt",
                           QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(broker.port()).arg(prefix)};
    };
    // The node that a host with the prefix site/line1 uses.
    const QString nodeA = "site_line1_" + hash8("site/line1");
    // Someone else's config under the node of site/line1.
    const QString other = "homeassistant/sensor/" + nodeA + "/Other/config";
    // Has to be retained, because the host connects later and would otherwise never meet it. Its
    // topic lies under the host's node, but its device identifier is another gateway's.
    ASSERT_TRUE(publish(broker.port(), other,
                        R"({"name":"Other","state_topic":"elsewhere/x","unique_id":"elsewhere_x",)"
                        R"("device":{"identifiers":["another-gateway:x"],"name":"x"}})",
                        true));
    const QString project = ws.project("project.json", variables());
    {
        HostProcess a(ws.hostArgs(project, sim.device()) + mqtt(kPrefix));
        // The log line proves that the host has seen the foreign config and decided to leave it,
        // not merely overlooked it.
        EXPECT_TRUE(a.waitForError("mqtt: leaving the Home Assistant config " + other, 10000))
            << a.errors().toStdString();
        EXPECT_FALSE(a.errors().contains("removing")) << a.errors().toStdString();
        EXPECT_EQ(a.stop(), 0);
    }
    // Taken after host `a` has stopped, as the state that the second host must not change.
    const std::map<QString, QJsonObject> before = retainedConfigs(broker.port(), 500);
    EXPECT_EQ(before.size(), variables().size() + 1);  // with "Other"

    // A prefix of the characters of a node id, which ends as a hashed one: a node of its own.
    // What it left of an earlier project under its own node goes; nothing of site/line1's.
    const QString nodeB = nodeA + "_" + hash8(nodeA);
    const QString gone = "homeassistant/sensor/" + nodeB + "/Gone/config";
    // The identifier names the second host's prefix, which makes this config its own to remove.
    ASSERT_TRUE(publish(broker.port(), gone,
                        QStringLiteral("{\"name\":\"Gone\",\"device\":{\"identifiers\":"
                                       "[\"tessal-host:%1\"]}}")
                            .arg(nodeA)
                            .toUtf8(),
                        true));
    // Only Flow is in this project, so one new config is expected beside the removal.
    HostProcess b(ws.hostArgs(ws.project("b.json", QJsonArray{variables()[1]}), sim.device()) +
                  mqtt(nodeA));
    EXPECT_TRUE(b.waitForError("mqtt: removing the Home Assistant config " + gone, 10000))
        << b.errors().toStdString();
    // Leaves time for a wrong second removal to be logged before the count is taken.
    QThread::msleep(300);
    EXPECT_EQ(b.errors().count("removing"), 1) << b.errors().toStdString();
    std::map<QString, QJsonObject> after = retainedConfigs(broker.port(), 500);
    EXPECT_EQ(after.count("homeassistant/number/" + nodeB + "/Flow/config"), 1u);
    // Each config from before must still be there, the foreign one included.
    for (const auto& [topic, config] : before)
        EXPECT_EQ(after.count(topic), 1u) << topic.toStdString();
    // Twelve in all: the eleven from before and Flow under nodeB. Had Gone stayed, there would be
    // thirteen.
    EXPECT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(b.stop(), 0);
}
