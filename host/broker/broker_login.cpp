// SPDX-License-Identifier: MIT
#include "broker/broker_login.h"

#include <mosquitto.h>

namespace host {

// Gives the library the login first, then TLS; without a user name the password is not passed on
// either.
QString setBrokerLogin(mosquitto* mosq, const BrokerConnection& options) {
    if (!options.user.isEmpty()) {
        const QByteArray user = options.user.toUtf8();
        const QByteArray password = options.password.toUtf8();
        // A null password means a user name alone, while an empty one is still passed, as a
        // zero-length password.
        mosquitto_username_pw_set(mosq, user.constData(),
                                  options.password.isNull() ? nullptr : password.constData());
    }
    if (!options.tls) return QString();
    const QByteArray ca = options.caFile.toLocal8Bit();
    // The library needs a CA file or a CA directory, and exactly one of the two is non-null here.
    const int rc =
        mosquitto_tls_set(mosq, ca.isEmpty() ? nullptr : ca.constData(),
                          ca.isEmpty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    return rc == MOSQ_ERR_SUCCESS ? QString() : QString::fromUtf8(mosquitto_strerror(rc));
}

}  // namespace host
