// SPDX-License-Identifier: MIT
// The gateway's Sparkplug B front end (--sparkplug, on the --mqtt broker), built where
// libmosquitto and protobuf are found.
#include "cli/gateway_feature.h"
#include "sparkplug/sparkplug_bridge.h"

namespace host {

namespace {

// Runs the bridge that publishes as a Sparkplug edge node over the MQTT connection options.
// SparkplugFeature checks the options in read and builds a SparkplugPart in start; the part's
// bridge is itself the observer that is handed out. The bridge is set up in steps, store and
// counters first, and is started last, so nothing is attached to a bridge that already runs.
class SparkplugPart : public GatewayPart {
public:
    SparkplugPart(const MqttOptions& connection, const SparkplugOptions& options,
                  const Project& project, WriteQueue& writes, const GatewayLog& log)
        : bridge(connection, connection.writes, options, project, writes, log) {}
    PassObserver* observer() override { return &bridge; }
    void stop() override { bridge.stop(); }
    SparkplugBridge bridge;
};

class SparkplugFeature : public GatewayFeature {
public:
    FeatureId id() const override { return FeatureId::Sparkplug; }
    bool read(const QCommandLineParser& p, GatewayOptions* out, QString* error) const override {
        SparkplugSettings& sp = out->sparkplug;
        sp.enabled = true;
        sp.node = p.value(QStringLiteral("sparkplug"));
        sparkplug::EdgeNode node;
        // The parsed node is dropped: this call is a check, and start parses the kept text again.
        // The option's name is put before the reason, since OptionOrigins::explain looks for it in
        // the message.
        if (!sparkplug::parseEdgeNode(sp.node, &node, error)) {
            *error = QStringLiteral("--sparkplug: ") + *error;
            return false;
        }
        sp.primaryHost = p.value(QStringLiteral("sparkplug-primary"));
        // Decided by isSet and not by an empty value, so that an id given as an empty text goes
        // through the check as well.
        if (p.isSet(QStringLiteral("sparkplug-primary"))) {
            const QString why = sparkplug::checkId(sp.primaryHost, "primary host id");
            if (!why.isEmpty()) {
                *error = QStringLiteral("--sparkplug-primary: ") + why;
                return false;
            }
        }
        // Refused instead of ignored. The message names this option before --sparkplug, so explain
        // adds the origin of the one to remove.
        if (p.isSet(QStringLiteral("mqtt-interval-s"))) {
            *error = QStringLiteral(
                "--mqtt-interval-s has no use with --sparkplug (data goes out on change)");
            return false;
        }
        // The JSON topics' own options: Sparkplug B has none of those topics.
        for (const char* name : {"mqtt-min-interval-ms", "mqtt-queued-writes", "mqtt-qos",
                                 "mqtt-protocol", "ha-discovery", "ha-discovery-prefix"}) {
            // True as well for an option that came from the project, whose options stand among the
            // parsed arguments.
            if (p.isSet(QLatin1String(name))) {
                *error = QStringLiteral("--%1 applies to the JSON topics, not to --sparkplug")
                             .arg(QLatin1String(name));
                return false;
            }
        }
        return true;
    }
    std::unique_ptr<GatewayPart> start(const GatewayOptions& options, const Project& project,
                                       WriteQueue& writes, GatewayStats& stats,
                                       const GatewayLog& log, QString* error) const override {
        if (!options.mqtt.enabled || !options.sparkplug.enabled) return nullptr;
        SparkplugOptions sp;
        sp.enabled = true;
        sp.primaryHost = options.sparkplug.primaryHost;
        if (!sparkplug::parseEdgeNode(options.sparkplug.node, &sp.node, error)) return nullptr;
        auto part = std::make_unique<SparkplugPart>(options.mqtt, sp, project, writes, log);
#if defined(NT_HOST_STORE)
        if (options.store.enabled) {
            // The text names the front end and its node: group "Plant" and node "Line1" give
            // "sparkplug Plant/Line1". Both are filled in by one arg call, so a "%2" within the
            // group is not taken for a placeholder.
            std::unique_ptr<ChangeStore> store = openStore(
                options.store, QStringLiteral("sparkplug %1/%2").arg(sp.node.group, sp.node.node),
                log, error);
            // A store that was asked for and cannot be opened stops the front end; it does not run
            // without one.
            if (!store) return nullptr;
            part->bridge.setStore(std::move(store), options.store.forward, &stats.store);
        }
#endif
        // The bridge gets the address of the caller's counters, so stats must outlive the part.
        part->bridge.countInto(&stats.broker);
        if (!part->bridge.start(error)) return nullptr;
        return part;
    }
    const char* help() const override {
        return R"(Sparkplug B (--mqtt mqtt://HOST:PORT --sparkplug GROUP/EDGE_NODE), docs/GATEWAY.md:
  spBv1.0/GROUP/NBIRTH|NDATA|NDEATH/EDGE_NODE           bdSeq, Node Control/Rebirth, line stats
  spBv1.0/GROUP/DBIRTH|DDATA|DDEATH/EDGE_NODE/station-N one device per station, a metric per
                                                        variable (label), aliases after the birth
  spBv1.0/GROUP/NCMD/EDGE_NODE, .../DCMD/EDGE_NODE/station-N   rebirth; writes of writable
                                                        metrics, checked as a /set
  Data by exception with seq 0..255; NDEATH (QoS 1) is the will; nothing retained.
)";
    }
};

}  // namespace

const GatewayFeature& sparkplugFeature() {
    static const SparkplugFeature feature;
    return feature;
}

}  // namespace host
