// SPDX-License-Identifier: MIT
#include "cli/gateway.h"

namespace host {

Gateway::~Gateway() { stop(); }

bool Gateway::start(const GatewayOptions& given, const Project& project, WriteQueue& writes,
                    GatewayLog log, QString* error) {
    log_ = std::move(log);
    const GatewayOptions& options = given;
    auto startOne = [&](FeatureId id) {
        const GatewayFeature* feature = builtGatewayFeature(id);
        if (!feature) return true;
        error->clear();
        std::unique_ptr<GatewayPart> part =
            feature->start(options, project, writes, stats_, log_, error);
        if (!part) return error->isEmpty();  // not asked for, or it failed to start
        parts_.push_back(std::move(part));
        return true;
    };
    for (const QString& w : options.warnings) log_(w);
    if (!startOne(FeatureId::Page)) return false;
    if (!options.mqtt.enabled) return true;
    return startOne(FeatureId::Sparkplug) && startOne(FeatureId::Mqtt);
}

QVector<PassObserver*> Gateway::observers() const {
    QVector<PassObserver*> out;
    for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) out.append((*it)->observer());
    return out;
}

void Gateway::stop() {
    for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) (*it)->stop();
}

}  // namespace host
