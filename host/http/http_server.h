// SPDX-License-Identifier: MIT
// The commissioning page of tessal-host (--http ADDR:PORT): one page and a small API, served on
// Boost.Beast from threads of their own. Everything it shows comes from a PageFeed; writes go to
// the host's write admission. The server never calls the driver and the polling loop never waits
// for it.
//
//   GET  /                 the page (index.html, app.js, app.css from the program itself)
//   GET  /lib/dygraph.min.js, /lib/dygraph.min.css   Dygraphs, from where libjs-dygraphs installs it
//   GET  /api/info         what the page needs to know first: writes on, token needed
//   GET  /api/values       every variable of the last pass
//   GET  /api/stats        the line's statistics and the points of its chart
//   GET  /api/trace?since=N   the exchanges after number N (the bus monitor)
//   GET  /api/history?label=L the trend points of one variable
//   GET  /api/events       server-sent events: values, stats, trace, write
//   POST /api/write        {"label": L, "value": TEXT}: one write, answered with its outcome
//   GET  /metrics          the statistics in Prometheus's text format (page_metrics.h)
//
// Safety: a token (Authorization: Bearer TOKEN, the first line of --http-token-file) is needed
// for the API and /metrics on any address but loopback, and for writes on every address; it is compared in
// constant time. On loopback only the loopback host names are served (a page of another site
// that makes its name point at 127.0.0.1 gets nothing). Every response carries a
// Content-Security-Policy that lets the page run its own scripts only. Connections (per client
// address and in all), request heads (their size, lines and time), bodies, idle time, requests
// served at once and event streams are bounded (http_transport.h); a refused request gets the
// right status and a reason.
//
// The parts: http_options (the options and the rules that need no server), http_transport (the
// connections under their limits), http_message (a request and a response as the handlers see
// them), http_routes (the route table, the screen of every head and the reads), http_events (the
// event stream), http_write (a write).
#pragma once

#include "engine/gateway_stats.h"
#include "http/http_options.h"
#include "http/page_feed.h"

#include <memory>

namespace host {
namespace http {

class HttpServer {
public:
    // `gateway`: what the bridges count, for /metrics (none: the page's own host has none).
    HttpServer(const HttpOptions& options, PageFeed& feed, PageWriteHandler* intake,
               const GatewayStats* gateway = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the address and starts serving on threads of its own.
    bool start(QString* error);
    // Ends the event streams and the waiting writes, and stops the threads.
    void stop();
    int port() const;
    bool trendsAvailable() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
}  // namespace host
