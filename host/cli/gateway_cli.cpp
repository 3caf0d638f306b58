// SPDX-License-Identifier: MIT
#include "cli/gateway_cli.h"

#include <QFile>

#if defined(NT_HOST_MQTT)
#    include "mqtt/mqtt_bridge.h"
#    include "mqtt/topic_ownership.h"
#endif

namespace host {

#if !defined(NT_HOST_MQTT)
// Built without libmosquitto: there is never a bridge, but the gateway still owns its (empty) slot.
class MqttBridge {};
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
    });
}

bool readGatewayOptions(const QCommandLineParser& p, GatewayOptions* out, QString* error) {
    const bool any = p.isSet(QStringLiteral("mqtt-ca")) || p.isSet(QStringLiteral("mqtt-user")) ||
                     p.isSet(QStringLiteral("mqtt-password-file")) ||
                     p.isSet(QStringLiteral("mqtt-writes")) ||
                     p.isSet(QStringLiteral("mqtt-interval-s"));
    if (!p.isSet(QStringLiteral("mqtt"))) {
        if (any) *error = QStringLiteral("the --mqtt-... options need --mqtt URL");
        return !any;
    }
#if !defined(NT_HOST_MQTT)
    (void)out;
    *error = QStringLiteral("--mqtt: this tessal-host was built without MQTT (libmosquitto)");
    return false;
#else
    MqttOptions& m = out->mqtt;
    if (!parseMqttUrl(p.value(QStringLiteral("mqtt")), &m, error)) return false;
    m.caFile = p.value(QStringLiteral("mqtt-ca"));
    if (!m.caFile.isEmpty() && !m.tls) {
        *error = QStringLiteral("--mqtt-ca needs an mqtts:// broker");
        return false;
    }
    if (!m.caFile.isEmpty()) {
        // The client library would only say "Invalid function arguments".
        QFile ca(m.caFile);
        if (!ca.open(QIODevice::ReadOnly)) {
            *error =
                QStringLiteral("--mqtt-ca %1: cannot read: %2").arg(m.caFile, ca.errorString());
            return false;
        }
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
#    if defined(Q_OS_UNIX)
        if (f.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
            out->warnings << QStringLiteral(
                                 "warning: --mqtt-password-file %1 can be read by other users; "
                                 "make it readable by this user only (chmod 600)")
                                 .arg(path);
#    endif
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
  PREFIX/LABEL/result  one per /set: {"outcome":"confirmed"|"superseded"|"failed"|"refused",
                       "reason":..,"supersededBy":..,"value":..,"ts":..}; superseded: a later
                       /set to the same address took its place before it was sent. At most
                       1000 writes from the broker wait for the PLC; beyond, a /set is refused.
                       Labels that would make the host's own topics (LABEL/set, LABEL/result,
                       status...) are refused at start.
  PREFIX/status        online / offline (retained; offline is the last will)
  PREFIX/status/stats  the line statistics, every 5 s
  Polling never waits for the broker; a lost broker is reconnected with back-off and every
  value is published again.
)";
}

Gateway::Gateway() = default;
Gateway::~Gateway() { stop(); }

bool Gateway::start(const GatewayOptions& options, const Project& project, WriteQueue& writes,
                    std::function<void(const QString&)> log, QString* error) {
#if defined(NT_HOST_MQTT)
    if (!options.mqtt.enabled) return true;
    for (const QString& w : options.warnings) log(w);
    const QStringList problems = topicOwnershipProblems(options.mqtt.prefix, project);
    if (!problems.isEmpty()) {
        *error = QStringLiteral("--mqtt: %1").arg(problems.join(QStringLiteral("; ")));
        return false;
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
#if defined(NT_HOST_MQTT)
    return mqtt_.get();
#else
    return nullptr;
#endif
}

void Gateway::stop() {
#if defined(NT_HOST_MQTT)
    if (mqtt_) mqtt_->stop();
#endif
}

}  // namespace host
