// SPDX-License-Identifier: MIT
#include "http/http_server.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

static void initPageResources() { Q_INIT_RESOURCE(http_page); }

namespace host {
namespace http {

namespace {

// Set on the thread that answers connections beyond the limit: every request there is refused.
thread_local bool tlRefusing = false;

// httplib's thread pool with a bound: a connection that finds every thread busy and the queue
// full is answered "503 too many clients" by one thread kept for that (itself bounded by the
// read time-out), so that a flood of connections costs neither threads nor memory without end.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool(int threads, int maxWaiting) : maxWaiting_(std::size_t(maxWaiting)) {
        for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(jobs_, false); });
        workers_.emplace_back([this] { work(refusals_, true); });
    }
    ~BoundedPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (jobs_.size() < maxWaiting_) {
            jobs_.push_back(std::move(fn));
        } else if (refusals_.size() < maxWaiting_) {
            refusals_.push_back(std::move(fn));
        } else {
            // Even the refusals are backed up: this connection is answered on the accepting
            // thread, which then waits at most the read time-out.
            lock.unlock();
            tlRefusing = true;
            fn();
            tlRefusing = false;
            return;
        }
        lock.unlock();
        cond_.notify_all();
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (shutdown_) return;
            shutdown_ = true;
        }
        cond_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

private:
    void work(std::list<std::function<void()>>& queue, bool refusing) {
        tlRefusing = refusing;
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cond_.wait(lock, [&] { return !queue.empty() || shutdown_; });
                if (shutdown_ && queue.empty()) return;
                fn = std::move(queue.front());
                queue.pop_front();
            }
            fn();
        }
    }

    const std::size_t maxWaiting_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::list<std::function<void()>> jobs_, refusals_;
    std::vector<std::thread> workers_;
    bool shutdown_ = false;
};

// Scripts only from the host itself, no inline script, no other site. Dygraphs positions its
// elements with style attributes, so inline styles are allowed (styles run no code).
constexpr char kCsp[] =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string toStd(const QByteArray& b) { return std::string(b.constData(), std::size_t(b.size())); }

QByteArray jsonBytes(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

void refuse(httplib::Response& res, int status, const QString& reason) {
    res.status = status;
    QJsonObject o;
    o.insert(QStringLiteral("error"), reason);
    res.set_content(toStd(jsonBytes(o)), "application/json");
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    return f.readAll();
}

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

bool parseHttpAddress(const QString& text, QString* address, int* port, QString* error) {
    QString host = QStringLiteral("127.0.0.1");
    QString portText = text.trimmed();
    const int colon = portText.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        host = portText.left(colon);
        portText = portText.mid(colon + 1);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        else if (host.contains(QLatin1Char(':')))
            host.clear();  // an IPv6 address needs its brackets
        if (host.isEmpty() || QHostAddress(host).isNull()) {
            *error = QStringLiteral(
                         "--http %1: the address must be an IP address such as "
                         "127.0.0.1, [::1] or 0.0.0.0, then :PORT")
                         .arg(text);
            return false;
        }
    }
    bool ok = false;
    const int p = portText.toInt(&ok);
    if (!ok || p < 0 || p > 65535) {
        *error = QStringLiteral("--http %1: the port must be a number 0..65535").arg(text);
        return false;
    }
    *address = QHostAddress(host).toString();
    *port = p;
    return true;
}

bool isLoopbackAddress(const QString& address) { return QHostAddress(address).isLoopback(); }

bool readTokenFile(const QString& path, QByteArray* token, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("--http-token-file %1: %2").arg(path, f.errorString());
        return false;
    }
    const QByteArray first = f.read(4096).split('\n').value(0).trimmed();
    if (first.isEmpty()) {
        *error = QStringLiteral("--http-token-file %1: the first line holds no token").arg(path);
        return false;
    }
    *token = first;
    return true;
}

bool checkHttpOptions(const HttpOptions& o, QString* error) {
    if (o.token.isEmpty() && o.tokenForReads) {
        *error = QStringLiteral("reads from the page need --http-token-file");
        return false;
    }
    if (o.token.isEmpty() && !isLoopbackAddress(o.address)) {
        *error = QStringLiteral(
                     "--http %1: an address other than loopback needs "
                     "--http-token-file")
                     .arg(o.address);
        return false;
    }
    if (o.token.isEmpty() && o.writes) {
        *error = QStringLiteral("--http-writes on needs --http-token-file");
        return false;
    }
    return true;
}

