// SPDX-License-Identifier: MIT
// The commissioning page of tessal-host (--http ADDR:PORT): one page and a small API, served on
// cpp-httplib from threads of their own. Everything it shows comes from a PageFeed; writes go to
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
//
// Safety: a token (Authorization: Bearer TOKEN, the first line of --http-token-file) is needed
// for the API on any address but loopback, and for writes on every address; it is compared in
// constant time. On loopback only the loopback host names are served (a page of another site
// that makes its name point at 127.0.0.1 gets nothing). Every response carries a
// Content-Security-Policy that lets the page run its own scripts only. Clients, event streams,
// request sizes and idle time are bounded; a refused request gets the right status and a reason.
#pragma once

#include "http/page_feed.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace host {
namespace http {

struct HttpOptions {
    QString address = QStringLiteral("127.0.0.1");
    int port = 0;  // 0: a free port (see HttpServer::port)
    bool writes = false;
    QByteArray token;  // empty: none given
    // The API needs the token for reads too (always so on an address other than loopback).
    bool tokenForReads = false;
    // Limits.
    int threads = 24;     // requests served at once (event streams included)
    int maxStreams = 16;  // event streams open at once
    int maxWaiting = 16;  // connections waiting for a thread; more are refused with 503
    int idleSeconds = 5;  // a connection that sends nothing for this long is closed
    int maxBodyBytes = 4096;
    int writeWaitMs = 10000;    // how long POST /api/write waits for the outcome
    int eventIntervalMs = 50;   // at most one values event per stream in this time
    int traceIntervalMs = 200;  // at most one trace event per stream in this time
    int traceBatch = 50;        // frames per trace event at most (the newest)
    int keepAliveMs = 1000;     // a comment on an idle event stream (a closed page is noticed)
    // Where Dygraphs is looked for; empty: the places libjs-dygraphs installs it.
    QStringList dygraphsDirs;
};

// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:8080", "8080" (loopback). Sets *error on failure.
bool parseHttpAddress(const QString& text, QString* address, int* port, QString* error);
bool isLoopbackAddress(const QString& address);
// The token is the file's first line without surrounding white space; an empty one is an error.
bool readTokenFile(const QString& path, QByteArray* token, QString* error);
// The rules that need no server: a token for any address but loopback and for writes.
bool checkHttpOptions(const HttpOptions& options, QString* error);
// Equal texts, in a time that does not depend on where they differ.
bool sameToken(const QByteArray& a, const QByteArray& b);

class HttpServer {
public:
    HttpServer(const HttpOptions& options, PageFeed& feed, PageWriteHandler* intake);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the address and starts serving on a thread of its own.
    bool start(QString* error);
    // Ends the event streams and the waiting writes, and stops the thread.
    void stop();
    int port() const;
    bool trendsAvailable() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
}  // namespace host
