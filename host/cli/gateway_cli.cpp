// SPDX-License-Identifier: MIT
#include "cli/gateway_cli.h"

#include <QFile>

#if defined(NT_HOST_MQTT)
#    include "mqtt/mqtt_bridge.h"
#endif
#if defined(NT_HOST_SPARKPLUG)
#    include "mqtt/sparkplug_bridge.h"
#endif

namespace host {

#if !defined(NT_HOST_MQTT)
// Built without libmosquitto: there is never a bridge, but the gateway still owns its (empty) slot.
class MqttBridge {};
#endif
#if !defined(NT_HOST_SPARKPLUG)
class SparkplugBridge {};
struct SparkplugOptions {};
#endif

void addGatewayOptions(QCommandLineParser* p) {
    p->addOptions({
        {QStringLiteral("mqtt"),
         QStringLiteral("Publish every value to an MQTT broker, and take writes from it: "
                        "mqtt://HOST:PORT/PREFIX, or mqtts:// for TLS (see below)."),
         QStringLiteral("URL")},
        {QStringLiteral("mqtt-ca"),
         QStringLiteral("CA certificates (PEM) for an mqtts:// broker (default: the system's)."),
         QStringLiteral("FILE")},
        {QStringLiteral("mqtt-user"), QStringLiteral("User name at the broker."),
         QStringLiteral("NAME")},
        {QStringLiteral("mqtt-password-file"),
         QStringLiteral("File whose first line is the broker password."), QStringLiteral("FILE")},
        {QStringLiteral("mqtt-writes"),
         QStringLiteral("on: PREFIX/LABEL/set writes variables marked \"writable\": true; "
                        "off: every /set is refused (default on)."),
         QStringLiteral("on|off")},
        {QStringLiteral("mqtt-interval-s"),
         QStringLiteral("Publish unchanged values again every N seconds; 0 only on "
                        "change (default 60)."),
         QStringLiteral("N")},
        {QStringLiteral("sparkplug"),
         QStringLiteral("Speak Sparkplug B (3.0) on the --mqtt broker in place of the JSON "
                        "topics: tessal-host is edge node EDGE_NODE of group GROUP, each "
                        "station a device (see below)."),
         QStringLiteral("GROUP/EDGE_NODE")},
        {QStringLiteral("sparkplug-primary"),
         QStringLiteral("Publish births only while the Sparkplug primary host HOST_ID is "
                        "online (spBv1.0/STATE/HOST_ID)."),
         QStringLiteral("HOST_ID")},
    });
}

bool readGatewayOptions(const QCommandLineParser& p, GatewayOptions* out, QString* error) {
    const bool any = p.isSet(QStringLiteral("mqtt-ca")) || p.isSet(QStringLiteral("mqtt-user")) ||
                     p.isSet(QStringLiteral("mqtt-password-file")) ||
                     p.isSet(QStringLiteral("mqtt-writes")) ||
                     p.isSet(QStringLiteral("mqtt-interval-s"));
    const bool sparkplug = p.isSet(QStringLiteral("sparkplug"));
    if (!p.isSet(QStringLiteral("mqtt"))) {
        if (any)
            *error = QStringLiteral("the --mqtt-... options need --mqtt URL");
        else if (sparkplug || p.isSet(QStringLiteral("sparkplug-primary")))
            *error = QStringLiteral("--sparkplug needs --mqtt mqtt://HOST:PORT (the broker)");
        return !any && !sparkplug && !p.isSet(QStringLiteral("sparkplug-primary"));
    }
    if (p.isSet(QStringLiteral("sparkplug-primary")) && !sparkplug) {
        *error = QStringLiteral("--sparkplug-primary needs --sparkplug GROUP/EDGE_NODE");
        return false;
    }
#if !defined(NT_HOST_MQTT)
    (void)out;
    *error = QStringLiteral("--mqtt: this tessal-host was built without MQTT (libmosquitto)");
    return false;
#else
    MqttOptions& m = out->mqtt;
    if (!parseMqttUrl(p.value(QStringLiteral("mqtt")), &m, error, !sparkplug)) return false;
    if (sparkplug) {
#    if defined(NT_HOST_SPARKPLUG)
        out->sparkplug = std::make_shared<SparkplugOptions>();
        SparkplugOptions& sp = *out->sparkplug;
        sp.enabled = true;
        if (!sparkplug::parseEdgeNode(p.value(QStringLiteral("sparkplug")), &sp.node, error)) {
            *error = QStringLiteral("--sparkplug: ") + *error;
            return false;
        }
        sp.primaryHost = p.value(QStringLiteral("sparkplug-primary"));
        if (p.isSet(QStringLiteral("sparkplug-primary"))) {
            const QString why = sparkplug::checkId(sp.primaryHost, "primary host id");
            if (!why.isEmpty()) {
                *error = QStringLiteral("--sparkplug-primary: ") + why;
                return false;
            }
        }
        if (p.isSet(QStringLiteral("mqtt-interval-s"))) {
            *error = QStringLiteral(
                "--mqtt-interval-s has no use with --sparkplug (data goes out on change)");
            return false;
        }
#    else
        *error = QStringLiteral(
            "--sparkplug: this tessal-host was built without Sparkplug B "
            "(protobuf)");
        return false;
#    endif
    }
    m.caFile = p.value(QStringLiteral("mqtt-ca"));
    if (!m.caFile.isEmpty() && !m.tls) {
        *error = QStringLiteral("--mqtt-ca needs an mqtts:// broker");
        return false;
    }
    m.user = p.value(QStringLiteral("mqtt-user"));
    if (p.isSet(QStringLiteral("mqtt-password-file"))) {
        const QString path = p.value(QStringLiteral("mqtt-password-file"));
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("--mqtt-password-file %1: cannot read: %2")
                         .arg(path, f.errorString());
            return false;
        }
        m.password =
            QString::fromUtf8(f.readLine()).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
        if (m.user.isEmpty()) {
            *error = QStringLiteral("--mqtt-password-file needs --mqtt-user");
            return false;
        }
    }
    if (p.isSet(QStringLiteral("mqtt-writes"))) {
        const QString w = p.value(QStringLiteral("mqtt-writes"));
        if (w != QLatin1String("on") && w != QLatin1String("off")) {
            *error = QStringLiteral("--mqtt-writes must be on or off, not \"%1\"").arg(w);
            return false;
        }
        m.writes = w == QLatin1String("on");
    }
    if (p.isSet(QStringLiteral("mqtt-interval-s"))) {
        bool ok = false;
        const int n = p.value(QStringLiteral("mqtt-interval-s")).toInt(&ok);
        if (!ok || n < 0 || n > 86400) {
            *error = QStringLiteral("--mqtt-interval-s must be an integer 0..86400, not \"%1\"")
                         .arg(p.value(QStringLiteral("mqtt-interval-s")));
            return false;
        }
        m.intervalS = n;
    }
    return true;
#endif
}

