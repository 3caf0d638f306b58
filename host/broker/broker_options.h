// SPDX-License-Identifier: MIT
// Where the broker is and how tessal-host reaches it: the part of the MQTT options that both
// bridges share and hand to the broker client (broker/broker_client.h). The JSON topics' own
// options add theirs to it (mqtt/mqtt_options.h).
#pragma once

#include <QString>
#include <QVector>

namespace host {

// Auto: MQTT 5, and 3.1.1 when the broker refuses 5.
enum class MqttProtocol { Auto, V5, V311 };

struct BrokerAddress {
    QString host;
    int port = 1883;
    bool operator==(const BrokerAddress& o) const { return host == o.host && port == o.port; }
};

struct BrokerConnection {
    bool tls = false;  // mqtts:// (every broker of the list alike)
    // The first broker; `more` the others of the list, tried in turn after a loss or a failed
    // attempt (the client's back-off between two attempts).
    QString host;
    int port = 1883;
    QVector<BrokerAddress> more;
    // The whole list, the first broker first.
    QVector<BrokerAddress> brokers() const { return QVector<BrokerAddress>{{host, port}} + more; }
    QString caFile;    // CA certificates for TLS; empty: the system's
    QString user;      // empty: no login
    QString password;  // null: a user without a password
    MqttProtocol protocol = MqttProtocol::Auto;
    // The broker knows the host by this id; a stable one keeps its session (and the /set
    // messages that arrived while the host was away) across reconnects.
    QString clientId;
};

}  // namespace host
