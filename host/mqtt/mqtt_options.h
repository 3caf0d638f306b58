// SPDX-License-Identifier: MIT
// The MQTT options of tessal-host: where the broker is, how to log in, and what it may do.
//
//   --mqtt mqtt://HOST:PORT/PREFIX     (mqtts:// for TLS; the port defaults to 1883 or 8883;
//                                        the prefix may contain slashes, no wildcards)
//   --mqtt-ca FILE                      CA certificates for mqtts://
//   --mqtt-user NAME --mqtt-password-file FILE   (the password is the file's first line)
//   --mqtt-writes on|off                off: every PREFIX/LABEL/set is refused
//   --mqtt-interval-s N                 republish unchanged values every N s (0: on change only)
#pragma once

#include <QString>

namespace host {

struct MqttOptions {
    bool enabled = false;
    bool tls = false;
    QString host;
    int port = 1883;
    QString prefix;
    QString caFile;
    QString user;
    QString password;
    bool writes = true;
    int intervalS = 60;
    // The broker knows the host by this id; a stable one keeps its session (and the /set
    // messages that arrived while the host was away) across reconnects.
    QString clientId;
};

// Parses the --mqtt URL into *out (host, port, prefix, tls, clientId). Sets *error otherwise; the
// error names the URL without any user or password in it.
bool parseMqttUrl(const QString& url, MqttOptions* out, QString* error);
// `url` as messages show it: a user and password in it as "***", control characters escaped.
QString urlWithoutSecrets(const QString& url);

// Topic texts may not hold the wildcards + and # nor NUL; returns why `label` cannot be part of a
// topic, or an empty text.
QString topicLevelProblem(const QString& label);

}  // namespace host
