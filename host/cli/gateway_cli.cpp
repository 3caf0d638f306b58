// SPDX-License-Identifier: MIT
#include "cli/gateway_cli.h"

#include <QFile>

#if defined(NT_HOST_MQTT)
#    include "mqtt/mqtt_bridge.h"
#    include "mqtt/topic_ownership.h"
#endif
#if defined(NT_HOST_SPARKPLUG)
#    include "mqtt/sparkplug_bridge.h"
#endif
#if defined(NT_HOST_HTTP)
#    include "http/http_server.h"
#    include "http/page_observer.h"
#endif

#include <string>

namespace host {

#if !defined(NT_HOST_MQTT)
// Built without libmosquitto: there is never a bridge, but the gateway still owns its (empty) slot.
class MqttBridge {};
#endif
#if !defined(NT_HOST_SPARKPLUG)
class SparkplugBridge {};
struct SparkplugOptions {};
#endif

#if defined(NT_HOST_HTTP)
// The commissioning page: its feed, the observer that fills it and the server that shows it.
class PageServer {
public:
    PageServer(const http::HttpOptions& options, const Project& project, WriteQueue& writes)
        : observer(project, writes, feed), server(options, feed, &observer) {}
    http::PageFeed feed;
    http::PageObserver observer;
    http::HttpServer server;
};
#else
// Built without cpp-httplib: there is never a page.
class PageServer {};
#endif

void addGatewayOptions(QCommandLineParser* p) {
#if defined(NT_HOST_MQTT)
    const bool hasMqtt = true;
#else
    const bool hasMqtt = false;
#endif
#if defined(NT_HOST_SPARKPLUG)
    const bool hasSparkplug = true;
#else
    const bool hasSparkplug = false;
#endif
#if defined(NT_HOST_HTTP)
    const bool hasPage = true;
#else
    const bool hasPage = false;
#endif
    QList<QCommandLineOption> options{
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
        {QStringLiteral("mqtt-min-interval-ms"),
         QStringLiteral("Publish a variable's changed value at most every N ms; a change of "
                        "quality goes out at once, and the latest value once the N ms are over "
                        "(default 0: every change)."),
         QStringLiteral("N")},
        {QStringLiteral("mqtt-queued-writes"),
         QStringLiteral("refuse: a /set that waited at the broker while the host was away is "
                        "refused with the reason; execute: it is written as it comes "
                        "(default refuse)."),
         QStringLiteral("refuse|execute")},
        {QStringLiteral("mqtt-qos"),
         QStringLiteral("QoS of the value messages, 0 or 1 (default 1); status, results and "
                        "discovery configs always go at QoS 1."),
         QStringLiteral("0|1")},
        {QStringLiteral("mqtt-protocol"),
         QStringLiteral("auto: MQTT 5, or 3.1.1 when the broker refuses 5; 5 or 3.1.1 only that "
                        "version (default auto)."),
         QStringLiteral("auto|5|3.1.1")},
        {QStringLiteral("ha-discovery"),
         QStringLiteral("Publish a Home Assistant MQTT discovery config for every variable "
                        "(retained; see below).")},
        {QStringLiteral("ha-discovery-prefix"),
         QStringLiteral("Home Assistant's discovery prefix (default homeassistant)."),
         QStringLiteral("PREFIX")},
        {QStringLiteral("sparkplug"),
         QStringLiteral("Speak Sparkplug B (3.0) on the --mqtt broker in place of the JSON "
                        "topics: tessal-host is edge node EDGE_NODE of group GROUP, each "
                        "station a device (see below)."),
         QStringLiteral("GROUP/EDGE_NODE")},
        {QStringLiteral("sparkplug-primary"),
         QStringLiteral("Publish births only while the Sparkplug primary host HOST_ID is "
                        "online (spBv1.0/STATE/HOST_ID)."),
         QStringLiteral("HOST_ID")},
        {QStringLiteral("http"),
         QStringLiteral("Serve the commissioning page and its API at ADDR:PORT (a port alone: "
                        "127.0.0.1:PORT; see below)."),
         QStringLiteral("ADDR:PORT")},
        {QStringLiteral("http-writes"),
         QStringLiteral("on: the page may write variables marked \"writable\": true (needs "
                        "--http-token-file); off: no writes (default off)."),
         QStringLiteral("on|off")},
        {QStringLiteral("http-token-file"),
         QStringLiteral("File whose first line is the token the page's API asks for; needed "
                        "for an address other than loopback and for writes."),
         QStringLiteral("FILE")},
    };
    for (QCommandLineOption& o : options) {
        const QString name = o.names().constFirst();
        // Taken but not offered where this build lacks them: using one says so.
        const bool built = name.startsWith(QLatin1String("http"))        ? hasPage
                           : name.startsWith(QLatin1String("sparkplug")) ? hasSparkplug
                                                                         : hasMqtt;
        if (!built) o.setFlags(QCommandLineOption::HiddenFromHelp);
    }
    p->addOptions(options);
}

namespace {

bool readPageOptions(const QCommandLineParser& p, PageOptions* o, QString* error) {
    const bool any =
        p.isSet(QStringLiteral("http-writes")) || p.isSet(QStringLiteral("http-token-file"));
    if (!p.isSet(QStringLiteral("http"))) {
        if (any) *error = QStringLiteral("the --http-... options need --http ADDR:PORT");
        return !any;
    }
#if !defined(NT_HOST_HTTP)
    (void)o;
    *error = QStringLiteral(
        "--http: this tessal-host was built without the commissioning page "
        "(cpp-httplib)");
    return false;
#else
    o->enabled = true;
    if (!http::parseHttpAddress(p.value(QStringLiteral("http")), &o->address, &o->port, error))
        return false;
    if (p.isSet(QStringLiteral("http-writes"))) {
        const QString w = p.value(QStringLiteral("http-writes"));
        if (w != QLatin1String("on") && w != QLatin1String("off")) {
            *error = QStringLiteral("--http-writes must be on or off, not \"%1\"").arg(w);
            return false;
        }
        o->writes = w == QLatin1String("on");
    }
    if (p.isSet(QStringLiteral("http-token-file")) &&
        !http::readTokenFile(p.value(QStringLiteral("http-token-file")), &o->token, error))
        return false;
    http::HttpOptions h;
    h.address = o->address;
    h.writes = o->writes;
    h.token = o->token;
    return http::checkHttpOptions(h, error);
#endif
}

}  // namespace

bool readGatewayOptions(const QCommandLineParser& p, GatewayOptions* out, QString* error) {
    if (!readPageOptions(p, &out->page, error)) return false;
    const bool any =
        p.isSet(QStringLiteral("mqtt-ca")) || p.isSet(QStringLiteral("mqtt-user")) ||
        p.isSet(QStringLiteral("mqtt-password-file")) || p.isSet(QStringLiteral("mqtt-writes")) ||
        p.isSet(QStringLiteral("mqtt-interval-s")) ||
        p.isSet(QStringLiteral("mqtt-min-interval-ms")) ||
        p.isSet(QStringLiteral("mqtt-queued-writes")) || p.isSet(QStringLiteral("mqtt-qos")) ||
        p.isSet(QStringLiteral("mqtt-protocol")) || p.isSet(QStringLiteral("ha-discovery")) ||
        p.isSet(QStringLiteral("ha-discovery-prefix"));
    const bool sparkplug = p.isSet(QStringLiteral("sparkplug"));
    if (!p.isSet(QStringLiteral("mqtt"))) {
        if (any)
            *error = QStringLiteral("the --mqtt-... and --ha-... options need --mqtt URL");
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
        // The JSON topics' own options: Sparkplug B has none of those topics.
        for (const char* name : {"mqtt-min-interval-ms", "mqtt-queued-writes", "mqtt-qos",
                                 "mqtt-protocol", "ha-discovery", "ha-discovery-prefix"}) {
            if (p.isSet(QLatin1String(name))) {
                *error = QStringLiteral("--%1 applies to the JSON topics, not to --sparkplug")
                             .arg(QLatin1String(name));
                return false;
            }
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
    if (p.isSet(QStringLiteral("mqtt-min-interval-ms"))) {
        bool ok = false;
        const int n = p.value(QStringLiteral("mqtt-min-interval-ms")).toInt(&ok);
        if (!ok || n < 0 || n > 3600000) {
            *error =
                QStringLiteral("--mqtt-min-interval-ms must be an integer 0..3600000, not \"%1\"")
                    .arg(p.value(QStringLiteral("mqtt-min-interval-ms")));
            return false;
        }
        m.minIntervalMs = n;
    }
    if (p.isSet(QStringLiteral("mqtt-queued-writes"))) {
        const QString w = p.value(QStringLiteral("mqtt-queued-writes"));
        if (w != QLatin1String("refuse") && w != QLatin1String("execute")) {
            *error =
                QStringLiteral("--mqtt-queued-writes must be refuse or execute, not \"%1\"").arg(w);
            return false;
        }
        m.executeQueuedWrites = w == QLatin1String("execute");
    }
    if (p.isSet(QStringLiteral("mqtt-protocol"))) {
        const QString v = p.value(QStringLiteral("mqtt-protocol"));
        if (v == QLatin1String("auto"))
            m.protocol = MqttProtocol::Auto;
        else if (v == QLatin1String("5"))
            m.protocol = MqttProtocol::V5;
        else if (v == QLatin1String("3.1.1"))
            m.protocol = MqttProtocol::V311;
        else {
            *error = QStringLiteral("--mqtt-protocol must be auto, 5 or 3.1.1, not \"%1\"").arg(v);
            return false;
        }
    }
    if (p.isSet(QStringLiteral("mqtt-qos"))) {
        const QString q = p.value(QStringLiteral("mqtt-qos"));
        if (q != QLatin1String("0") && q != QLatin1String("1")) {
            *error = QStringLiteral("--mqtt-qos must be 0 or 1, not \"%1\"").arg(q);
            return false;
        }
        m.qos = q.toInt();
    }
    m.haDiscovery = p.isSet(QStringLiteral("ha-discovery"));
    if (p.isSet(QStringLiteral("ha-discovery-prefix"))) {
        const QString d = p.value(QStringLiteral("ha-discovery-prefix"));
        QString problem = topicLevelProblem(d);
        if (d.isEmpty() || d.contains(QStringLiteral("//")))
            problem = QStringLiteral("is empty or has an empty level");
        if (!problem.isEmpty()) {
            *error = QStringLiteral("--ha-discovery-prefix \"%1\" %2").arg(d, problem);
            return false;
        }
        if (!m.haDiscovery) {
            *error = QStringLiteral("--ha-discovery-prefix needs --ha-discovery");
            return false;
        }
        m.haDiscoveryPrefix = d;
    }
    return true;
#endif
}

const char* gatewayHelp() {
    // Only what this build has: a build without libmosquitto (the Windows one) or cpp-httplib
    // takes those options only to say it lacks them.
    static const std::string help =
        std::string(R"(
Typed values (project file, per variable, all optional):
  "type": bool, int16, uint16, int32, uint32, float32, int64, uint64, float64 or string
  (ASCII, two characters per register); "wordOrder": ABCD (high word first, default), CDAB,
  BADC, DCBA; "scale", "offset" (value = raw x scale + offset); "unit"; "writable": true
  (lets PREFIX/LABEL/set write it; default read-only). count must fit the type (float32: a
  multiple of 2 registers); several elements make an array. The table, --values-out and
  --write then use engineering values; a write that does not fit the raw type is refused.

)")
#if defined(NT_HOST_MQTT)
        + R"(MQTT (--mqtt mqtt://HOST:PORT/PREFIX):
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
  PREFIX/status/stats  the line statistics, every 5 s
  PREFIX/status/sync   the host's own token after each (re)connect (not retained)

Home Assistant (--ha-discovery): a retained config per variable under
  homeassistant/COMPONENT/NODE/OBJECT/config (NODE: the prefix, OBJECT: the label, made of
  [a-zA-Z0-9_-]): binary_sensor or sensor for read-only variables, switch, number or text with
  PREFIX/LABEL/set as command topic for writable ones (arrays: sensor); one device per line;
  available while PREFIX/status is online and the value's quality is good. Configs of
  variables no longer in the project are removed when the host connects.
  PREFIX/status/line   up | degraded (some station does not answer) | down (retained)
  PREFIX/status/station/N  up | down: station N answered in its last pass or not (retained)
  Polling never waits for the broker; a lost broker is reconnected with back-off and every
  value is published again.

)"
#endif
#if defined(NT_HOST_SPARKPLUG)
        + R"(Sparkplug B (--mqtt mqtt://HOST:PORT --sparkplug GROUP/EDGE_NODE), docs/GATEWAY.md:
  spBv1.0/GROUP/NBIRTH|NDATA|NDEATH/EDGE_NODE           bdSeq, Node Control/Rebirth, line stats
  spBv1.0/GROUP/DBIRTH|DDATA|DDEATH/EDGE_NODE/station-N one device per station, a metric per
                                                        variable (label), aliases after the birth
  spBv1.0/GROUP/NCMD/EDGE_NODE, .../DCMD/EDGE_NODE/station-N   rebirth; writes of writable
                                                        metrics, checked as a /set
  Data by exception with seq 0..255; NDEATH (QoS 1) is the will; nothing retained.
)"
#endif
#if defined(NT_HOST_HTTP)
        + R"(Commissioning page (--http ADDR:PORT, e.g. --http 8080 for http://127.0.0.1:8080/):
  live values, the line's statistics and a chart, trends, and a bus monitor of the last frames;
  the API GET /api/values, /api/stats, /api/trace, /api/history?label=L, /api/events (server-
  sent events) and POST /api/write {"label":L,"value":TEXT}. An address other than loopback,
  and --http-writes on, need --http-token-file (sent as Authorization: Bearer TOKEN). Polling
  never waits for a page. See docs/HOST.md.
)"
#endif
#if !defined(NT_HOST_MQTT)
        +
        "This tessal-host was built without MQTT (libmosquitto): "
        "no --mqtt.\n"
#endif
#if !defined(NT_HOST_HTTP)
        +
        "This tessal-host was built without the commissioning "
        "page (cpp-httplib): no --http.\n"
#endif
        ;
    return help.c_str();
}

