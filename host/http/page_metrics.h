// SPDX-License-Identifier: MIT
// GET /metrics: the line's statistics in Prometheus's text format, for a site's monitoring. Every
// series has the label line (the project's name, the unit's instance); a station's have station
// too, the writes' outcome. What the poller counted comes from the last report it handed the page
// (a pass, or while the line is down once a second); what the broker client and the bridges count
// is read as it stands (engine/gateway_stats.h). What is not known is left out: the line's series
// before the first report, a station's state before a pass asked it, the broker's without --mqtt,
// the store's without one.
#pragma once

#include "engine/gateway_stats.h"
#include "http/page_feed.h"

#include <QString>

#include <string>

namespace host {
namespace http {

constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// `pass`: the last report (null: none yet); `gateway`: the bridges' counts (null: none).
std::string metricsText(const QString& line, const PassSnapshot* pass, const GatewayStats* gateway);

}  // namespace http
}  // namespace host
