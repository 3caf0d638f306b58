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

bool parseMqttUrl(const QString& text, MqttOptions* out, QString* error, bool needPrefix) {
    auto fail = [&](const QString& why) {
        *error = QStringLiteral("--mqtt %1: %2").arg(urlWithoutSecrets(text), why);
        return false;
    };
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) return fail(QStringLiteral("not a URL (mqtt://HOST:PORT/PREFIX)"));
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts"))
        return fail(QStringLiteral("the scheme must be mqtt:// or mqtts://"));
    if (url.host().isEmpty()) return fail(QStringLiteral("no broker host"));
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return fail(QStringLiteral("give the user with --mqtt-user; no query or fragment"));
    QString prefix = url.path(QUrl::FullyDecoded);
    while (prefix.startsWith(QLatin1Char('/'))) prefix.remove(0, 1);
    while (prefix.endsWith(QLatin1Char('/'))) prefix.chop(1);
    if (prefix.isEmpty() && needPrefix)
        return fail(QStringLiteral("no topic prefix (mqtt://HOST:PORT/PREFIX)"));
    if (!prefix.isEmpty() && !needPrefix)
        return fail(
            QStringLiteral("--sparkplug has topics of its own: give the broker alone "
                           "(mqtt://HOST:PORT)"));
    if (prefix.contains(QStringLiteral("//")))
        return fail(QStringLiteral("the prefix has an empty level"));
    const QString problem = topicLevelProblem(prefix);
    if (!problem.isEmpty()) return fail(QStringLiteral("the prefix %1").arg(problem));

    out->enabled = true;
    out->tls = scheme == QLatin1String("mqtts");
    out->host = url.host();
    out->port = url.port(out->tls ? 8883 : 1883);
    if (out->port < 1) return fail(QStringLiteral("the port must be 1..65535"));
    out->prefix = prefix;
    out->clientId = QStringLiteral("tessal-host:") + prefix;
    return true;
}

}  // namespace host
