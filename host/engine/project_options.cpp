// SPDX-License-Identifier: MIT
#include "engine/project_options.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>

#include <cmath>

namespace host {

// Lets command-line options be kept in the project file, with one table as the source for parsing,
// argument building and help. parseProjectOptions checks the sections against the table and turns
// each value into the text its option takes; projectOptionArguments later makes "--name=value"
// arguments from that list. The order of the table sets the order of the options and of the help
// text. Rows of one section must stay together, because the help prints a heading whenever the
// section changes.
const QVector<ProjectOptionKey>& projectOptionKeys() {
    static const QVector<ProjectOptionKey> keys = {
        {"line", "port", OptionKind::Text, "port", "serial device or tcp://HOST:PORT"},
        {"line", "baud", OptionKind::Integer, "baud", "baud rate"},
        {"line", "parity", OptionKind::Text, "parity", "\"none\", \"even\" or \"odd\""},
        {"line", "dataBits", OptionKind::Integer, "data-bits", "7 or 8"},
        {"line", "stopBits", OptionKind::Integer, "stop-bits", "1 or 2"},
        {"line", "timeoutMs", OptionKind::Integer, "timeout-ms", "reply time-out"},
        {"line", "silenceMs", OptionKind::Number, "silence-ms", "silence that ends a reply"},
        {"line", "turnaroundMs", OptionKind::Integer, "turnaround-ms", "delay after a broadcast"},
        {"line", "quietMs", OptionKind::Integer, "quiet-ms", "quiet time after a time-out"},
        {"line", "echo", OptionKind::Flag, "echo", "true: the adapter echoes"},
        {"line", "repeatGuard", OptionKind::OnOff, "repeat-guard",
         "false: no guard learnt from repeated replies"},
        {"line", "sharedRetryCount", OptionKind::Flag, "shared-retry-count",
         "true: the driver's own retry count"},
        {"line", "interval", OptionKind::Integer, "interval", "a pass at most every N ms"},
        {"line", "writeMaxAge", OptionKind::Integer, "write-max-age",
         "a write not sent within N ms fails"},
        {"broker", "url", OptionKind::TextList, "mqtt",
         "mqtt://HOST:PORT/PREFIX or mqtts://; a list: brokers in turn"},
        {"broker", "ca", OptionKind::Path, "mqtt-ca", "CA certificates for mqtts://"},
        {"broker", "user", OptionKind::Text, "mqtt-user", "user name at the broker"},
        {"broker", "passwordFile", OptionKind::Path, "mqtt-password-file",
         "file whose first line is the password"},
        {"broker", "writes", OptionKind::OnOff, "mqtt-writes", "false refuses every /set"},
        {"broker", "intervalS", OptionKind::Integer, "mqtt-interval-s",
         "republish unchanged values every N s"},
        {"broker", "minIntervalMs", OptionKind::Integer, "mqtt-min-interval-ms",
         "a variable's changed value at most every N ms"},
        {"broker", "queuedWrites", OptionKind::Text, "mqtt-queued-writes",
         "\"refuse\" or \"execute\": a /set that waited at the broker"},
        {"broker", "qos", OptionKind::Integer, "mqtt-qos", "QoS of the value messages, 0 or 1"},
        {"broker", "protocol", OptionKind::Text, "mqtt-protocol", "\"auto\", \"5\" or \"3.1.1\""},
        {"broker", "haDiscovery", OptionKind::Flag, "ha-discovery",
         "true: Home Assistant discovery configs"},
        {"broker", "haDiscoveryPrefix", OptionKind::Text, "ha-discovery-prefix",
         "Home Assistant's discovery prefix"},
        {"broker", "sparkplug", OptionKind::Text, "sparkplug",
         "GROUP/EDGE_NODE: Sparkplug B in place of JSON"},
        {"broker", "sparkplugPrimary", OptionKind::Text, "sparkplug-primary",
         "births only while this primary host is online"},
        // Relative to the working directory (the service's state directory), not to the
        // project's folder, which a service may not write to.
        {"broker", "store", OptionKind::Text, "store",
         "the store's file, relative to the working directory"},
        {"broker", "storeMaxMb", OptionKind::Integer, "store-max-mb",
         "the store holds at most N MiB"},
        {"broker", "storeMaxAgeH", OptionKind::Integer, "store-max-age-h",
         "stored changes older than N hours are dropped"},
        {"broker", "storeRate", OptionKind::Integer, "store-rate",
         "stored changes sent per second, at most"},
        {"http", "address", OptionKind::Text, "http", "ADDR:PORT of the page (a port: loopback)"},
        {"http", "tokenFile", OptionKind::Path, "http-token-file",
         "file whose first line is the API's token"},
        {"http", "writes", OptionKind::OnOff, "http-writes", "true lets the page write"},
    };
    // The table is built on the first call and lives until the program ends, so callers may keep
    // the reference and the texts it points to.
    return keys;
}

namespace {

// A secret is never kept in the project: the key that would hold it, and the key that names
// the file it belongs in.
struct SecretKey {
    // Compared together with the key, so "password" is treated as a secret only in the section
    // named here.
    const char* section;
    const char* key;
    const char* what;
    // The key, in the same section, that the message recommends instead; it has to exist in the
    // table above, or the advice would lead to an unknown key.
    const char* fileKey;
};
// These keys must stay out of the table: there they would show up in the help and in the list of
// known keys, although parsing refuses them.
const SecretKey kSecretKeys[] = {
    {"broker", "password", "a password", "passwordFile"},
    {"http", "token", "a token", "tokenFile"},
};

// The sections of the table, in its order.
QStringList sections() {
    // Derived from the table so that a new section needs no second list here. The parser of the
    // whole project does keep its own list of top-level keys, which must be extended as well.
    QStringList out;
    for (const ProjectOptionKey& k : projectOptionKeys())
        if (!out.contains(QLatin1String(k.section))) out << QLatin1String(k.section);
    return out;
}

// Completes a message such as "line.baud: must be an integer". The switch has no default, so a
// compiler that checks enum switches can point out a kind added without a text.
const char* kindText(OptionKind kind) {
    switch (kind) {
    case OptionKind::Text:
    case OptionKind::Path: return "must be a text";
    case OptionKind::TextList: return "must be a text or an array of texts";
    case OptionKind::Integer: return "must be an integer";
    case OptionKind::Number: return "must be a number";
    case OptionKind::Flag:
    case OptionKind::OnOff: return "must be true or false";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

// The value as the option's argument; false when the JSON value is not of the key's kind.
bool argumentOf(const QJsonValue& v, OptionKind kind, ProjectOption* out) {
    // Tests the kind of the value, not the range of the option: dataBits 9 passes here as an
    // integer. Only Flag writes out->given; the other kinds fill out->value.
    switch (kind) {
    case OptionKind::Text:
    case OptionKind::Path:
        // An empty text is still accepted at this point; parseProjectOptions refuses it with a
        // message of its own.
        if (!v.isString()) return false;
        out->value = v.toString();
        return true;
    case OptionKind::TextList: {
        // A single text stands for a list of one and needs no array around it.
        if (v.isString()) {
            out->value = v.toString();
            return true;
        }
        // An empty array is refused here, because joining it would give an empty argument.
        if (!v.isArray() || v.toArray().isEmpty()) return false;
        QStringList items;
        for (const QJsonValue& item : v.toArray()) {
            // An empty item would leave a bare comma in the joined text, so the whole list is
            // refused.
            if (!item.isString() || item.toString().isEmpty()) return false;
            items << item.toString();
        }
        // The option takes its list as one argument: ["A", "B"] becomes "A,B", in the order of the
        // file, which is the order in which brokers take their turn.
        out->value = items.join(QLatin1Char(','));
        return true;
    }
    case OptionKind::Integer: {
        if (!v.isDouble()) return false;
        const double d = v.toDouble();
        // Up to 1e15 a double holds every integer exactly, and the cast to qint64 cannot overflow.
        // 9600 and 9600.0 both become "9600", while 9600.5 is refused.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 1e15) return false;
        out->value = QString::number(static_cast<qint64>(d));
        return true;
    }
    case OptionKind::Number: {
        if (!v.isDouble() || !std::isfinite(v.toDouble())) return false;
        // 17 significant digits are enough for any double to read back as the same value; the
        // price is that 0.1 is written as 0.10000000000000001.
        out->value = QString::number(v.toDouble(), 'g', 17);
        return true;
    }
    case OptionKind::Flag:
        if (!v.isBool()) return false;
        // A flag option has no argument, so false can only be expressed by leaving the option out;
        // given carries that to projectOptionArguments.
        out->given = v.toBool();
        return true;
    case OptionKind::OnOff:
        if (!v.isBool()) return false;
        // Unlike a flag, false is passed on as "off", so the file can switch off something that is
        // on by default.
        out->value = v.toBool() ? QStringLiteral("on") : QStringLiteral("off");
        return true;
    }
    return false;
}

}  // namespace

// Makes two passes over each section: the first refuses keys that do not belong, the second
// converts the values. On failure *out may already hold the options before the bad one, so the
// caller must discard it.
bool parseProjectOptions(const QJsonObject& root, const QString& fileName,
                         QVector<ProjectOption>* out, QString* error) {
    auto fail = [&](const QString& where, const QString& what) {
        if (error) *error = QStringLiteral("%1: %2: %3").arg(fileName, where, what);
        return false;
    };
    // The list is rebuilt from nothing, so options from an earlier call do not remain in it.
    out->clear();
    for (const QString& name : sections()) {
        // Each section is optional, and a missing one adds no options.
        if (!root.contains(name)) continue;
        if (!root.value(name).isObject()) return fail(name, QStringLiteral("must be an object"));
        const QJsonObject obj = root.value(name).toObject();
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            const QString where = name + QLatin1Char('.') + it.key();
            // Secrets are looked for before the table, so that the user learns where a password
            // belongs instead of reading only "unknown key".
            for (const SecretKey& s : kSecretKeys)
                if (name == QLatin1String(s.section) && it.key() == QLatin1String(s.key))
                    return fail(where, QStringLiteral("%1 is not kept in the project file: put "
                                                      "it in a file of its own, readable by the "
                                                      "host only, and name that file with \"%2\"")
                                           .arg(QLatin1String(s.what), QLatin1String(s.fileKey)));
            bool known = false;
            // Section and key are compared as a pair, since a key name may occur in more than one
            // section: "writes" exists in both "broker" and "http", with a different option for
            // each.
            for (const ProjectOptionKey& k : projectOptionKeys())
                known =
                    known || (name == QLatin1String(k.section) && it.key() == QLatin1String(k.key));
            if (!known) {
                // Collects the keys of this section only, so the message can list what would have
                // been accepted.
                QStringList keys;
                for (const ProjectOptionKey& k : projectOptionKeys())
                    if (name == QLatin1String(k.section)) keys << QLatin1String(k.key);
                return fail(where, QStringLiteral("unknown key (%1 has: %2)")
                                       .arg(name, keys.join(QStringLiteral(", "))));
            }
        }
        // Walks the table and not the JSON object, so the options come out in table order however
        // the file arranges its keys.
        for (const ProjectOptionKey& k : projectOptionKeys()) {
            if (name != QLatin1String(k.section) || !obj.contains(QLatin1String(k.key))) continue;
            ProjectOption o;
            // The place in the file, such as "line.baud", is kept with the option so that a later
            // message can name it.
            o.where = name + QLatin1Char('.') + QLatin1String(k.key);
            o.option = QLatin1String(k.option);
            o.kind = k.kind;
            if (!argumentOf(obj.value(QLatin1String(k.key)), k.kind, &o))
                return fail(o.where, QLatin1String(kindText(k.kind)));
            // Catches "" for all text kinds in one place. The numeric and on/off kinds do not
            // yield an empty value, and a flag has none by design, so they are left out of the
            // test.
            if ((k.kind == OptionKind::Text || k.kind == OptionKind::Path ||
                 k.kind == OptionKind::TextList) &&
                o.value.isEmpty())
                return fail(o.where, QStringLiteral("must not be empty"));
            out->append(o);
        }
    }
    return true;
}

// Rebuilds the command line that the options stand for. `baseDir` is the folder that relative Path
// values start from; the other kinds are passed on unchanged.
QStringList projectOptionArguments(const QVector<ProjectOption>& options, const QString& baseDir) {
    QStringList args;
    for (const ProjectOption& o : options) {
        // Skips a flag set to false: "echo": false gives no argument, "echo": true gives "--echo".
        if (!o.given) continue;
        if (o.kind == OptionKind::Flag) {
            args << QStringLiteral("--") + o.option;
            continue;
        }
        QString value = o.value;
        // With a baseDir of /etc/host, "ca.pem" becomes /etc/host/ca.pem and "../ca.pem" becomes
        // /etc/ca.pem; an absolute path stays as it is. A Text value that names a file, such as
        // the store, is not touched.
        if (o.kind == OptionKind::Path && QFileInfo(value).isRelative())
            value = QDir::cleanPath(QDir(baseDir).filePath(value));
        // One argument "--name=value", so that a value starting with "-" stays a value.
        args << QStringLiteral("--%1=%2").arg(o.option, value);
    }
    return args;
}

// The two switches say what the build contains. A section that it lacks is left out of the key
// list and gets a closing note instead.
QString projectOptionsHelp(bool withBroker, bool withHttp) {
    QString text;
    // The section whose heading was printed last; empty at the start, so the first row prints one.
    QString section;
    for (const ProjectOptionKey& k : projectOptionKeys()) {
        const QLatin1String name(k.section);
        if ((name == QLatin1String("broker") && !withBroker) ||
            (name == QLatin1String("http") && !withHttp))
            continue;
        if (section != QLatin1String(k.section)) {
            section = QLatin1String(k.section);
            text += QStringLiteral("  \"%1\":\n").arg(section);
        }
        const char* kind = "";
        // Flag and OnOff look the same to the person writing the file, though they become
        // different arguments.
        switch (k.kind) {
        case OptionKind::Text: kind = "text"; break;
        case OptionKind::TextList: kind = "text|[..]"; break;
        case OptionKind::Path: kind = "file"; break;
        case OptionKind::Integer: kind = "integer"; break;
        case OptionKind::Number: kind = "number"; break;
        case OptionKind::Flag:
        case OptionKind::OnOff: kind = "true|false"; break;
        }
        // A negative width pads on the right, which lines up the columns. 17 is the length of the
        // longest key, haDiscoveryPrefix; a text longer than its width is not cut but pushes the
        // rest of its line along.
        text += QStringLiteral("    %1 %2 --%3 %4\n")
                    .arg(QLatin1String(k.key), -17)
                    .arg(QLatin1String(kind), -10)
                    .arg(QLatin1String(k.option), -19)
                    .arg(QLatin1String(k.help));
    }
    // The table keeps its broker rows in such a build, so this note is what tells the user why
    // they are not listed.
    if (!withBroker)
        text += QStringLiteral(
            "  \"broker\": none in this build, which has no MQTT (a broker section is refused "
            "as --mqtt is)\n");
    if (!withHttp)
        text += QStringLiteral(
            "  \"http\": none in this build, which has no commissioning page (an http section "
            "is refused as --http is)\n");
    return text;
}

}  // namespace host
