// SPDX-License-Identifier: MIT
// One front end of the gateway that this build has (the MQTT JSON topics, Sparkplug B, the
// commissioning page): what it reads of the command line, its part of --help, and what it
// starts. Each lives in a file of its own (gateway_mqtt.cpp, gateway_sparkplug.cpp,
// gateway_page.cpp), built and registered where its library is found (host/cli/CMakeLists.txt
// makes the list that builtGatewayFeatures returns).
#pragma once

#include "cli/gateway_options.h"
#include "engine/gateway_stats.h"
#include "engine/pass_observer.h"
#include "engine/project_file.h"
#include "engine/write_queue.h"

#include <QCommandLineParser>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

namespace host {

using GatewayLog = std::function<void(const QString&)>;

// A front end that was started: an observer of passes, stopped when the run ends.
class GatewayPart {
public:
    virtual ~GatewayPart() = default;
    virtual PassObserver* observer() = 0;
    virtual void stop() = 0;
};

class GatewayFeature {
public:
    virtual ~GatewayFeature() = default;
    virtual FeatureId id() const = 0;
    // Reads what is the front end's own of the command line into *out, once the options ask for
    // it (the checks every front end shares are done).
    virtual bool read(const QCommandLineParser& parser, GatewayOptions* out,
                      QString* error) const = 0;
    // Starts the front end when the options ask for it (none otherwise); `writes` takes its
    // writes, `stats` what it counts (the gateway's one record, which outlives it), `log` its
    // messages (from any thread).
    virtual std::unique_ptr<GatewayPart> start(const GatewayOptions& options,
                                               const Project& project, WriteQueue& writes,
                                               GatewayStats& stats, const GatewayLog& log,
                                               QString* error) const = 0;
    // Its part of --help.
    virtual const char* help() const = 0;
};

// The front ends of this build.
const QVector<const GatewayFeature*>& builtGatewayFeatures();
// The front end `id`, or null when this build lacks it.
const GatewayFeature* builtGatewayFeature(FeatureId id);

}  // namespace host
