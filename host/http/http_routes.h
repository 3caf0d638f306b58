// SPDX-License-Identifier: MIT
// What the commissioning page answers: a table of routes, each with a handler of one job, and
// the screen that every request's head passes first (the Host rule, the token, a route's own
// checks of the head), before its body is read.
//
// Handlers run on the server's request threads; they read from the PageFeed and hand writes to
// the intake, never the driver. A new endpoint is a row in kRoutes (its method, path, whether it
// answers from the plant and so needs the token where reads do, its handler and any check of
// its head) and that handler.
#pragma once

#include "engine/gateway_stats.h"
#include "http/http_message.h"
#include "http/http_options.h"
#include "http/page_feed.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <map>
#include <string>

namespace host {
namespace http {

class PageRoutes {
public:
    PageRoutes(const HttpOptions& options, PageFeed& feed, PageWriteHandler* intake,
               const GatewayStats* gateway = nullptr);

    // The page's files and Dygraphs, read once before serving.
    void load();
    // The port the page listens on: the Host rule and the texts that name it need it.
    void setPort(int port) { port_ = port; }
    bool trendsAvailable() const { return !dygraphJs_.isEmpty(); }
    // From now on event streams end and writes wait no longer.
    void stop() { stopping_ = true; }

    // HttpTransport's handlers: the head (true: answered, a refusal), then the whole request.
    bool screen(HttpRequest& req, HttpResponse& res) const;
    void serve(const HttpRequest& req, HttpResponse& res);
    // The headers of every response: the page's scripts only, no framing, no caching.
    static HeaderList commonHeaders();

private:
    using Serve = void (PageRoutes::*)(const HttpRequest&, HttpResponse&);
    using Check = bool (PageRoutes::*)(const HttpRequest&, HttpResponse&) const;
    struct Route {
        const char* method;  // GET routes answer HEAD too
        const char* path;
        bool plant;  // it answers from the plant: the token rule of reads holds
        Serve serve;
        Check check;  // on the head, before the body is read (true: refused); or none
    };
    static const Route kRoutes[];

    static bool readsThePlant(const std::string& path);
    // Sets req.route, or answers 404 or 405 (false).
    static bool findRoute(HttpRequest& req, HttpResponse& res);

    bool tokenNeededForReads() const;
    bool authorised(const HttpRequest& req) const;
    // 401 with the reason, `missing` when no token came at all.
    static void refuseToken(const HttpRequest& req, HttpResponse& res, const QString& missing);

    void serveFile(const HttpRequest& req, HttpResponse& res);
    void serveNoIcon(const HttpRequest& req, HttpResponse& res);
    void serveInfo(const HttpRequest& req, HttpResponse& res);
    void serveValues(const HttpRequest& req, HttpResponse& res);
    void serveStats(const HttpRequest& req, HttpResponse& res);
    void serveTrace(const HttpRequest& req, HttpResponse& res);
    void serveHistory(const HttpRequest& req, HttpResponse& res);
    void serveMetrics(const HttpRequest& req, HttpResponse& res);
    // http_events.cpp
    void serveEvents(const HttpRequest& req, HttpResponse& res);
    void runEvents(EventSink& sink);
    // http_write.cpp
    bool checkWrite(const HttpRequest& req, HttpResponse& res) const;
    void serveWrite(const HttpRequest& req, HttpResponse& res);

    struct File {
        QByteArray body;
        const char* type = "";
        const char* missing = nullptr;  // the reason of a 404 while the body is empty
    };

    const HttpOptions options_;
    PageFeed& feed_;
    PageWriteHandler* intake_;
    const GatewayStats* gateway_;
    std::atomic<int> port_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<int> streams_{0};
    std::atomic<quint64> nextWrite_{1};
    std::map<std::string, File> files_;  // by path; filled by load()
    QByteArray dygraphJs_;
};

}  // namespace http
}  // namespace host