bool sameToken(const QByteArray& a, const QByteArray& b) {
    // Digests of equal length, compared without an early exit.
    const QByteArray da = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray db = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    unsigned char diff = 0;
    for (int i = 0; i < da.size(); ++i) diff |= uchar(da[i]) ^ uchar(db[i]);
    return diff == 0 && !a.isEmpty();
}

struct HttpServer::Impl {
    HttpOptions options;
    PageFeed& feed;
    PageWriteHandler* intake;
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> streams{0};
    std::atomic<quint64> nextWrite{1};
    int port = 0;
    QByteArray dygraphJs, dygraphCss;
    QByteArray indexHtml, appJs, appCss;
    QStringList allowedHosts;  // on loopback: the Host headers served

    Impl(const HttpOptions& o, PageFeed& f, PageWriteHandler* i) : options(o), feed(f), intake(i) {}

    bool tokenNeededForReads() const {
        return options.tokenForReads || !isLoopbackAddress(options.address);
    }

    bool authorised(const httplib::Request& req) const {
        const std::string h = req.get_header_value("Authorization");
        static const std::string kBearer = "Bearer ";
        if (h.compare(0, kBearer.size(), kBearer) != 0) return false;
        return sameToken(QByteArray::fromStdString(h.substr(kBearer.size())).trimmed(),
                         options.token);
    }

    // Refuses what no route should see; returns true when it answered.
    bool gate(const httplib::Request& req, httplib::Response& res) {
        if (tlRefusing) {
            res.set_header("Connection", "close");
            res.set_header("Retry-After", "5");
            refuse(res, 503, QStringLiteral("too many clients; try again later"));
            return true;
        }
        if (!allowedHosts.isEmpty()) {
            const QString hostHeader = QString::fromStdString(req.get_header_value("Host"));
            if (!allowedHosts.contains(hostHeader.toLower())) {
                refuse(res, 403,
                       QStringLiteral("host name not served here; use http://127.0.0.1:%1/")
                           .arg(port));
                return true;
            }
        }
        const bool api = req.path.rfind("/api/", 0) == 0 && req.path != "/api/info";
        if (api && tokenNeededForReads() && !authorised(req)) {
            res.set_header("WWW-Authenticate", "Bearer");
            refuse(res, 401,
                   req.has_header("Authorization")
                       ? QStringLiteral("wrong token")
                       : QStringLiteral("a token is needed (Authorization: Bearer, "
                                        "the token of --http-token-file)"));
            return true;
        }
        return false;
    }

    void install();
    void serveEvents(httplib::Response& res);
    void serveWrite(const httplib::Request& req, httplib::Response& res);
};