const char* gatewayHelp() {
    return R"(
Typed values (project file, per variable, all optional):
  "type": bool, int16, uint16, int32, uint32, float32, int64, uint64, float64 or string
  (ASCII, two characters per register); "wordOrder": ABCD (high word first, default), CDAB,
  BADC, DCBA; "scale", "offset" (value = raw x scale + offset); "unit"; "writable": true
  (lets PREFIX/LABEL/set write it; default read-only). count must fit the type (float32: a
  multiple of 2 registers); several elements make an array. The table, --values-out and
  --write then use engineering values; a write that does not fit the raw type is refused.

MQTT (--mqtt mqtt://HOST:PORT/PREFIX):
  PREFIX/LABEL         {"value":..,"quality":"good"|"stale"|"unknown","ts":"..Z","unit":".."}
                       retained, on change and every --mqtt-interval-s
  PREFIX/LABEL/set     a JSON value or plain text: written once through the driver
  PREFIX/LABEL/result  {"outcome":"confirmed"|"refused"|"failed","reason":..,"value":..,"ts":..}
  PREFIX/status        online / offline (retained; offline is the last will)
  PREFIX/status/stats  the line statistics, every 5 s
  Polling never waits for the broker; a lost broker is reconnected with back-off and every
  value is published again.

Sparkplug B (--mqtt mqtt://HOST:PORT --sparkplug GROUP/EDGE_NODE), docs/GATEWAY.md:
  spBv1.0/GROUP/NBIRTH|NDATA|NDEATH/EDGE_NODE           bdSeq, Node Control/Rebirth, line stats
  spBv1.0/GROUP/DBIRTH|DDATA|DDEATH/EDGE_NODE/station-N one device per station, a metric per
                                                        variable (label), aliases after the birth
  spBv1.0/GROUP/NCMD/EDGE_NODE, .../DCMD/EDGE_NODE/station-N   rebirth; writes of writable
                                                        metrics, checked as a /set
  Data by exception with seq 0..255; NDEATH (QoS 1) is the will; nothing retained.
)";
}

Gateway::Gateway() = default;
Gateway::~Gateway() { stop(); }

bool Gateway::start(const GatewayOptions& options, const Project& project, WriteQueue& writes,
                    std::function<void(const QString&)> log, QString* error) {
#if defined(NT_HOST_MQTT)
    if (!options.mqtt.enabled) return true;
#    if defined(NT_HOST_SPARKPLUG)
    if (options.sparkplug && options.sparkplug->enabled) {
        sparkplug_.reset(
            new SparkplugBridge(options.mqtt, *options.sparkplug, project, writes, std::move(log)));
        return sparkplug_->start(error);
    }
#    endif
    for (const ProjectVariable& v : project.variables) {
        const QString problem = topicLevelProblem(v.label);
        if (!problem.isEmpty()) {
            *error = QStringLiteral("--mqtt: the label \"%1\" %2 and cannot be a topic")
                         .arg(v.label, problem);
            return false;
        }
    }
    mqtt_.reset(new MqttBridge(options.mqtt, project, writes, std::move(log)));
    return mqtt_->start(error);
#else
    Q_UNUSED(options);
    Q_UNUSED(project);
    Q_UNUSED(writes);
    Q_UNUSED(log);
    Q_UNUSED(error);
    return true;
#endif
}

PassObserver* Gateway::observer() const {
#if defined(NT_HOST_SPARKPLUG)
    if (sparkplug_) return sparkplug_.get();
#endif
#if defined(NT_HOST_MQTT)
    return mqtt_.get();
#else
    return nullptr;
#endif
}

void Gateway::stop() {
#if defined(NT_HOST_SPARKPLUG)
    if (sparkplug_) sparkplug_->stop();
#endif
#if defined(NT_HOST_MQTT)
    if (mqtt_) mqtt_->stop();
#endif
}

}  // namespace host
