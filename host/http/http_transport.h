// SPDX-License-Identifier: MIT
// The HTTP/1.1 server under the commissioning page, on Boost.Beast: it accepts connections,
// holds each to the limits of HttpOptions, and hands the page first a request's head, then the
// whole request. It knows nothing of the page.
//
// Threads: one network thread does every read, write and timer (asynchronously, so a slow or
// silent client costs no thread); `threads` request threads run what the page serves, an event
// stream for as long as it lasts.
//
// What a client reaches, in this order, before the page looks at anything it sent (the token
// included): a connection within the per-address and overall limits (beyond them: 503 and a
// close, or a close alone once the refusals themselves are at their limit); the first byte
// within idleSeconds (else a close); the whole head within headSeconds of it, at most
// maxHeaderBytes and maxHeaderLines (else 408 or 431, and a close). Then the page's screen sees
// the head; only a request it lets on has its body read (at most maxBodyBytes, 413 beyond) and
// goes to a request thread, or gets 503 when they are all busy and maxWaiting requests wait.
#pragma once

#include "http/http_message.h"
#include "http/http_options.h"

#include <QString>

#include <functional>
#include <memory>

namespace host {
namespace http {

class HttpTransport {
public:
    struct Handlers {
        // On the network thread, once a request's head is in, before its body is read: answers
        // a refusal (returns true) or lets the request on. Must not block.
        std::function<bool(HttpRequest&, HttpResponse&)> screen;
        // On a request thread, with the whole request.
        std::function<void(const HttpRequest&, HttpResponse&)> serve;
        // Headers of every response, the server's own refusals included.
        HeaderList commonHeaders;
    };

    HttpTransport(const HttpOptions& options, Handlers handlers);
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Binds options.address:options.port; then port() is known.
    bool listen(QString* error);
    int port() const;
    // Starts the network thread and the request threads.
    void run();
    // Closes every connection and waits for the threads (an event stream must have been told
    // to end by then).
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
};

}  // namespace http
}  // namespace host
