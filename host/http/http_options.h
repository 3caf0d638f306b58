// SPDX-License-Identifier: MIT
// The commissioning page's options and the rules that need no server: the address, the token, and
// which Host and Origin headers a request may carry.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace host {
namespace http {

struct HttpOptions {
    QString address = QStringLiteral("127.0.0.1");
    int port = 0;  // 0: a free port (see HttpServer::port)
    bool writes = false;
    QByteArray token;  // empty: none given
    // The line's name: the label "line" of every series of GET /metrics.
    QString line;
    // The API needs the token for reads too (always so on an address other than loopback).
    bool tokenForReads = false;
    // Limits. Every request is held to the connection and head limits before anything of it is
    // looked at, the token included.
    int threads = 24;            // requests served at once (event streams included)
    int maxStreams = 16;         // event streams open at once
    int maxWaiting = 16;         // requests waiting for a thread; more are answered 503
    int maxConnections = 128;    // connections open at once, from every client together
    int maxPerAddress = 16;      // connections open at once from one client address
    int maxRefusals = 16;        // connections beyond those two being answered 503; more are closed
    int idleSeconds = 5;         // a connection that sends nothing for this long is closed
    int headSeconds = 5;         // a request's head must be complete this long after its first byte
    int maxHeaderBytes = 16384;  // the request line and the header lines together (431 beyond)
    int maxHeaderLines = 100;    // header lines of one request (431 beyond)
    int maxBodyBytes = 4096;     // 413 beyond
    int maxRequestsPerConnection = 1000;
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

// A Host header ("localhost:8080", "[::1]", "127.0.0.1") as a lower-case name and a port; a
// header without a port names HTTP's default port, 80, as browsers leave ":80" out. False for
// a text that is no host name and port.
bool parseHostHeader(const QByteArray& text, QString* name, int* port);
// The loopback rule: on a loopback address only 127.0.0.1, localhost and [::1] at the port the
// page listens on are served, so that another site's name pointed at 127.0.0.1 gets nothing.
bool loopbackHostServed(const QByteArray& hostHeader, int port);
// An Origin header ("http://localhost:8080") that names the same host and port as the request's
// Host header, the default port written or not.
bool sameOrigin(const QByteArray& origin, const QByteArray& hostHeader);

}  // namespace http
}  // namespace host
