// SPDX-License-Identifier: MIT
// The gateway options of tessal-host (--mqtt, --http and their companions) and what they start
// around the polling loop, kept apart from the rest of the command line.
#pragma once

#include "mqtt/mqtt_options.h"
#include "engine/gateway_stats.h"
#include "engine/pass_observer.h"
#include "engine/project_file.h"
#include "engine/write_queue.h"
#include "store/store_options.h"

#include <QCommandLineParser>
#include <QString>
#include <QVector>
#include <QStringList>

#include <functional>
#include <memory>

namespace host {

// The commissioning page: --http ADDR:PORT, --http-writes, --http-token-file.
struct PageOptions {
    bool enabled = false;
    QString address = QStringLiteral("127.0.0.1");
    int port = 0;
    bool writes = false;
    QByteArray token;
};

struct SparkplugOptions;

struct GatewayOptions {
    MqttOptions mqtt;
    // --sparkplug GROUP/EDGE_NODE: Sparkplug B in place of the JSON topics.
    std::shared_ptr<SparkplugOptions> sparkplug;
    // --store PATH: the changes that could not be published, kept until the broker is back.
    StoreOptions store;
    PageOptions page;
    QStringList warnings;  // said when the gateway starts
};

void addGatewayOptions(QCommandLineParser* parser);
bool readGatewayOptions(const QCommandLineParser& parser, GatewayOptions* out, QString* error);
// The help text's section on the gateway options, topics and payloads.
const char* gatewayHelp();

class MqttBridge;
class PageServer;
class SparkplugBridge;

// What the gateway options started: the MQTT bridge, when --mqtt was given, and the
// commissioning page, when --http was.
class Gateway {
public:
    Gateway();
    ~Gateway();
    // Checks the project against the options (labels that cannot be topics) and starts the
    // bridge, which hands its writes to `writes`. `log` takes the bridge's messages (from any
    // thread).
    bool start(const GatewayOptions& options, const Project& project, WriteQueue& writes,
               std::function<void(const QString&)> log, QString* error);
    // The bridge and the page as observers of passes; none when neither was started.
    QVector<PassObserver*> observers() const;
    void stop();
    // What the bridges count (the store's drops, say), for the page and the statistics.
    const GatewayStats& stats() const { return stats_; }

private:
    GatewayStats stats_;
    std::unique_ptr<MqttBridge> mqtt_;
    std::unique_ptr<PageServer> page_;
    std::unique_ptr<SparkplugBridge> sparkplug_;
};

}  // namespace host