void HttpServer::Impl::install() {
    httplib::Server& s = server;
    s.new_task_queue = [this] { return new BoundedPool(options.threads, options.maxWaiting); };
    s.set_read_timeout(options.idleSeconds, 0);
    s.set_write_timeout(options.idleSeconds, 0);
    s.set_keep_alive_timeout(options.idleSeconds);
    s.set_keep_alive_max_count(1000);
    s.set_payload_max_length(std::size_t(options.maxBodyBytes));
    s.set_default_headers({
        {"Content-Security-Policy", kCsp},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Cache-Control", "no-store"},
    });
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return gate(req, res) ? httplib::Server::HandlerResponse::Handled
                              : httplib::Server::HandlerResponse::Unhandled;
    });
    // Statuses the library sets itself (no route, a request too large) get their reason too.
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        switch (res.status) {
        case 404: refuse(res, 404, QStringLiteral("no such page")); break;
        case 405: refuse(res, 405, QStringLiteral("method not allowed here")); break;
        case 413: refuse(res, 413, QStringLiteral("request too large")); break;
        case 414: refuse(res, 414, QStringLiteral("address too long")); break;
        case 400: refuse(res, 400, QStringLiteral("malformed request")); break;
        default: refuse(res, res.status, QStringLiteral("refused"));
        }
    });
    s.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            refuse(res, 500, QStringLiteral("internal error"));
        });

    auto file = [](const QByteArray& body, const char* type) {
        return [body, type](const httplib::Request&, httplib::Response& res) {
            res.set_content(toStd(body), type);
        };
    };
    s.Get("/", file(indexHtml, "text/html; charset=utf-8"));
    s.Get("/index.html", file(indexHtml, "text/html; charset=utf-8"));
    s.Get("/app.js", file(appJs, "text/javascript; charset=utf-8"));
    s.Get("/app.css", file(appCss, "text/css; charset=utf-8"));
    s.Get("/favicon.ico",
          [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    auto library = [](const QByteArray& body, const char* type) {
        return [body, type](const httplib::Request&, httplib::Response& res) {
            if (body.isEmpty())
                refuse(res, 404,
                       QStringLiteral("Dygraphs is not installed (Debian: libjs-dygraphs)"));
            else
                res.set_content(toStd(body), type);
        };
    };
    s.Get("/lib/dygraph.min.js", library(dygraphJs, "text/javascript; charset=utf-8"));
    s.Get("/lib/dygraph.min.css", library(dygraphCss, "text/css; charset=utf-8"));

    s.Get("/api/info", [this](const httplib::Request&, httplib::Response& res) {
        QJsonObject o;
        o.insert(QStringLiteral("writes"), options.writes);
        o.insert(QStringLiteral("tokenForReads"), tokenNeededForReads());
        o.insert(QStringLiteral("tokenForWrites"), true);
        o.insert(QStringLiteral("trends"), !dygraphJs.isEmpty());
        o.insert(QStringLiteral("historySeconds"), feed.limits().historySeconds);
        res.set_content(toStd(jsonBytes(o)), "application/json");
    });
    s.Get("/api/values", [this](const httplib::Request&, httplib::Response& res) {
        const auto snap = feed.latest();
        if (!snap) return refuse(res, 503, QStringLiteral("no pass has ended yet"));
        res.set_content(toStd(snap->valuesJson()), "application/json");
    });
    s.Get("/api/stats", [this](const httplib::Request&, httplib::Response& res) {
        const auto snap = feed.latest();
        if (!snap) return refuse(res, 503, QStringLiteral("no pass has ended yet"));
        QJsonObject o = QJsonDocument::fromJson(snap->statsJson()).object();
        QJsonArray points;
        for (const LinePoint& p : feed.lineHistory())
            points.append(QJsonArray{double(p.ms), p.passMs, p.failures, p.retries});
        o.insert(QStringLiteral("history"), points);
        res.set_content(toStd(jsonBytes(o)), "application/json");
    });
    s.Get("/api/trace", [this](const httplib::Request& req, httplib::Response& res) {
        quint64 since = 0;
        if (req.has_param("since")) {
            bool ok = false;
            since = QString::fromStdString(req.get_param_value("since")).toULongLong(&ok);
            if (!ok) return refuse(res, 400, QStringLiteral("since: not a number"));
        }
        quint64 next = 0;
        QJsonArray list;
        for (const ExchangeView& e : feed.exchangesSince(since, &next)) list.append(toJson(e));
        QJsonObject o;
        o.insert(QStringLiteral("next"), double(next));
        o.insert(QStringLiteral("exchanges"), list);
        res.set_content(toStd(jsonBytes(o)), "application/json");
    });
    s.Get("/api/history", [this](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_param("label")) return refuse(res, 400, QStringLiteral("label: missing"));
        const QString label = QString::fromStdString(req.get_param_value("label"));
        const auto snap = feed.latest();
        bool known = false;
        if (snap)
            for (const VariableView& v : snap->pass().variables) known = known || v.label == label;
        if (!known) return refuse(res, 404, QStringLiteral("no such variable"));
        QJsonArray points;
        for (const HistoryPoint& p : feed.history(label))
            points.append(QJsonArray{double(p.ms), p.value});
        QJsonObject o;
        o.insert(QStringLiteral("label"), label);
        o.insert(QStringLiteral("points"), points);
        res.set_content(toStd(jsonBytes(o)), "application/json");
    });
    s.Get("/api/events",
          [this](const httplib::Request&, httplib::Response& res) { serveEvents(res); });
    s.Post("/api/write",
           [this](const httplib::Request& req, httplib::Response& res) { serveWrite(req, res); });
    s.Get("/api/write", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        refuse(res, 405, QStringLiteral("a write is a POST"));
    });
}

