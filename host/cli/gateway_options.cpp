// SPDX-License-Identifier: MIT
#include "cli/gateway_options.h"

#include "cli/gateway_feature.h"
#include "cli/secret_file.h"

#include <QFile>

#include <string>

namespace host {

namespace {

// What a build lacking a front end says of it.
struct Lacking {
    // The key by which lacking() finds the row.
    FeatureId id;
    // Written without the leading dashes, which notBuilt() and gatewayHelp() put in front.
    const char* option;  // the option that asks for it
    const char* what;    // "MQTT (libmosquitto)"
    // False for Sparkplug: a build without it says nothing in --help, but using the option still
    // gets the message of notBuilt().
    bool saidInHelp;     // --help ends with a line on it
};

// Each front end that can be missing needs a row here; for an id without one, lacking() answers
// with the MQTT row.
const Lacking kLacking[] = {
    {FeatureId::Mqtt, "mqtt", "MQTT (libmosquitto)", true},
    {FeatureId::Sparkplug, "sparkplug", "Sparkplug B (protobuf)", false},
    {FeatureId::Page, "http", "the commissioning page (Boost.Beast)", true},
};

const Lacking& lacking(FeatureId id) {
    for (const Lacking& l : kLacking)
        if (l.id == id) return l;
    // Reached only by an id that has no row. It keeps the returned reference valid, at the price
    // of a message that names MQTT.
    return kLacking[0];
}

// The result is false in each case, so a caller can report and fail in one statement, "return
// notBuilt(...)". For Page the message reads "--http: this tessal-host was built without the
// commissioning page (Boost.Beast)".
bool notBuilt(FeatureId id, QString* error) {
    const Lacking& l = lacking(id);
    *error = QStringLiteral("--%1: this tessal-host was built without %2")
                 .arg(QLatin1String(l.option), QLatin1String(l.what));
    return false;
}

// The store on disk for the time without a broker needs SQLite, beside MQTT.
bool storeBuilt() {
#if defined(NT_HOST_STORE)
    // Reflects the compile switch alone. Callers that also need the MQTT front end ask
    // gatewayHas() for it.
    return true;
#else
    return false;
#endif
}

// An integer option in [low, high], left as it is when not given.
bool readInteger(const QCommandLineParser& p, const char* name, int low, int high, int* out,
                 QString* error) {
    const QString option = QLatin1String(name);
    if (!p.isSet(option)) return true;
    bool ok = false;
    // toInt() clears ok for text that is no number and for numbers beyond an int, so "abc" and
    // "99999999999" are both refused below.
    const int n = p.value(option).toInt(&ok);
    // *out is written only after this test, so a refused value never replaces the default. In the
    // message the user's text is filled in last, so a "%1" typed by the user is not taken for a
    // placeholder.
    if (!ok || n < low || n > high) {
        *error = QStringLiteral("--%1 must be an integer %2..%3, not \"%4\"")
                     .arg(option)
                     .arg(low)
                     .arg(high)
                     .arg(p.value(option));
        return false;
    }
    *out = n;
    return true;
}

// Succeeds without touching *o when no store option is given. It runs before the broker options
// are parsed, so it asks the parser about --mqtt and not GatewayOptions.
bool readStoreOptions(const QCommandLineParser& p, StoreOptions* o, QString* error) {
    // Collected first, so that a bound or rate given without --store is refused and not silently
    // ignored.
    const bool any = p.isSet(QStringLiteral("store-max-mb")) ||
                     p.isSet(QStringLiteral("store-max-age-h")) ||
                     p.isSet(QStringLiteral("store-rate"));
    if (!p.isSet(QStringLiteral("store"))) {
        if (any) *error = QStringLiteral("the --store-... options need --store PATH");
        // True when no store option at all was given, false with the message from the line above
        // otherwise.
        return !any;
    }
    if (!storeBuilt()) {
        *error = QStringLiteral("--store: this tessal-host was built without the store (SQLite)");
        return false;
    }
    if (!p.isSet(QStringLiteral("mqtt"))) {
        *error = QStringLiteral("--store keeps what the broker could not take: it needs --mqtt");
        return false;
    }
    // Set before the remaining checks, so *o is only meaningful when the function returns true.
    o->enabled = true;
    o->path = p.value(QStringLiteral("store"));
    if (o->path.isEmpty()) {
        *error = QStringLiteral("--store needs a file name");
        return false;
    }
    // The locals start with the defaults, and readInteger() leaves them alone for options not
    // given. addGatewayOptions() prints the same constants in the help.
    int mb = kStoreDefaultMaxMb, hours = kStoreDefaultMaxAgeH, rate = kStoreDefaultRate;
    // The upper limits are 1048576 MiB (1 TiB) and 87840 hours (ten years of 366 days). The ||
    // chain stops at the first bad option, so *error names that one.
    if (!readInteger(p, "store-max-mb", 1, 1 << 20, &mb, error) ||
        !readInteger(p, "store-max-age-h", 1, 24 * 366 * 10, &hours, error) ||
        !readInteger(p, "store-rate", 1, 1000000, &rate, error))
        return false;
    // MiB to bytes. The cast must come before the shift: 4096 MiB are already 2^32 bytes, more
    // than an int holds. 256 MiB give 268435456.
    o->bounds.maxBytes = qint64(mb) << 20;
    // Hours to milliseconds, in 64 bits from the first factor on: 597 hours are 2149200000 ms,
    // just past the largest 32-bit int.
    o->bounds.maxAgeMs = qint64(hours) * 3600 * 1000;
    o->forward.ratePerS = rate;
    return true;
}

}  // namespace

// Walks the list of front ends compiled in. Parsing and help both come through here, so they agree
// on what this build has.
const GatewayFeature* builtGatewayFeature(FeatureId id) {
    for (const GatewayFeature* f : builtGatewayFeatures())
        if (f->id() == id) return f;
    return nullptr;
}

bool gatewayHas(FeatureId id) { return builtGatewayFeature(id) != nullptr; }

// Registers the full set in each build, so that using an option the build lacks gets a reason from
// readGatewayOptions() and not the parser's "unknown option". Defaults appear only in the
// descriptions: the parser is given none, so value() is empty for an option not set and the
// reading code relies on isSet().
void addGatewayOptions(QCommandLineParser* p) {
    QList<QCommandLineOption> options{
        {QStringLiteral("mqtt"),
         QStringLiteral("Publish every value to an MQTT broker, and take writes from it: "
                        "mqtt://HOST:PORT/PREFIX, or mqtts:// for TLS; several brokers "
                        "comma-separated (URL,URL,...: the later ones with the first's prefix or "
                        "none) are tried in turn after a loss (see below)."),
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
        {QStringLiteral("store"),
         QStringLiteral("Keep every change of value or quality that cannot be published while "
                        "the broker is away in the SQLite file PATH, in order, and publish it "
                        "once the broker is back (relative: to the working directory, the "
                        "service's state directory; see below)."),
         QStringLiteral("PATH")},
        {QStringLiteral("store-max-mb"),
         QStringLiteral("The store holds at most N MiB of changes; beyond, the oldest are "
                        "dropped and counted (default %1).")
             .arg(kStoreDefaultMaxMb),
         QStringLiteral("N")},
        {QStringLiteral("store-max-age-h"),
         QStringLiteral("Changes older than N hours are dropped from the store and counted "
                        "(default %1, a week).")
             .arg(kStoreDefaultMaxAgeH),
         QStringLiteral("N")},
        {QStringLiteral("store-rate"),
         QStringLiteral("Once the broker is back, at most N stored changes a second go out, "
                        "beside the live values (default %1).")
             .arg(kStoreDefaultRate),
         QStringLiteral("N")},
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
    // The flags must be changed here, on the list itself: the parser gets copies of the options
    // afterwards.
    for (QCommandLineOption& o : options) {
        // Each option has a single name, and its beginning decides which front end it belongs to:
        // "http-writes" goes to Page, "sparkplug-primary" to Sparkplug. The rest, "ha-discovery"
        // and "store-rate" among them, counts as MQTT, and so would a new option with another
        // beginning.
        const QString name = o.names().constFirst();
        // Taken but not offered where this build lacks them: using one says so.
        bool built = gatewayHas(name.startsWith(QLatin1String("http"))        ? FeatureId::Page
                                : name.startsWith(QLatin1String("sparkplug")) ? FeatureId::Sparkplug
                                                                              : FeatureId::Mqtt);
        // The store options were counted as MQTT just above; they need the store compiled in as
        // well.
        if (name.startsWith(QLatin1String("store"))) built = built && storeBuilt();
        if (!built) o.setFlags(QCommandLineOption::HiddenFromHelp);
    }
    p->addOptions(options);
}

// Stops at the first problem with false and a message in *error; *out may then be partly filled
// and must not be used. The page and the store are read first, because the function ends early
// when --mqtt is not given.
bool readGatewayOptions(const QCommandLineParser& p, GatewayOptions* out, QString* error) {
    const bool anyPage =
        p.isSet(QStringLiteral("http-writes")) || p.isSet(QStringLiteral("http-token-file"));
    // A companion option without its main option is an error, so that a forgotten --http does not
    // go unnoticed.
    if (!p.isSet(QStringLiteral("http")) && anyPage) {
        *error = QStringLiteral("the --http-... options need --http ADDR:PORT");
        return false;
    }
    // Handled ahead of the broker options, since the page can run without a broker.
    if (p.isSet(QStringLiteral("http"))) {
        const GatewayFeature* page = builtGatewayFeature(FeatureId::Page);
        if (!page) return notBuilt(FeatureId::Page, error);
        if (!page->read(p, out, error)) return false;
    }
    // Comes before the test for --mqtt, so that --store without a broker gets its own explanation.
    if (!readStoreOptions(p, &out->store, error)) return false;
    // The companions of --mqtt. The store and Sparkplug options are absent because they have
    // messages of their own. A new broker option has to be added here, or it would be silently
    // ignored when --mqtt is not given.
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
        // Without --mqtt this succeeds only if nothing that needs a broker was asked for. The
        // three conditions are those of the branches above, so each false comes with a message.
        return !any && !sparkplug && !p.isSet(QStringLiteral("sparkplug-primary"));
    }
    if (p.isSet(QStringLiteral("sparkplug-primary")) && !sparkplug) {
        *error = QStringLiteral("--sparkplug-primary needs --sparkplug GROUP/EDGE_NODE");
        return false;
    }
    // Applies to Sparkplug too: it speaks through the --mqtt broker and needs this front end built
    // beside its own.
    if (!gatewayHas(FeatureId::Mqtt)) return notBuilt(FeatureId::Mqtt, error);
    MqttOptions& m = out->mqtt;
    // The last argument is true only for the JSON topics, whose URL carries a PREFIX; for
    // Sparkplug the URL just names the broker. This must come before the TLS check below, which
    // reads m.tls.
    if (!parseMqttUrls(p.value(QStringLiteral("mqtt")), &m, error, !sparkplug)) return false;
    if (sparkplug) {
        const GatewayFeature* node = builtGatewayFeature(FeatureId::Sparkplug);
        if (!node) return notBuilt(FeatureId::Sparkplug, error);
        // Read after the URLs, so the broker's address is already in out->mqtt.
        if (!node->read(p, out, error)) return false;
    }
    // Empty when the option is not given, and an empty name counts as no file in both tests below.
    m.caFile = p.value(QStringLiteral("mqtt-ca"));
    if (!m.caFile.isEmpty() && !m.tls) {
        *error = QStringLiteral("--mqtt-ca needs an mqtts:// broker");
        return false;
    }
    if (!m.caFile.isEmpty()) {
        // The client library would only say "Invalid function arguments".
        QFile ca(m.caFile);
        // Opened only to find out whether it can be read, so that the user gets the file name and
        // the system's reason. The content is not looked at, and the file closes at the end of the
        // block.
        if (!ca.open(QIODevice::ReadOnly)) {
            *error =
                QStringLiteral("--mqtt-ca %1: cannot read: %2").arg(m.caFile, ca.errorString());
            return false;
        }
    }
    // Must be set before the password file is handled, which checks it.
    m.user = p.value(QStringLiteral("mqtt-user"));
    if (p.isSet(QStringLiteral("mqtt-password-file"))) {
        const QString path = p.value(QStringLiteral("mqtt-password-file"));
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("--mqtt-password-file %1: cannot read: %2")
                         .arg(path, f.errorString());
            return false;
        }
        // readLine() keeps the line end, so both characters are taken off: "pw\r\n" from a Windows
        // editor becomes "pw". Spaces stay part of the password.
        m.password =
            QString::fromUtf8(f.readLine()).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
        // A warning does not stop the start; it is collected and told when the gateway starts.
        const QString warning = secretFileWarning(QStringLiteral("mqtt-password-file"), path);
        if (!warning.isEmpty()) out->warnings << warning;
        // MQTT 3.1.1 does not allow a password without a user name, and the protocol may fall back
        // to that version.
        if (m.user.isEmpty()) {
            *error = QStringLiteral("--mqtt-password-file needs --mqtt-user");
            return false;
        }
    }
    if (p.isSet(QStringLiteral("mqtt-writes"))) {
        const QString w = p.value(QStringLiteral("mqtt-writes"));
        // Compared exactly: "On" or "true" is refused and not read as off. When the option is not
        // given, the default in MqttOptions stands.
        if (w != QLatin1String("on") && w != QLatin1String("off")) {
            *error = QStringLiteral("--mqtt-writes must be on or off, not \"%1\"").arg(w);
            return false;
        }
        m.writes = w == QLatin1String("on");
    }
    if (p.isSet(QStringLiteral("mqtt-interval-s"))) {
        bool ok = false;
        const int n = p.value(QStringLiteral("mqtt-interval-s")).toInt(&ok);
        // The test of ok matters here because 0 is in range: toInt() returns 0 for "abc", which
        // would otherwise pass as "publish only on change". The upper limit is one day.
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
        // As above, 0 is a valid value (no spacing) and must not come from unreadable text. The
        // upper limit is one hour.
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
        // Only the two words pass, so a misspelt "execute" is reported and does not quietly act as
        // refuse.
        if (w != QLatin1String("refuse") && w != QLatin1String("execute")) {
            *error =
                QStringLiteral("--mqtt-queued-writes must be refuse or execute, not \"%1\"").arg(w);
            return false;
        }
        m.executeQueuedWrites = w == QLatin1String("execute");
    }
    // Only these three spellings are known; "3.1" or "v5" ends in the error branch.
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
        // Compared as text, so QoS 2 is refused and so is "01". After this the conversion to a
        // number cannot fail.
        if (q != QLatin1String("0") && q != QLatin1String("1")) {
            *error = QStringLiteral("--mqtt-qos must be 0 or 1, not \"%1\"").arg(q);
            return false;
        }
        m.qos = q.toInt();
    }
    // Assigned before the prefix is looked at, as the check further down depends on it.
    m.haDiscovery = p.isSet(QStringLiteral("ha-discovery"));
    if (p.isSet(QStringLiteral("ha-discovery-prefix"))) {
        const QString d = p.value(QStringLiteral("ha-discovery-prefix"));
        // Empty when there is nothing to object to; otherwise it holds the end of the sentence
        // that the message begins.
        QString problem = topicLevelProblem(d);
        // The prefix may have several levels, but none between two slashes may be empty, as in
        // "a//b". This wording replaces whatever was found above.
        if (d.isEmpty() || d.contains(QStringLiteral("//")))
            problem = QStringLiteral("is empty or has an empty level");
        if (!problem.isEmpty()) {
            *error = QStringLiteral("--ha-discovery-prefix \"%1\" %2").arg(d, problem);
            return false;
        }
        // Comes after the check of the value, so a bad prefix is reported first even when
        // --ha-discovery is missing too.
        if (!m.haDiscovery) {
            *error = QStringLiteral("--ha-discovery-prefix needs --ha-discovery");
            return false;
        }
        m.haDiscoveryPrefix = d;
    }
    return true;
}

