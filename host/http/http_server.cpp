// SPDX-License-Identifier: MIT
#include "http/http_server.h"

#include "http/http_routes.h"
#include "http/http_transport.h"

namespace host {
namespace http {

// Joins the routes to the transport: each head goes to the routes' screen and each accepted
// request to their handlers. start() and stop() fix the order in which the two parts come up and
// go down. The handlers capture `this`, so the object must stay at one address, which holding it
// by unique_ptr ensures.
struct HttpServer::Impl {
    Impl(const HttpOptions& o, PageFeed& f, PageWriteHandler* i, const GatewayStats* g)
        : options(o),
          feed(f),
          routes(o, f, i, g),
          transport(
              o,
              HttpTransport::Handlers{
                  [this](HttpRequest& req, HttpResponse& res) { return routes.screen(req, res); },
                  [this](const HttpRequest& req, HttpResponse& res) { routes.serve(req, res); },
                  PageRoutes::commonHeaders()}) {}

    const HttpOptions options;
    PageFeed& feed;
    PageRoutes routes;
    // Declared after the routes, so it is destroyed before them, as its handlers call into them.
    HttpTransport transport;
    bool running = false;
};

HttpServer::HttpServer(const HttpOptions& options, PageFeed& feed, PageWriteHandler* intake,
                       const GatewayStats* gateway)
    : impl_(std::make_unique<Impl>(options, feed, intake, gateway)) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(QString* error) {
    Impl& d = *impl_;
    if (!checkHttpOptions(d.options, error)) return false;
    d.routes.load();
    if (!d.transport.listen(error)) return false;
    // With port 0 the real port is known only after binding, and the Host rule compares with it,
    // so it is set before any request is served.
    d.routes.setPort(d.transport.port());
    d.transport.run();
    d.running = true;
    return true;
}

void HttpServer::stop() {
    Impl& d = *impl_;
    // The destructor calls stop() again after an explicit one; the flag makes the second call do
    // nothing.
    if (!d.running) return;
    d.running = false;
    // Streams and waiting writes are told to end first, because the transport's stop() waits for
    // the request threads they run on.
    d.routes.stop();
    d.feed.close();
    d.transport.stop();
}

int HttpServer::port() const { return impl_->transport.port(); }

bool HttpServer::trendsAvailable() const { return impl_->routes.trendsAvailable(); }

}  // namespace http
}  // namespace host