void HttpServer::Impl::serveEvents(httplib::Response& res) {
    if (streams.fetch_add(1) >= options.maxStreams) {
        streams.fetch_sub(1);
        res.set_header("Retry-After", "5");
        return refuse(res, 503, QStringLiteral("too many event streams open"));
    }
    struct Stream {
        PageFeed::Seen seen;
        bool first = true;
        qint64 lastValuesMs = 0;
        qint64 lastTraceMs = 0;
        qint64 lastSentMs = 0;
    };
    auto st = std::make_shared<Stream>();
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, st](size_t, httplib::DataSink& sink) {
            auto send = [&sink](const char* event, const QByteArray& data) {
                std::string m = "event: ";
                m += event;
                m += "\ndata: ";
                m += toStd(data);
                m += "\n\n";
                return sink.write(m.data(), m.size());
            };
            PageFeed::Seen now;
            if (st->first) {
                st->first = false;
                now = feed.now();
                st->seen.exchange = 0;  // the whole ring first
                st->seen.write = now.write;
                st->seen.pass = now.pass == 0 ? 0 : now.pass - 1;
            } else {
                now = feed.wait(st->seen, std::chrono::milliseconds(options.traceIntervalMs));
            }
            if (stopping.load() || feed.closed()) {
                sink.done();
                return true;
            }
            bool wrote = false;
            if (now.pass != st->seen.pass) {
                const qint64 wait = st->lastValuesMs + options.eventIntervalMs - nowMs();
                if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                const auto snap = feed.latest();
                if (snap) {
                    if (!send("values", snap->valuesJson()) || !send("stats", snap->statsJson()))
                        return false;
                    st->seen.pass = snap->pass().number;
                    st->lastValuesMs = nowMs();
                    wrote = true;
                }
            }
            if (now.exchange != st->seen.exchange &&
                nowMs() - st->lastTraceMs >= options.traceIntervalMs) {
                quint64 next = 0, skipped = 0;
                QJsonArray list;
                for (const ExchangeView& e :
                     feed.exchangesSince(st->seen.exchange, &next,
                                         st->seen.exchange ? options.traceBatch : 0, &skipped))
                    list.append(toJson(e));
                QJsonObject o;
                o.insert(QStringLiteral("next"), double(next));
                o.insert(QStringLiteral("skipped"), double(skipped));
                o.insert(QStringLiteral("exchanges"), list);
                if (!send("trace", jsonBytes(o))) return false;
                st->seen.exchange = next;
                st->lastTraceMs = nowMs();
                wrote = true;
            }
            if (now.write != st->seen.write) {
                quint64 next = 0;
                for (const PageWrite& w : feed.writesSince(st->seen.write, &next))
                    if (!send("write", jsonBytes(toJson(w).toObject()))) return false;
                st->seen.write = next;
                wrote = true;
            }
            if (wrote) {
                st->lastSentMs = nowMs();
            } else if (nowMs() - st->lastSentMs >= options.keepAliveMs) {
                // A comment now and then: a page that went away is noticed when it fails.
                static const char kPing[] = ": keep-alive\n\n";
                if (!sink.write(kPing, sizeof kPing - 1)) return false;
                st->lastSentMs = nowMs();
            }
            return true;
        },
        [this](bool) { streams.fetch_sub(1); });
}

