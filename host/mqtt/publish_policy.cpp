// SPDX-License-Identifier: MIT
#include "mqtt/publish_policy.h"

#include <cmath>

namespace host {

namespace {

// A numeric element as a double; false for texts.
bool numberOf(const EngValue& e, double* out) {
    switch (e.kind) {
    case EngValue::Kind::Bool: *out = e.b ? 1 : 0; return true;
    case EngValue::Kind::Int: *out = double(e.i); return true;
    case EngValue::Kind::UInt: *out = double(e.u); return true;
    case EngValue::Kind::Real: *out = e.d; return true;
    case EngValue::Kind::Text: break;
    }
    return false;
}

}  // namespace

PublishPolicy::PublishPolicy(const Project& project, qint64 minIntervalMs, qint64 republishMs)
    : minIntervalMs_(minIntervalMs), republishMs_(republishMs) {
    for (const ProjectVariable& v : project.variables) deadband_.append(v.deadband);
    sent_.resize(project.variables.size());
}

bool PublishPolicy::withinDeadband(int index, const TypedValue& value) const {
    const double band = deadband_[index];
    const TypedValue& last = sent_[index].value;
    if (!(band > 0) || last.elements.size() != value.elements.size()) return false;
    for (int i = 0; i < value.elements.size(); ++i) {
        const EngValue& a = value.elements[i];
        const EngValue& b = last.elements[i];
        if (a.unknown != b.unknown) return false;
        if (a.unknown) continue;
        double x = 0, y = 0;
        if (!numberOf(a, &x) || !numberOf(b, &y)) return false;
        // NaN, infinities and a sign of infinity changing are changes.
        if (!std::isfinite(x) || !std::isfinite(y)) {
            if (!(x == y)) return false;
            continue;
        }
        if (std::fabs(x - y) > band) return false;
    }
    return true;
}

PublishPolicy::Decision PublishPolicy::decide(int index, const TypedValue& value, Quality quality,
                                              const QByteArray& key, qint64 nowMs) const {
    const Sent& s = sent_[index];
    if (s.atMs < 0 || quality != s.quality || republishDue(index, nowMs)) return Decision::Publish;
    if (key == s.key || withinDeadband(index, value)) return Decision::Same;
    return nowMs - s.atMs >= minIntervalMs_ ? Decision::Publish : Decision::Hold;
}

void PublishPolicy::published(int index, const TypedValue& value, Quality quality,
                              const QByteArray& key, qint64 nowMs) {
    Sent& s = sent_[index];
    s.key = key;
    s.value = value;
    s.quality = quality;
    s.atMs = nowMs;
}

}  // namespace host
