// SPDX-License-Identifier: MIT
// The gateway options of tessal-host (--mqtt, --sparkplug, --http and their companions): one
// table, their parsing and their part of --help, kept apart from the rest of the command line.
// The table holds every option of every front end; those this build lacks are taken but not
// offered (hidden from --help), and using one says that the build lacks it. What each front end
// this build has reads of its own, it reads itself (cli/gateway_feature.h).
#pragma once

#include "engine/gateway_stats.h"
#include "mqtt/mqtt_options.h"
#include "store/store_options.h"

#include <QByteArray>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace host {

// The front ends a build may have.
enum class FeatureId { Mqtt, Sparkplug, Page };

// The commissioning page: --http ADDR:PORT, --http-writes, --http-token-file.
struct PageOptions {
    bool enabled = false;
    QString address = QStringLiteral("127.0.0.1");
    int port = 0;
    bool writes = false;
    QByteArray token;
    // How long a POST /api/write waits for the write's outcome before it answers "pending":
    // longer than a write's age and its exchange take, so that a write that is still open after
    // it can never be executed any more.
    int writeWaitMs = 10000;
};

// --sparkplug GROUP/EDGE_NODE, --sparkplug-primary HOST_ID, as checked by the Sparkplug front end.
struct SparkplugSettings {
    bool enabled = false;
    QString node;
    QString primaryHost;  // empty: none
};

struct GatewayOptions {
    MqttOptions mqtt;
    // Sparkplug B in place of the JSON topics, on the --mqtt broker.
    SparkplugSettings sparkplug;
    // --store PATH: the changes that could not be published, kept until the broker is back.
    StoreOptions store;
    PageOptions page;
    QStringList warnings;  // said when the gateway starts
};

void addGatewayOptions(QCommandLineParser* parser);
bool readGatewayOptions(const QCommandLineParser& parser, GatewayOptions* out, QString* error);
// The help text's section on the gateway options, topics and payloads.
const char* gatewayHelp();
// Whether this build has the front end.
bool gatewayHas(FeatureId feature);

}  // namespace host
