// SPDX-License-Identifier: MIT
// The gateway's commissioning page (--http), built where Boost.Beast is found: its feed, the
// observer that fills it and the server that shows it.
#include "cli/gateway_feature.h"
#include "cli/secret_file.h"
#include "http/http_server.h"
#include "http/page_observer.h"

namespace host {

namespace {

// Turns the --http options into a running page server. PageFeature keeps no state: read fills and
// checks the page's options while the command line is parsed, and start later builds a PagePart
// from them, which holds all that lives while the gateway runs. The observer and the server are
// both built on the part's one feed. Feed and observer are declared before the server, so they are
// built before it and destroyed after it, as the references handed to it need.
class PagePart : public GatewayPart {
public:
    PagePart(const http::HttpOptions& options, const Project& project, WriteQueue& writes,
             const GatewayStats& stats)
        : observer_(project, writes, feed_, options.writes),
          server(options, feed_, &observer_, &stats) {
        // What the front ends count (the store's) goes with the line's statistics.
        observer_.setGatewayStats(&stats);
    }
    PassObserver* observer() override { return &observer_; }
    void stop() override { server.stop(); }

private:
    http::PageFeed feed_;
    http::PageObserver observer_;

public:
    http::HttpServer server;
};

class PageFeature : public GatewayFeature {
public:
    FeatureId id() const override { return FeatureId::Page; }
    bool read(const QCommandLineParser& p, GatewayOptions* out, QString* error) const override {
        PageOptions* o = &out->page;
        // Set without a look at --http itself, so read must be called just when that option was
        // given.
        o->enabled = true;
        if (!http::parseHttpAddress(p.value(QStringLiteral("http")), &o->address, &o->port, error))
            return false;
        if (p.isSet(QStringLiteral("http-writes"))) {
            const QString w = p.value(QStringLiteral("http-writes"));
            if (w != QLatin1String("on") && w != QLatin1String("off")) {
                *error = QStringLiteral("--http-writes must be on or off, not \"%1\"").arg(w);
                return false;
            }
            o->writes = w == QLatin1String("on");
        }
        if (p.isSet(QStringLiteral("http-token-file"))) {
            // As the broker's password file: read once, the first line, never logged.
            const QString path = p.value(QStringLiteral("http-token-file"));
            if (!http::readTokenFile(path, &o->token, error)) return false;
            const QString warning = secretFileWarning(QStringLiteral("http-token-file"), path);
            if (!warning.isEmpty()) out->warnings << warning;
        }
        // Checked last, because the rules join several options: an address other than loopback, or
        // writes switched on, asks for a token, so all three must have been read.
        return http::checkHttpOptions(httpOptions(*o), error);
    }
    std::unique_ptr<GatewayPart> start(const GatewayOptions& options, const Project& project,
                                       WriteQueue& writes, GatewayStats& stats,
                                       const GatewayLog& log, QString* error) const override {
        // A null result has two meanings: here the page is off and *error stays untouched, while
        // below the server did not start and was handed error to say why.
        if (!options.page.enabled) return nullptr;
        http::HttpOptions h = httpOptions(options.page);
        h.line = project.name;
        auto part = std::make_unique<PagePart>(h, project, writes, stats);
        if (!part->server.start(error)) return nullptr;
        const bool v6 = h.address.contains(QLatin1Char(':'));
        log(QStringLiteral("commissioning page on http://%1%2%3:%4/")
                .arg(v6 ? QStringLiteral("[") : QString(), h.address,
                     v6 ? QStringLiteral("]") : QString())
                .arg(part->server.port()));
        return part;
    }
    const char* help() const override {
        return R"(Commissioning page (--http ADDR:PORT, e.g. --http 8080 for http://127.0.0.1:8080/):
  live values, the line's statistics and a chart, trends, and a bus monitor of the last frames;
  the API GET /api/values, /api/stats, /api/trace, /api/history?label=L, /api/events
  (server-sent events) and POST /api/write {"label":L,"value":TEXT}; GET /metrics, the
  statistics in Prometheus's text format (per line and station, labels line, station and
  outcome). An address other than loopback, and --http-writes on, need --http-token-file (sent
  as Authorization: Bearer TOKEN; /metrics needs it where the API does). Limits,
  before the token is looked at: 16 connections per client address and 128 in all (503
  beyond), a request head whole within 5 s (408), at most 16 KiB and 100 header lines (431), a
  body of 4 KiB (413). Polling never waits for a page. See docs/HOST.md.
)";
    }

private:
    // Used by read for the check and by start for the server, so both see the same values. A new
    // field of PageOptions has to be copied here to reach either.
    static http::HttpOptions httpOptions(const PageOptions& o) {
        http::HttpOptions h;
        h.address = o.address;
        h.port = o.port;
        h.writes = o.writes;
        h.token = o.token;
        h.writeWaitMs = o.writeWaitMs;
        return h;
    }
};

}  // namespace

const GatewayFeature& pageFeature() {
    static const PageFeature feature;
    return feature;
}

}  // namespace host
