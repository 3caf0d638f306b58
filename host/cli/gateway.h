// SPDX-License-Identifier: MIT
// What the gateway options start around the polling loop: each front end they ask for (the page,
// the MQTT bridge or the Sparkplug B node), as this build has them (cli/gateway_feature.h).
#pragma once

#include "cli/gateway_feature.h"
#include "cli/gateway_options.h"
#include "engine/pass_observer.h"
#include "engine/project_file.h"
#include "engine/write_queue.h"

#include <QString>
#include <QVector>

#include <memory>
#include <vector>

namespace host {

class Gateway {
public:
    Gateway() = default;
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Says the warnings of the options, then starts the page, then the broker's front end,
    // each handing its writes to `writes`; `log` takes their messages (from any thread). The
    // project is checked against the options (labels that cannot be topics) on the way.
    bool start(const GatewayOptions& options, const Project& project, WriteQueue& writes,
               GatewayLog log, QString* error);
    // The observers of passes of what was started: the broker's front end, then the page.
    QVector<PassObserver*> observers() const;
    void stop();
    // What the front ends count (the store's, say), for the page and the statistics.
    const GatewayStats& stats() const { return stats_; }

private:
    GatewayStats stats_;  // before the parts: they count into it to their end
    GatewayLog log_;
    std::vector<std::unique_ptr<GatewayPart>> parts_;  // in the order started
};

}  // namespace host