void HttpServer::Impl::serveWrite(const httplib::Request& req, httplib::Response& res) {
    if (!options.writes)
        return refuse(
            res, 403,
            QStringLiteral("writes from the page are off (tessal-host --http-writes on)"));
    if (!authorised(req)) {
        res.set_header("WWW-Authenticate", "Bearer");
        return refuse(res, 401,
                      req.has_header("Authorization")
                          ? QStringLiteral("wrong token")
                          : QStringLiteral("a write needs the token (Authorization: Bearer, "
                                           "the token of --http-token-file)"));
    }
    // A form of another site cannot set Authorization, but say so plainly when one tries.
    if (req.has_header("Origin")) {
        const std::string origin = req.get_header_value("Origin");
        const std::string self = "http://" + req.get_header_value("Host");
        if (origin != self) return refuse(res, 403, QStringLiteral("cross-origin write"));
    }
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
        return refuse(res, 415, QStringLiteral("the body must be application/json"));
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &perr);
    const QJsonObject o = doc.object();
    if (perr.error != QJsonParseError::NoError || !doc.isObject() ||
        !o.value(QStringLiteral("label")).isString() ||
        !o.value(QStringLiteral("value")).isString())
        return refuse(res, 400,
                      QStringLiteral("the body must be {\"label\": TEXT, \"value\": TEXT}"));
    const QString label = o.value(QStringLiteral("label")).toString();
    const QString value = o.value(QStringLiteral("value")).toString();
    const auto snap = feed.latest();
    const VariableView* var = nullptr;
    if (snap)
        for (const VariableView& v : snap->pass().variables)
            if (v.label == label) var = &v;
    if (!var) return refuse(res, 404, QStringLiteral("no such variable"));
    if (!var->writable) return refuse(res, 403, QStringLiteral("the variable is not writable"));
    if (!intake) return refuse(res, 503, QStringLiteral("no write intake"));

    struct Pending {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        PageWrite outcome;
    };
    auto pending = std::make_shared<Pending>();
    const quint64 id = nextWrite.fetch_add(1);
    PageFeed* f = &feed;
    intake->submit(label, value, [pending, id, label, value, f](const PageWrite& given) {
        PageWrite w = given;
        w.id = id;
        w.label = label;
        w.value = value;
        if (w.ms == 0) w.ms = QDateTime::currentMSecsSinceEpoch();
        f->addWrite(w);
        {
            std::lock_guard<std::mutex> lock(pending->m);
            pending->done = true;
            pending->outcome = w;
        }
        pending->cv.notify_all();
    });
    PageWrite out;
    {
        std::unique_lock<std::mutex> lock(pending->m);
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(options.writeWaitMs);
        while (!pending->done && !stopping.load() && std::chrono::steady_clock::now() < until)
            pending->cv.wait_for(lock, std::chrono::milliseconds(100));
        if (pending->done) {
            out = pending->outcome;
        } else {
            out.id = id;
            out.label = label;
            out.value = value;
            out.outcome = QStringLiteral("pending");
            out.reason = QStringLiteral("no outcome yet; it follows on /api/events");
            out.ms = nowMs();
        }
    }
    res.status = out.outcome == QLatin1String("pending") ? 202 : 200;
    res.set_content(toStd(jsonBytes(toJson(out).toObject())), "application/json");
}

HttpServer::HttpServer(const HttpOptions& options, PageFeed& feed, PageWriteHandler* intake)
    : impl_(std::make_unique<Impl>(options, feed, intake)) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(QString* error) {
    Impl& d = *impl_;
    if (!checkHttpOptions(d.options, error)) return false;
    initPageResources();
    d.indexHtml = readFile(QStringLiteral(":/http/index.html"));
    d.appJs = readFile(QStringLiteral(":/http/app.js"));
    d.appCss = readFile(QStringLiteral(":/http/app.css"));
    QStringList dirs = d.options.dygraphsDirs;
    if (dirs.isEmpty()) dirs << QStringLiteral("/usr/share/javascript/dygraphs");
    for (const QString& dir : dirs) {
        d.dygraphJs = readFile(QDir(dir).filePath(QStringLiteral("dygraph.min.js")));
        d.dygraphCss = readFile(QDir(dir).filePath(QStringLiteral("dygraph.min.css")));
        if (!d.dygraphJs.isEmpty()) break;
    }
    d.install();
    const std::string addr = d.options.address.toStdString();
    if (d.options.port == 0) {
        d.port = d.server.bind_to_any_port(addr);
        if (d.port <= 0) d.port = 0;
    } else if (d.server.bind_to_port(addr, d.options.port)) {
        d.port = d.options.port;
    }
    if (d.port == 0) {
        *error = QStringLiteral(
                     "--http %1:%2: cannot listen there (in use, or not an address "
                     "of this machine)")
                     .arg(d.options.address)
                     .arg(d.options.port);
        return false;
    }
    if (isLoopbackAddress(d.options.address)) {
        for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
            d.allowedHosts << QStringLiteral("%1:%2").arg(QLatin1String(name)).arg(d.port);
    }
    d.thread = std::thread([&d] { d.server.listen_after_bind(); });
    return true;
}

void HttpServer::stop() {
    Impl& d = *impl_;
    if (!d.thread.joinable()) return;
    d.stopping = true;
    d.feed.close();
    d.server.stop();
    d.thread.join();
}

int HttpServer::port() const { return impl_->port; }

bool HttpServer::trendsAvailable() const { return !impl_->dygraphJs.isEmpty(); }

}  // namespace http
}  // namespace host
