// SPDX-License-Identifier: MIT
// A request and a response as the page's handlers see them, apart from the server's library.
#pragma once

#include <QString>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace host {
namespace http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;  // "GET", "HEAD", "POST", ...
    std::string path;    // percent-decoded, without the query
    std::string query;   // as sent, after '?'
    HeaderList headers;  // in the order sent
    std::string body;
    std::string peer;  // the client's address
    int route = -1;    // set by the screen for the server's own use

    // The first header of that name (in any case); empty when there is none.
    std::string header(const char* name) const;
    bool hasHeader(const char* name) const;
    // A query parameter, decoded as a form field ('+' a space); empty when there is none.
    bool hasParam(const char* name) const;
    QString param(const char* name) const;
};

// Where an event stream writes, from its request thread.
class EventSink {
public:
    // Blocks until `data` went out; false when the client is gone or took none of it within
    // the idle time.
    virtual bool write(const std::string& data) = 0;

protected:
    ~EventSink() = default;
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    HeaderList headers;
    // A response of unknown length (server-sent events): run on the request thread once the
    // head went out (not for HEAD, nor when the client is gone); the connection is closed when
    // it returns, and the function is let go of then, whether it ran or not.
    std::function<void(EventSink&)> stream;

    void setHeader(const std::string& name, const std::string& value);
};

// `status` with the body {"error": reason}.
void refuse(HttpResponse& res, int status, const QString& reason);

}  // namespace http
}  // namespace host
