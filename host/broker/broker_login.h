// SPDX-License-Identifier: MIT
// What the broker client tells the client library before it connects: the user and password,
// and TLS with the CA the options name (the system's certificates by default).
#pragma once

#include "broker/broker_options.h"

#include <QString>

struct mosquitto;

namespace host {

// Empty when set; else why TLS could not be set up (the client library's reason).
QString setBrokerLogin(mosquitto* mosq, const BrokerConnection& connection);

}  // namespace host
