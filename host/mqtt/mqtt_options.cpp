// SPDX-License-Identifier: MIT
#include "mqtt/mqtt_options.h"

#include "engine/outside_text.h"

#include <QUrl>

namespace host {

QString topicLevelProblem(const QString& label) {
    if (label.contains(QLatin1Char('+')) || label.contains(QLatin1Char('#')))
        return QStringLiteral("holds the MQTT wildcard + or #");
    if (label.contains(QChar(0))) return QStringLiteral("holds a NUL character");
    if (label.startsWith(QLatin1Char('/')) || label.endsWith(QLatin1Char('/')))
        return QStringLiteral("starts or ends with /");
    return QString();
}

QString urlWithoutSecrets(const QString& text) {
    // Whatever stands between "//" and the last "@" of the authority may be a password.
    const int start = text.indexOf(QStringLiteral("//"));
    if (start < 0) return quotedText(text, 200);
    const int end = text.indexOf(QLatin1Char('/'), start + 2);
    const QString authority = text.mid(start + 2, end < 0 ? -1 : end - start - 2);
    const int at = authority.lastIndexOf(QLatin1Char('@'));
    if (at < 0) return quotedText(text, 200);
    return quotedText(text.left(start + 2) + QStringLiteral("***@") + authority.mid(at + 1) +
                          (end < 0 ? QString() : text.mid(end)),
                      200);
}

namespace {

struct ParsedUrl {
    bool tls = false;
    QString host;
    int port = 0;
    QString prefix;
};

// One URL: its scheme, host, port and prefix, each checked; whether a prefix is needed is the
// caller's.
bool parseOneUrl(const QString& text, ParsedUrl* out, QString* why) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        *why = QStringLiteral("not a URL (mqtt://HOST:PORT/PREFIX)");
        return false;
    }
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")) {
        *why = QStringLiteral("the scheme must be mqtt:// or mqtts://");
        return false;
    }
    if (url.host().isEmpty()) {
        *why = QStringLiteral("no broker host");
        return false;
    }
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        *why = QStringLiteral("give the user with --mqtt-user; no query or fragment");
        return false;
    }
    QString prefix = url.path(QUrl::FullyDecoded);
    while (prefix.startsWith(QLatin1Char('/'))) prefix.remove(0, 1);
    while (prefix.endsWith(QLatin1Char('/'))) prefix.chop(1);
    if (prefix.contains(QStringLiteral("//"))) {
        *why = QStringLiteral("the prefix has an empty level");
        return false;
    }
    const QString problem = topicLevelProblem(prefix);
    if (!problem.isEmpty()) {
        *why = QStringLiteral("the prefix %1").arg(problem);
        return false;
    }
    out->tls = scheme == QLatin1String("mqtts");
    out->host = url.host();
    out->port = url.port(out->tls ? 8883 : 1883);
    if (out->port < 1) {
        *why = QStringLiteral("the port must be 1..65535");
        return false;
    }
    out->prefix = prefix;
    return true;
}

const char kSparkplugPrefix[] =
    "--sparkplug has topics of its own: give the broker alone (mqtt://HOST:PORT)";

}  // namespace

bool parseMqttUrl(const QString& text, MqttOptions* out, QString* error, bool needPrefix) {
    auto fail = [&](const QString& why) {
        *error = QStringLiteral("--mqtt %1: %2").arg(urlWithoutSecrets(text), why);
        return false;
    };
    ParsedUrl u;
    QString why;
    if (!parseOneUrl(text, &u, &why)) return fail(why);
    if (u.prefix.isEmpty() && needPrefix)
        return fail(QStringLiteral("no topic prefix (mqtt://HOST:PORT/PREFIX)"));
    if (!u.prefix.isEmpty() && !needPrefix) return fail(QLatin1String(kSparkplugPrefix));
    out->enabled = true;
    out->tls = u.tls;
    out->host = u.host;
    out->port = u.port;
    out->more.clear();
    out->prefix = u.prefix;
    out->clientId = QStringLiteral("tessal-host:") + u.prefix;
    return true;
}

QStringList splitMqttUrls(const QString& text) {
    QStringList urls;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString t = part.trimmed();
        // A comma that starts no URL belongs to the one before (a prefix may hold commas).
        if (urls.isEmpty() || t.startsWith(QLatin1String("mqtt://")) ||
            t.startsWith(QLatin1String("mqtts://")))
            urls << t;
        else
            urls.last() += QLatin1Char(',') + part;
    }
    return urls;
}

bool parseMqttUrls(const QString& text, MqttOptions* out, QString* error, bool needPrefix) {
    const QStringList urls = splitMqttUrls(text);
    if (!parseMqttUrl(urls.first(), out, error, needPrefix)) return false;
    for (int i = 1; i < urls.size(); ++i) {
        auto fail = [&](const QString& why) {
            *error = QStringLiteral("--mqtt %1 (broker %2 of the list): %3")
                         .arg(urlWithoutSecrets(urls[i]))
                         .arg(i + 1)
                         .arg(why);
            return false;
        };
        ParsedUrl u;
        QString why;
        if (!parseOneUrl(urls[i], &u, &why)) return fail(why);
        if (u.tls != out->tls)
            return fail(
                QStringLiteral("every broker of the list is mqtt://, or every one "
                               "mqtts://"));
        if (!u.prefix.isEmpty() && !needPrefix) return fail(QLatin1String(kSparkplugPrefix));
        if (!u.prefix.isEmpty() && u.prefix != out->prefix)
            return fail(QStringLiteral("the prefix must be the first broker's (%1), or none")
                            .arg(quotedText(out->prefix)));
        const BrokerAddress address{u.host, u.port};
        if (out->brokers().contains(address))
            return fail(QStringLiteral("this broker is in the list already"));
        out->more.append(address);
    }
    return true;
}

}  // namespace host
