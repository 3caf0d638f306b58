// SPDX-License-Identifier: MIT
// The gateway options of tessal-host (--mqtt and its companions) and what they start around the
// polling loop, kept apart from the rest of the command line.
#pragma once

#include "mqtt/mqtt_options.h"
#include "engine/pass_observer.h"
#include "engine/project_file.h"
#include "engine/write_queue.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace host {

struct GatewayOptions {
    MqttOptions mqtt;
    QStringList warnings;  // said when the gateway starts
};

void addGatewayOptions(QCommandLineParser* parser);
bool readGatewayOptions(const QCommandLineParser& parser, GatewayOptions* out, QString* error);
// The help text's section on the gateway options, topics and payloads.
const char* gatewayHelp();

class MqttBridge;

// What the gateway options started: the MQTT bridge, when --mqtt was given.
class Gateway {
public:
    Gateway();
    ~Gateway();
    // Checks the project against the options (labels that cannot be topics) and starts the
    // bridge, which hands its writes to `writes`. `log` takes the bridge's messages (from any
    // thread).
    bool start(const GatewayOptions& options, const Project& project, WriteQueue& writes,
               std::function<void(const QString&)> log, QString* error);
    // The bridge as an observer of passes; null when none was started.
    PassObserver* observer() const;
    void stop();

private:
    std::unique_ptr<MqttBridge> mqtt_;
};

}  // namespace host
