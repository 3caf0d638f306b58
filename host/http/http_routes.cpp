// SPDX-License-Identifier: MIT
#include "http/http_routes.h"

#include "http/page_metrics.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// Answers the page's requests from a route table: screen() judges the head alone and notes the
// matching row in the request, then serve() calls that row's handler with the whole request.
// load() has to fill the file map before the first request, because handlers on several threads
// read it without a lock. The read handlers take what the PageFeed holds and turn it into JSON or
// metrics text, or refuse with a status and a reason. The resource macro is used here, outside the
// namespaces, because it declares a function that must be found at global scope.
static void initPageResources() { Q_INIT_RESOURCE(http_page); }

namespace host {
namespace http {

namespace {

// Scripts only from the host itself, no inline script, no other site. Dygraphs positions its
// elements with style attributes, so inline styles are allowed (styles run no code).
constexpr char kCsp[] =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string jsonText(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

void answerJson(HttpResponse& res, std::string body) {
    res.contentType = "application/json";
    res.body = std::move(body);
}

// A file that cannot be opened looks the same as an empty one; load() and serveFile() take
// emptiness to mean absent.
QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    return f.readAll();
}

}  // namespace

// The reads of the plant (`true`) need the token wherever reads need one; the page itself and
// what it asks first hold nothing of the plant.
const PageRoutes::Route PageRoutes::kRoutes[] = {
    {"GET", "/", false, &PageRoutes::serveFile, nullptr},
    {"GET", "/index.html", false, &PageRoutes::serveFile, nullptr},
    {"GET", "/app.js", false, &PageRoutes::serveFile, nullptr},
    {"GET", "/app.css", false, &PageRoutes::serveFile, nullptr},
    {"GET", "/lib/dygraph.min.js", false, &PageRoutes::serveFile, nullptr},
    {"GET", "/lib/dygraph.min.css", false, &PageRoutes::serveFile, nullptr},
    {"GET", "/favicon.ico", false, &PageRoutes::serveNoIcon, nullptr},
    {"GET", "/api/info", false, &PageRoutes::serveInfo, nullptr},
    {"GET", "/api/values", true, &PageRoutes::serveValues, nullptr},
    {"GET", "/api/stats", true, &PageRoutes::serveStats, nullptr},
    {"GET", "/api/trace", true, &PageRoutes::serveTrace, nullptr},
    {"GET", "/api/history", true, &PageRoutes::serveHistory, nullptr},
    {"GET", "/api/events", true, &PageRoutes::serveEvents, nullptr},
    {"POST", "/api/write", true, &PageRoutes::serveWrite, &PageRoutes::checkWrite},
    {"GET", "/metrics", true, &PageRoutes::serveMetrics, nullptr},
};

// The options are copied, while the feed, the intake and the gateway's counts are only referred to
// and must outlive this object.
PageRoutes::PageRoutes(const HttpOptions& options, PageFeed& feed, PageWriteHandler* intake,
                       const GatewayStats* gateway)
    : options_(options), feed_(feed), intake_(intake), gateway_(gateway) {}

void PageRoutes::load() {
    // Resources linked in from a static library are registered only when asked for, so this comes
    // before the first ":/http/" path is read.
    initPageResources();
    const QByteArray index = readFile(QStringLiteral(":/http/index.html"));
    const char* const html = "text/html; charset=utf-8";
    const char* const js = "text/javascript; charset=utf-8";
    const char* const css = "text/css; charset=utf-8";
    files_["/"] = File{index, html};
    files_["/index.html"] = File{index, html};
    files_["/app.js"] = File{readFile(QStringLiteral(":/http/app.js")), js};
    files_["/app.css"] = File{readFile(QStringLiteral(":/http/app.css")), css};
    QStringList dirs = options_.dygraphsDirs;
    // The default place is used only when no directory is configured; it is not added to a
    // configured list.
    if (dirs.isEmpty()) dirs << QStringLiteral("/usr/share/javascript/dygraphs");
    QByteArray dygraphCss;
    // The first directory that holds the script wins, and the style sheet is taken from the same
    // one, so the two are not mixed from different installations. When no directory has the
    // script, dygraphJs_ stays empty and trendsAvailable() is false.
    for (const QString& dir : dirs) {
        dygraphJs_ = readFile(QDir(dir).filePath(QStringLiteral("dygraph.min.js")));
        dygraphCss = readFile(QDir(dir).filePath(QStringLiteral("dygraph.min.css")));
        if (!dygraphJs_.isEmpty()) break;
    }
    const char* const noDygraphs = "Dygraphs is not installed (Debian: libjs-dygraphs)";
    files_["/lib/dygraph.min.js"] = File{dygraphJs_, js, noDygraphs};
    files_["/lib/dygraph.min.css"] = File{dygraphCss, css, noDygraphs};
}

HeaderList PageRoutes::commonHeaders() {
    return {
        {"Content-Security-Policy", kCsp},  {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"}, {"X-Frame-Options", "DENY"},
        {"Cache-Control", "no-store"},
    };
}

// Both screen() and /api/info ask here, so the page is told the same rule that its requests are
// held to.
bool PageRoutes::tokenNeededForReads() const {
    return options_.tokenForReads || !isLoopbackAddress(options_.address);
}

bool PageRoutes::authorised(const HttpRequest& req) const {
    static const std::string kBearer = "Bearer ";
    const std::string h = req.header("Authorization");
    // A missing header is an empty string and fails here too, so the substr() below starts within
    // the text: "Bearer abc" leaves "abc".
    if (h.compare(0, kBearer.size(), kBearer) != 0) return false;
    // Trimmed as readTokenFile() trims the configured token, so surrounding white space does not
    // make them differ.
    return sameToken(QByteArray::fromStdString(h.substr(kBearer.size())).trimmed(), options_.token);
}

void PageRoutes::refuseToken(const HttpRequest& req, HttpResponse& res, const QString& missing) {
    // HTTP asks that a 401 name the scheme the client is to use.
    res.setHeader("WWW-Authenticate", "Bearer");
    refuse(res, 401, req.hasHeader("Authorization") ? QStringLiteral("wrong token") : missing);
}

// Goes by the path alone: where reads need a token, a POST to /api/values without one gets 401,
// not 405.
bool PageRoutes::readsThePlant(const std::string& path) {
    for (const Route& r : kRoutes)
        if (path == r.path) return r.plant;
    // rfind() limited to position 0 can match only at the start, so this is a prefix test.
    return path.rfind("/api/", 0) == 0;  // no such route: asked with the token all the same
}

// The order is the Host rule, the token, the route and the route's own check, and the first
// refusal ends it. A false result means that req.route is a valid row, which serve() relies on. It
// is const and works on the head only, as the body has not been read yet.
bool PageRoutes::screen(HttpRequest& req, HttpResponse& res) const {
    // A request without a Host header gives an empty text here, which does not parse and so gets
    // the 403. On other addresses any name is let through.
    if (isLoopbackAddress(options_.address) &&
        !loopbackHostServed(QByteArray::fromStdString(req.header("Host")), port_)) {
        refuse(res, 403,
               QStringLiteral("host name not served here; use http://127.0.0.1:%1/").arg(port_));
        return true;
    }
    if (readsThePlant(req.path) && tokenNeededForReads() && !authorised(req)) {
        refuseToken(req, res,
                    QStringLiteral("a token is needed (Authorization: Bearer, the token of "
                                   "--http-token-file)"));
        return true;
    }
    if (!findRoute(req, res)) return true;
    const Check check = kRoutes[req.route].check;
    return check && (this->*check)(req, res);
}

bool PageRoutes::findRoute(HttpRequest& req, HttpResponse& res) {
    // HEAD is looked up as GET, but req.method stays "HEAD", by which the transport later leaves
    // the body out.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    std::string allowed;
    for (int i = 0; i < int(std::size(kRoutes)); ++i) {
        const Route& r = kRoutes[i];
        if (req.path != r.path) continue;
        if (method == r.method) {
            req.route = i;
            return true;
        }
        // Collects the methods of the rows with this path for the Allow header: DELETE on
        // /api/write gives "POST", POST on /metrics gives "GET, HEAD".
        allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
        if (std::string(r.method) == "GET") allowed += ", HEAD";
    }
    // Nothing collected means that no row has this path, hence 404 and not 405.
    if (allowed.empty()) {
        refuse(res, 404, QStringLiteral("no such page"));
        return false;
    }
    res.setHeader("Allow", allowed);
    refuse(res, 405,
           QStringLiteral("%1 is not allowed here; use %2")
               .arg(QString::fromStdString(req.method), QString::fromStdString(allowed)));
    return false;
}

// Needs a request that screen() let through: route is -1 until then and is used here as an index
// without a check.
void PageRoutes::serve(const HttpRequest& req, HttpResponse& res) {
    (this->*kRoutes[req.route].serve)(req, res);
}

void PageRoutes::serveFile(const HttpRequest& req, HttpResponse& res) {
    // at() throws for an unknown path, so each row that names serveFile needs its entry from
    // load().
    const File& f = files_.at(req.path);
    if (f.body.isEmpty() && f.missing) return refuse(res, 404, QString::fromLatin1(f.missing));
    res.contentType = f.type;
    res.body = f.body.toStdString();
}

// Browsers ask for an icon unprompted; an empty success spares them a 404.
void PageRoutes::serveNoIcon(const HttpRequest&, HttpResponse& res) { res.status = 204; }

void PageRoutes::serveInfo(const HttpRequest&, HttpResponse& res) {
    QJsonObject o;
    o.insert(QStringLiteral("writes"), options_.writes);
    o.insert(QStringLiteral("tokenForReads"), tokenNeededForReads());
    // A constant, since checkHttpOptions() lets writes be switched on only together with a token.
    o.insert(QStringLiteral("tokenForWrites"), true);
    o.insert(QStringLiteral("trends"), trendsAvailable());
    o.insert(QStringLiteral("historySeconds"), feed_.limits().historySeconds);
    answerJson(res, jsonText(o));
}

void PageRoutes::serveValues(const HttpRequest&, HttpResponse& res) {
    const auto snap = feed_.latest();
    // There is no snapshot until a pass has ended; 503 tells the client that asking later can
    // help.
    if (!snap) return refuse(res, 503, QStringLiteral("no pass has ended yet"));
    answerJson(res, snap->valuesJson().toStdString());
}

void PageRoutes::serveStats(const HttpRequest&, HttpResponse& res) {
    const auto snap = feed_.latest();
    if (!snap) return refuse(res, 503, QStringLiteral("no pass has ended yet"));
    // The snapshot holds finished JSON text, so it is parsed back into an object to add the
    // chart's points, each an array of time, pass duration, failures and retries.
    QJsonObject o = QJsonDocument::fromJson(snap->statsJson()).object();
    QJsonArray points;
    for (const LinePoint& p : feed_.lineHistory())
        points.append(QJsonArray{double(p.ms), p.passMs, p.failures, p.retries});
    o.insert(QStringLiteral("history"), points);
    answerJson(res, jsonText(o));
}

void PageRoutes::serveTrace(const HttpRequest& req, HttpResponse& res) {
    // Without the parameter the count starts from 0. A client passes the "next" of one answer as
    // the "since" of its following request.
    quint64 since = 0;
    if (req.hasParam("since")) {
        bool ok = false;
        since = req.param("since").toULongLong(&ok);
        if (!ok) return refuse(res, 400, QStringLiteral("since: not a number"));
    }
    quint64 next = 0;
    QJsonArray list;
    for (const ExchangeView& e : feed_.exchangesSince(since, &next)) list.append(toJson(e));
    QJsonObject o;
    // JSON numbers are doubles here, which hold whole numbers exactly up to 2^53.
    o.insert(QStringLiteral("next"), double(next));
    o.insert(QStringLiteral("exchanges"), list);
    answerJson(res, jsonText(o));
}

void PageRoutes::serveHistory(const HttpRequest& req, HttpResponse& res) {
    // Asked separately because param() returns an empty text both for a missing label and for an
    // empty one.
    if (!req.hasParam("label")) return refuse(res, 400, QStringLiteral("label: missing"));
    const QString label = req.param("label");
    const auto snap = feed_.latest();
    bool known = false;
    if (snap)
        for (const VariableView& v : snap->pass().variables) known = known || v.label == label;
    // Tells an unknown label from a known one without points, which gets an empty array. Before
    // the first pass every label is unknown.
    if (!known) return refuse(res, 404, QStringLiteral("no such variable"));
    QJsonArray points;
    for (const HistoryPoint& p : feed_.history(label))
        points.append(QJsonArray{double(p.ms), p.value});
    QJsonObject o;
    o.insert(QStringLiteral("label"), label);
    o.insert(QStringLiteral("points"), points);
    answerJson(res, jsonText(o));
}

// Before the first report of the poller only what the bridges count, so that a scrape in the
// line's first time-out has an answer.
void PageRoutes::serveMetrics(const HttpRequest&, HttpResponse& res) {
    // Unlike the other reads this one does not refuse while there is no snapshot; the null pointer
    // is passed on.
    const auto snap = feed_.latest();
    res.contentType = kMetricsContentType;
    res.body = metricsText(options_.line, snap.get(), gateway_);
}

}  // namespace http
}  // namespace host
