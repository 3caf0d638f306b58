// SPDX-License-Identifier: MIT
// The MQTT options of tessal-host: where the broker is, how to log in, and what it may do.
//
//   --mqtt mqtt://HOST:PORT/PREFIX     (mqtts:// for TLS; the port defaults to 1883 or 8883;
//                                        the prefix may contain slashes, no wildcards)
//   --mqtt URL,URL,...                  several brokers, tried in turn after a loss (the later
//                                        ones with the first's prefix or none; all mqtt:// or
//                                        all mqtts://)
//   --mqtt-ca FILE                      CA certificates for mqtts://
//   --mqtt-user NAME --mqtt-password-file FILE   (the password is the file's first line)
//   --mqtt-writes on|off                off: every PREFIX/LABEL/set is refused
//   --mqtt-interval-s N                 republish unchanged values every N s (0: on change only)
//   --mqtt-min-interval-ms N            a variable's value changes go out at most every N ms
//   --mqtt-queued-writes refuse|execute a /set that waited at the broker while the host was away
//   --mqtt-qos 0|1                      QoS of the value messages (default 1)
//   --mqtt-protocol auto|5|3.1.1        auto: MQTT 5, 3.1.1 when the broker refuses 5
//   --ha-discovery [--ha-discovery-prefix P]   Home Assistant discovery configs (ha_discovery.h)
#pragma once

#include "broker/broker_options.h"

#include <QString>
#include <QStringList>

namespace host {

// The broker's address, login, TLS, protocol and client id (BrokerConnection), and what the JSON
// topics make of them.
struct MqttOptions : BrokerConnection {
    bool enabled = false;
    QString prefix;
    bool writes = true;
    int intervalS = 60;
    // A value change of one variable is published at most every so many ms (a change of quality
    // at once); 0: every change.
    int minIntervalMs = 0;
    // A /set that waited at the broker while the host was away: executed (true) or refused.
    bool executeQueuedWrites = false;
    // QoS of the value messages (0 or 1); status, results and configs always go at QoS 1.
    int qos = 1;
    // Home Assistant MQTT discovery: a retained config per variable under this prefix.
    bool haDiscovery = false;
    QString haDiscoveryPrefix = QStringLiteral("homeassistant");
};

// Parses the --mqtt URL into *out (host, port, prefix, tls, clientId). Sets *error otherwise; the
// error names the URL without any user or password in it. Without `needPrefix` (Sparkplug B has
// topics of its own) the URL may have no prefix.
bool parseMqttUrl(const QString& url, MqttOptions* out, QString* error, bool needPrefix = true);
// A list of URLs (URL,URL,...: each from its scheme on) into *out: the first as parseMqttUrl
// does, the others as BrokerConnection::more, each with the first's scheme, and its prefix or
// none. The errors name the URL.
bool parseMqttUrls(const QString& text, MqttOptions* out, QString* error, bool needPrefix = true);
// The URLs of a list, split at the commas that start one.
QStringList splitMqttUrls(const QString& text);
// `url` as messages show it: a user and password in it as "***", control characters escaped.
QString urlWithoutSecrets(const QString& url);

// Topic texts may not hold the wildcards + and # nor NUL; returns why `label` cannot be part of a
// topic, or an empty text.
QString topicLevelProblem(const QString& label);

}  // namespace host