// The text is put together once, at the first call; later calls return the same pointer.
const char* gatewayHelp() {
    // Only what this build has: a build without libmosquitto (the Windows one) or Boost.Beast
    // takes those options only to say it lacks them.
    static const std::string help = [] {
        std::string h = R"(
Typed values (project file, per variable, all optional):
  "type": bool, int16, uint16, int32, uint32, float32, int64, uint64, float64 or string
  (ASCII, two characters per register); "wordOrder": ABCD (high word first, default), CDAB,
  BADC, DCBA; "scale", "offset" (value = raw x scale + offset); "unit"; "writable": true
  (lets PREFIX/LABEL/set write it; default read-only). count must fit the type (float32: a
  multiple of 2 registers); several elements make an array. The table, --values-out and
  --write then use engineering values; a write that does not fit the raw type is refused.

)";
        // The order is fixed here and does not follow the order in which the front ends were
        // registered. One that is not built adds nothing.
        for (FeatureId id : {FeatureId::Mqtt, FeatureId::Sparkplug}) {
            if (const GatewayFeature* f = builtGatewayFeature(id)) h += f->help();
        }
        // Both tests are needed: storeBuilt() reflects only the compile switch, and the store is
        // of no use without a broker front end.
        if (storeBuilt() && gatewayHas(FeatureId::Mqtt))
            h += R"(Store and forward (--store PATH with --mqtt), docs/GATEWAY.md:
  While the broker is away (with --sparkplug: while the node is not born), every change of
  value or quality that would have been published goes to the SQLite file PATH (write-ahead
  log, written off the polling loop at least every 100 ms), with the time it changed. Once the
  broker is back, after the live values: PREFIX/LABEL/history (the value's payload with its own
  "ts" and quality; QoS 1, not retained), or with --sparkplug DDATA metrics with is_historical
  and their own timestamps (QoS 1); in order, at most --store-rate a second (default 1000),
  each kept until the broker acknowledged it. With the JSON topics a change that the bridge's
  queue merges into a newer one while connected (the broker took nothing meanwhile) is stored
  too, and the stored changes go out within the in-flight window, after the live values and
  with at most a quarter of it while both wait. Bounds: --store-max-mb (default 256 MiB) and
  --store-max-age-h (default 168 h); beyond them the oldest are dropped and counted
  (PREFIX/status/stats "store", the page's statistics).
)";
        if (const GatewayFeature* f = builtGatewayFeature(FeatureId::Page)) h += f->help();
        // Closes the help with a line for each missing front end marked for it, such as "This
        // tessal-host was built without MQTT (libmosquitto): no --mqtt."
        for (const Lacking& l : kLacking)
            if (l.saidInHelp && !gatewayHas(l.id))
                h += std::string("This tessal-host was built without ") + l.what + ": no --" +
                     l.option + ".\n";
        return h;
    }();
    // The pointer stays valid after the return only because the string is static and const.
    return help.c_str();
}

}  // namespace host
