// SPDX-License-Identifier: MIT
// The gateway's MQTT front end with JSON topics (--mqtt), built where libmosquitto is found.
#include "cli/gateway_feature.h"
#include "mqtt/ha_discovery.h"
#include "mqtt/mqtt_bridge.h"
#include "mqtt/topic_ownership.h"

namespace host {

namespace {

// Turns the broker options and the project into a running bridge that publishes values as JSON
// topics. The feature object holds no state: it checks labels and discovery keys first, then
// builds a part that owns the bridge, attaches the store and the counters, and starts the bridge
// last. The caller sees the part only as an observer of polling passes and ends it through stop().
// A null part can mean "not asked for" as well as "failed"; the checks here write *error only in
// the second case.
class MqttPart : public GatewayPart {
public:
    // Building the part does not start the bridge, which leaves start() below room to attach the
    // store and the counters first.
    MqttPart(const MqttOptions& options, const Project& project, WriteQueue& writes,
             const GatewayLog& log)
        : bridge(options, project, writes, log) {}
    // Points into this part, so the observer must not be used once the part is destroyed.
    PassObserver* observer() override { return &bridge; }
    void stop() override { bridge.stop(); }
    // Held by value: the bridge lives exactly as long as the part. It is public so that
    // MqttFeature::start can set it up after construction.
    MqttBridge bridge;
};

class MqttFeature : public GatewayFeature {
public:
    // The value builtGatewayFeature() compares when it looks for this front end.
    FeatureId id() const override { return FeatureId::Mqtt; }
    // The broker's options are every broker front end's (gateway_options.cpp).
    bool read(const QCommandLineParser&, GatewayOptions*, QString*) const override { return true; }
    // A null return alone does not tell the caller that something went wrong; it has to look at
    // *error too.
    std::unique_ptr<GatewayPart> start(const GatewayOptions& options, const Project& project,
                                       WriteQueue& writes, GatewayStats& stats,
                                       const GatewayLog& log, QString* error) const override {
        // Sparkplug uses the same --mqtt broker, so mqtt.enabled is true for it as well. Without
        // the second test both front ends would start on one broker. Nothing is written to *error
        // here, because not being wanted is no failure.
        if (!options.mqtt.enabled || options.sparkplug.enabled) return nullptr;
        // The check is told whether a store is in use, since with one the bridge also publishes
        // PREFIX/LABEL/history.
        const QStringList problems =
            topicOwnershipProblems(options.mqtt.prefix, project, options.store.enabled);
        // All problems go into one message, such as "--mqtt: first; second", so that a project
        // with several bad labels can be corrected in one go.
        if (!problems.isEmpty()) {
            *error = QStringLiteral("--mqtt: %1").arg(problems.join(QStringLiteral("; ")));
            return nullptr;
        }
        // Without --ha-discovery the list stays empty, so unsuitable discovery keys in the project
        // do not keep the plain JSON topics from starting.
        const QStringList keys =
            options.mqtt.haDiscovery ? discoveryKeyProblems(project, options.mqtt) : QStringList();
        if (!keys.isEmpty()) {
            *error = QStringLiteral("--ha-discovery: %1").arg(keys.join(QStringLiteral("; ")));
            return nullptr;
        }
        // From here on each early return destroys the part and the bridge with it; nothing has to
        // be undone by hand.
        auto part = std::make_unique<MqttPart>(options.mqtt, project, writes, log);
#if defined(NT_HOST_STORE)
        // The store has to be in place before the bridge starts. A build without NT_HOST_STORE
        // skips this block, and there readStoreOptions() has already refused --store.
        if (options.store.enabled) {
            // The second argument joins the payload form and the prefix: for the prefix plant it
            // is "json plant".
            std::unique_ptr<ChangeStore> store =
                openStore(options.store, QStringLiteral("json ") + options.mqtt.prefix, log, error);
            // A store that does not open ends the start: running on without it would lose the
            // changes the user asked to keep.
            if (!store) return nullptr;
            // The bridge takes over the store, but only borrows the counters, which belong to the
            // gateway's record and outlive the part.
            part->bridge.setStore(std::move(store), options.store.forward, &stats.store);
        }
#endif
        // Set before start(), so that nothing the running bridge does goes uncounted.
        part->bridge.countInto(&stats.broker);
        if (!part->bridge.start(error)) return nullptr;
        return part;
    }
    // gatewayHelp() appends this text as it stands, so it must bring its own closing blank line.
    // The limits and defaults in it are typed by hand; a change to one in the code has to be made
    // here too.
    const char* help() const override {
        return R"(MQTT (--mqtt mqtt://HOST:PORT/PREFIX):
  PREFIX/LABEL         {"value":..,"quality":"good"|"stale"|"unknown","ts":"..Z","unit":".."}
                       (also "unconfirmed", and "uncertain" or "bad" with a "reason")
                       retained, on change and every --mqtt-interval-s; a variable's
                       "deadband" (a number, engineering units, area 3 only) holds back
                       changes that move no element by more than it, --mqtt-min-interval-ms
                       spaces them out; a change of quality always goes out at once
  PREFIX/LABEL/set     a JSON value or plain text: written once through the driver; a /set
                       that waited at the broker while the host was away is refused
                       (--mqtt-queued-writes execute runs it; with MQTT 5, one that carries
                       a message expiry is run within it)
  PREFIX/LABEL/result  one per /set: {"outcome":"confirmed"|"superseded"|"failed"|"refused"|
                       "sent","reason":..,"supersededBy":..,"value":..,"ts":..}; superseded:
                       a later /set to the same address took its place before it was sent;
                       sent: a broadcast (station 0), which no station confirms. At most
                       1000 writes from the broker wait for the PLC; beyond, a /set is refused.
                       For an MQTT 5 /set with a response topic, the same payload goes there,
                       with its correlation data. Labels that would make the host's own
                       topics (LABEL/set, LABEL/result, status...) are refused at start.
  PREFIX/status        online / offline (retained; offline is the last will)
  PREFIX/status/stats  the line statistics, every 5 s, and the counters of the bridge's queue:
                       values, statistics and health wait there for the broker, per topic
                       only the newest of a quality (a change of quality waits as its own
                       message; at most 4 per topic, so at most 4 x (variables + stations
                       + 2) messages in all), and go to the broker client as far as its
                       in-flight window has room (20 messages unacknowledged, or the
                       broker's receive maximum): valuesSent, valuesMerged, valuesHeldBack,
                       qualityMerged, valuesWaiting, queueBound
  PREFIX/status/sync   the host's own token after each (re)connect (not retained): a /set
                       before it is back waited at the broker. The account must publish and
                       subscribe to it; without it (refused, or not back within 5 s) the host
                       says so once and refuses every /set with that reason

Home Assistant (--ha-discovery): a retained config per variable under
  homeassistant/COMPONENT/NODE/OBJECT/config (NODE: the prefix, OBJECT: the label, made of
  [a-zA-Z0-9_-]): binary_sensor or sensor for read-only variables, switch, number or text with
  PREFIX/LABEL/set as command topic for writable ones (arrays: sensor, the values also as
  attributes); one device per line; available while PREFIX/status is online and the value's
  quality is good. The host's own configs of variables no longer in the project are removed
  when it connects. A variable's "homeAssistant" object adds discovery keys of its
  component, checked at start, such as
  {"device_class":"temperature","suggested_display_precision":1,"icon":"mdi:thermometer"}
  or, for a counter, {"state_class":"total_increasing"} (null leaves out what the host
  sends); a key the component does not take is refused.
  PREFIX/status/line   up | degraded (some station does not answer) | down (retained)
  PREFIX/status/station/N  up | down: station N answered in its last pass or not (retained)
  Polling never waits for the broker; a lost broker is reconnected with back-off and every
  value is published again. With several brokers (--mqtt URL,URL,...; broker.url a list) each
  attempt after a loss or a failed attempt goes to the next of the list, round, with that
  back-off (1 s doubling to 30 s, 1 s again once connected): a broker that dies is left for
  the next within about a second. Each connection has its own sync token, and the broker in
  use is on the page's statistics and /metrics (tessal_broker_index).

)";
    }
};

}  // namespace

// The object is built at the first call and lives until the program ends, so pointers to it stay
// valid. Sharing one is fine, as it has no fields and its methods are const.
const GatewayFeature& mqttFeature() {
    static const MqttFeature feature;
    return feature;
}

}  // namespace host