Gateway::Gateway() = default;
Gateway::~Gateway() { stop(); }

bool Gateway::start(const GatewayOptions& options, const Project& project, WriteQueue& writes,
                    std::function<void(const QString&)> log, QString* error) {
#if defined(NT_HOST_HTTP)
    if (options.page.enabled) {
        http::HttpOptions h;
        h.address = options.page.address;
        h.port = options.page.port;
        h.writes = options.page.writes;
        h.token = options.page.token;
        page_.reset(new PageServer(h, project, writes));
        if (!page_->server.start(error)) {
            page_.reset();
            return false;
        }
        const bool v6 = h.address.contains(QLatin1Char(':'));
        log(QStringLiteral("commissioning page on http://%1%2%3:%4/")
                .arg(v6 ? QStringLiteral("[") : QString(), h.address,
                     v6 ? QStringLiteral("]") : QString())
                .arg(page_->server.port()));
    }
#endif
#if defined(NT_HOST_MQTT)
    if (!options.mqtt.enabled) return true;
    for (const QString& w : options.warnings) log(w);
#    if defined(NT_HOST_SPARKPLUG)
    if (options.sparkplug && options.sparkplug->enabled) {
        sparkplug_.reset(
            new SparkplugBridge(options.mqtt, *options.sparkplug, project, writes, std::move(log)));
        return sparkplug_->start(error);
    }
#    endif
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

QVector<PassObserver*> Gateway::observers() const {
    QVector<PassObserver*> out;
#if defined(NT_HOST_SPARKPLUG)
    if (sparkplug_) out.append(sparkplug_.get());
#endif
#if defined(NT_HOST_MQTT)
    if (mqtt_) out.append(mqtt_.get());
#endif
#if defined(NT_HOST_HTTP)
    if (page_) out.append(&page_->observer);
#endif
    return out;
}

void Gateway::stop() {
#if defined(NT_HOST_SPARKPLUG)
    if (sparkplug_) sparkplug_->stop();
#endif
#if defined(NT_HOST_MQTT)
    if (mqtt_) mqtt_->stop();
#endif
#if defined(NT_HOST_HTTP)
    if (page_) page_->server.stop();
#endif
}

}  // namespace host
