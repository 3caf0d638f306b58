// SPDX-License-Identifier: MIT
// The commissioning page's server, driven from outside with cpp-httplib's client and raw
// sockets: the API and its JSON, the token and the other refusals, the event stream, the bounds
// on clients and on request heads (floods of header lines, heads that trickle in, many clients of
// one address), the Host rule, and the feed's bounded history.
#include "http/http_server.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace host::http;

namespace {

// The WrongToken case further down sends this token with its last letter missing, so a comparison
// that stopped at the end of the shorter text would let it through.
const char kToken[] = "s3cret-token-for-tests";

// A reading of good quality whose value, text and number all come from one int: 41 gives value 41,
// text "41" and number 41. Callers vary the label, the value and whether it may be written.
VariableView variable(const QString& label, int value, bool writable) {
    VariableView v;
    v.label = label;
    v.area = 3;
    v.address = QStringLiteral("20");
    v.station = 1;
    v.unit = QStringLiteral("mm");
    v.value = value;
    v.text = QString::number(value);
    v.quality = QStringLiteral("good");
    v.source = QStringLiteral("read");
    v.writable = writable;
    v.hasNumber = true;
    v.number = value;
    return v;
}

// Only Tank.Level follows `level`; the setpoint stays at 7, which lets a test tell when a variable
// last changed from when it was last read. The line's counters grow with the pass number: pass 2
// reports 4 requests, 4 of them good. Tank.Level is read only and the setpoint writable, which the
// write cases depend on.
PassView pass(quint64 number, qint64 ms, int level) {
    PassView p;
    p.number = number;
    p.endedMs = ms;
    p.variables << variable(QStringLiteral("Tank.Level"), level, false)
                << variable(QStringLiteral("<b>Setpoint</b>"), 7, true);
    p.line.passes = number;
    p.line.requests = number * 2;
    p.line.good = number * 2;
    p.line.passMs = 12.5;
    p.line.stations << StationView{1, true, number * 2, 0};
    return p;
}

// The host's write intake as the tests see it: every write it was handed, answered from a thread
// of its own as the polling loop would.
class FakeIntake : public PageWriteHandler {
public:
    // Records the write, then returns before `done` has run: the answer comes about 20 ms later
    // from another thread, so the caller has to wait for it.
    void submit(const QString& label, const QString& value,
                std::function<void(const PageWrite&)> done) override {
        {
            // The lock covers the list alone, because a test reads it through taken() while the
            // server's threads may still add to it.
            std::lock_guard<std::mutex> lock(m);
            writes.push_back(label + QLatin1Char('=') + value);
        }
        // Copied before the thread starts, so a test that sets `answer` for its next write does
        // not change one still under way.
        const QString outcome = answer;
        // `done` and the outcome are captured by value, since the thread runs on after submit()
        // has returned.
        threads.emplace_back([done, outcome] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            PageWrite w;
            w.outcome = outcome;
            // Only a failed write carries a reason; a confirmed one leaves it as PageWrite made
            // it.
            if (outcome == QLatin1String("failed")) w.reason = QStringLiteral("time-out");
            done(w);
        });
    }
    // Destroying a std::thread that is still joinable ends the process, so the answering threads
    // are all joined first.
    ~FakeIntake() override {
        for (std::thread& t : threads) t.join();
    }
    // Returns a copy made under the lock, which the caller can compare at leisure.
    QStringList taken() {
        std::lock_guard<std::mutex> lock(m);
        return writes;
    }
    // Read without the lock in submit(), so set it only between writes, when no request is being
    // handled.
    QString answer = QStringLiteral("confirmed");

private:
    std::mutex m;
    QStringList writes;
    std::vector<std::thread> threads;
};

// Gives a test its own feed, write intake and directory of library files. A test sets its options,
// calls start(), publishes passes into `feed` and asks over `client`. The server is not started in
// SetUp(), because the options are fixed when it is built.
class HttpServerTest : public ::testing::Test {
protected:
    // On loopback unless `address` says otherwise (the client always comes from 127.0.0.1).
    void start(HttpOptions o = HttpOptions(), const char* address = "127.0.0.1") {
        // The ASSERT ends start() alone, not the test that called it; the failure is still
        // recorded with the server's own error text.
        QString error;
        ASSERT_TRUE(tryStart(o, address, 0, &error)) << error.toStdString();
    }
    // Returns false with the reason in *error when the server cannot start, and then leaves
    // `client` unset. `server` is set even so, and TearDown() calls stop() on it.
    bool tryStart(HttpOptions o, const char* address, int port, QString* error) {
        o.address = QString::fromLatin1(address);
        o.port = port;
        // A test may name its own directories; otherwise the temporary one with the stub script is
        // used.
        if (o.dygraphsDirs.isEmpty()) o.dygraphsDirs << dygraphs.path();
        // The server works on the fixture's own feed and intake, so what a test publishes after
        // the start is what the next request sees.
        server = std::make_unique<HttpServer>(o, feed, &intake);
        if (!server->start(error)) return false;
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        // A server that never answers makes the request fail after 10 seconds of silence instead
        // of hanging the run.
        client->set_read_timeout(10, 0);
        return true;
    }
    void SetUp() override {
        ASSERT_TRUE(dygraphs.isValid());
        // Only the script is written, no style sheet, and the first test counts on that for its
        // 404. The file is closed when `js` goes out of scope, so its content is on disk before a
        // server starts.
        QFile js(QDir(dygraphs.path()).filePath(QStringLiteral("dygraph.min.js")));
        ASSERT_TRUE(js.open(QIODevice::WriteOnly));
        js.write("var Dygraph = function () {};");
    }
    // Runs before the members are destroyed, so the server stops while the feed and the intake
    // still exist. `server` is null when no start was tried.
    void TearDown() override {
        client.reset();
        if (server) server->stop();
    }
    // The result must hold a response, since it is dereferenced unchecked. A body that is not a
    // JSON object gives an empty object, so a later comparison fails instead of crashing.
    static QJsonObject json(const httplib::Result& r) {
        return QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
    }
    static std::string error(const httplib::Result& r) {
        return json(r).value(QStringLiteral("error")).toString().toStdString();
    }
    // A null token sends no Authorization header at all, which the server answers differently from
    // a wrong token.
    httplib::Result postWrite(const std::string& body, const char* token,
                              const char* type = "application/json") {
        httplib::Headers h;
        if (token) h.emplace("Authorization", std::string("Bearer ") + token);
        return client->Post("/api/write", h, body, type);
    }

    // Members are destroyed in reverse order: client and server go before the intake, the feed and
    // the directory they use. Keep the server declared after those three.
    QTemporaryDir dygraphs;
    PageFeed feed;
    FakeIntake intake;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<httplib::Client> client;
};

// Goes through the read side in order: no pass yet, two passes that differ only in Tank.Level (40,
// then 41), the counters, then the page and its files.
TEST_F(HttpServerTest, ServesThePageAndTheValuesOfTheLastPass) {
    start();
    auto r = client->Get("/api/values");
    ASSERT_TRUE(r);
    // With nothing published the API says so with a 503 and a JSON error, not with an empty list
    // of variables.
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(error(r), "no pass has ended yet");

    feed.publishPass(pass(1, 1000, 40));
    feed.publishPass(pass(2, 2000, 41));
    r = client->Get("/api/values");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    const QJsonObject o = json(r);
    EXPECT_EQ(o.value(QStringLiteral("pass")).toInt(), 2);
    const QJsonArray vars = o.value(QStringLiteral("variables")).toArray();
    ASSERT_EQ(vars.size(), 2);
    const QJsonObject level = vars[0].toObject();
    EXPECT_EQ(level.value(QStringLiteral("label")).toString(), QStringLiteral("Tank.Level"));
    EXPECT_EQ(level.value(QStringLiteral("value")).toInt(), 41);
    EXPECT_EQ(level.value(QStringLiteral("unit")).toString(), QStringLiteral("mm"));
    EXPECT_EQ(level.value(QStringLiteral("quality")).toString(), QStringLiteral("good"));
    // The time of the pass that brought a new value: 40 became 41 in the pass that ended at 2000.
    EXPECT_EQ(level.value(QStringLiteral("changed")).toDouble(), 2000);
    // The setpoint kept its value: it last changed with the first pass.
    EXPECT_EQ(vars[1].toObject().value(QStringLiteral("changed")).toDouble(), 1000);
    // The label has markup characters in it and must come back from the JSON unchanged.
    EXPECT_EQ(vars[1].toObject().value(QStringLiteral("label")).toString(),
              QStringLiteral("<b>Setpoint</b>"));

    r = client->Get("/api/stats");
    ASSERT_TRUE(r);
    const QJsonObject line = json(r).value(QStringLiteral("line")).toObject();
    // The counters are those of the last pass, which are running totals: 2 * 2 = 4. Adding up both
    // passes would give 6.
    EXPECT_EQ(line.value(QStringLiteral("requests")).toInt(), 4);
    EXPECT_EQ(line.value(QStringLiteral("stations"))
                  .toArray()[0]
                  .toObject()
                  .value(QStringLiteral("availability"))
                  .toDouble(),
              1.0);
    EXPECT_EQ(json(r).value(QStringLiteral("history")).toArray().size(), 2);

    // The page, its own files and the chart library must all carry the same content policy, which
    // keeps scripts to those the server itself serves.
    for (const char* path : {"/", "/app.js", "/app.css", "/lib/dygraph.min.js"}) {
        r = client->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_FALSE(r->body.empty()) << path;
        const std::string csp = r->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << path;
        EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << path;
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_NE(client->Get("/")->body.find("/app.js"), std::string::npos);
    // A library file that is absent names the package to install, unlike an unknown path, which
    // only gets "no such page".
    r = client->Get("/lib/dygraph.min.css");  // not in this directory
    EXPECT_EQ(r->status, 404);
    EXPECT_NE(error(r).find("libjs-dygraphs"), std::string::npos);
    r = client->Get("/no/such/page");
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(error(r), "no such page");
}

TEST_F(HttpServerTest, RefusesOtherHostNamesOnLoopback) {
    start();
    feed.publishPass(pass(1, 1000, 40));
    // A page of another site whose name was made to point at 127.0.0.1.
    auto r = client->Get("/api/values", {{"Host", "attacker.example:80"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_NE(error(r).find("host name"), std::string::npos);
    // The port has to be written out, because the server runs on a port the system chose and a
    // Host without a port stands for 80.
    const std::string own = "localhost:" + std::to_string(server->port());
    EXPECT_EQ(client->Get("/api/values", {{"Host", own}})->status, 200);
}

// With tokenForReads the values, the events and the metrics want the token, while the page and
// /api/info answer without it.
TEST_F(HttpServerTest, ReadsNeedTheTokenWhenAsked) {
    HttpOptions o;
    o.token = kToken;
    o.tokenForReads = true;
    start(o);
    feed.publishPass(pass(1, 1000, 40));
    auto r = client->Get("/api/values");
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
    EXPECT_NE(error(r).find("token is needed"), std::string::npos);
    // A plain Get on the event stream returns here because the refusal comes before any stream
    // starts.
    r = client->Get("/api/events", {{"Authorization", "Bearer wrong"}});
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(error(r), "wrong token");
    EXPECT_EQ(
        client->Get("/api/values", {{"Authorization", std::string("Bearer ") + kToken}})->status,
        200);
    // The metrics as the API: the token where reads need it.
    r = client->Get("/metrics");
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
    r = client->Get("/metrics", {{"Authorization", std::string("Bearer ") + kToken}});
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // The leading newline ties the match to the start of a line, so a comment line that mentions
    // the metric does not count. The sample's number is left open.
    EXPECT_NE(r->body.find("\ntessal_line_requests_total{line=\"\"} "), std::string::npos)
        << r->body;
    // The page itself and what it asks first hold nothing of the plant.
    EXPECT_EQ(client->Get("/")->status, 200);
    // The page can learn here, without a token, that reads will need one.
    r = client->Get("/api/info");
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(json(r).value(QStringLiteral("tokenForReads")).toBool());
}

// One refused write: what the server allows, what the client sends, and the answer expected.
// `body` is a std::string because one case builds its text at run time.
struct WriteCase {
    const char* name;
    bool writes;
    const char* token;  // sent; nullptr: none
    std::string body;
    const char* type;
    int status;
    const char* reason;  // part of the error
};

// Uses the fixture's server and intake with a WriteCase as parameter, so each row gets a server of
// its own.
class HttpWriteRefusal : public HttpServerTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(HttpWriteRefusal, IsRefusedWithItsReasonAndNeverReachesTheIntake) {
    const WriteCase& c = GetParam();
    HttpOptions o;
    o.writes = c.writes;
    o.token = kToken;
    // Leaves room for the ordinary bodies (kGoodBody is 40 bytes) and is far below the 1040 bytes
    // of the TooLarge case.
    o.maxBodyBytes = 256;
    start(o);
    feed.publishPass(pass(1, 1000, 40));
    auto r = postWrite(c.body, c.token, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.reason), std::string::npos) << r->body;
    // The status alone would not show a write that was passed on and then refused, so the intake's
    // list is checked too.
    EXPECT_TRUE(intake.taken().isEmpty());
}

// The value is sent as a string even though the variable is a number; BadBody sends a bare 12 and
// gets 400.
const std::string kGoodBody = R"({"label":"<b>Setpoint</b>","value":"12"})";

// Some rows break two rules, and so fix the order of the checks. NotJson has a body that is no
// JSON either, yet gets 415 for its type. BadBody names the read-only Tank.Level, yet gets 400 for
// its shape and not 403. TooLarge puts 1000 spaces, which JSON permits, before a good body, so
// only its size is wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpWriteRefusal,
    ::testing::Values(
        WriteCase{"WritesOff", false, kToken, kGoodBody, "application/json", 403, "are off"},
        WriteCase{"NoToken", true, nullptr, kGoodBody, "application/json", 401, "needs the token"},
        WriteCase{"WrongToken", true, "s3cret-token-for-test", kGoodBody, "application/json", 401,
                  "wrong token"},
        WriteCase{"ReadOnly", true, kToken, R"({"label":"Tank.Level","value":"1"})",
                  "application/json", 403, "not writable"},
        WriteCase{"Unknown", true, kToken, R"({"label":"Nope","value":"1"})", "application/json",
                  404, "no such variable"},
        WriteCase{"NotJson", true, kToken, "label=x", "application/x-www-form-urlencoded", 415,
                  "application/json"},
        WriteCase{"BadBody", true, kToken, R"({"label":"Tank.Level","value":12})",
                  "application/json", 400, "must be"},
        WriteCase{"TooLarge", true, kToken, std::string(1000, ' ') + kGoodBody, "application/json",
                  413, "too large"}),
    [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

TEST_F(HttpServerTest, AWriteGoesToTheIntakeOnceAndAnswersItsOutcome) {
    HttpOptions o;
    o.writes = true;
    o.token = kToken;
    start(o);
    feed.publishPass(pass(1, 1000, 40));
    auto r = postWrite(kGoodBody, kToken);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json(r).value(QStringLiteral("outcome")).toString(), QStringLiteral("confirmed"));
    // One entry after one request: the label and the value arrive as sent, and the write is not
    // handed over twice.
    EXPECT_EQ(intake.taken(), QStringList{QStringLiteral("<b>Setpoint</b>=12")});

    // The same body again, now with an intake that fails it; the reason given by the intake must
    // reach the client.
    intake.answer = QStringLiteral("failed");
    r = postWrite(kGoodBody, kToken);
    EXPECT_EQ(json(r).value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
    EXPECT_EQ(json(r).value(QStringLiteral("reason")).toString(), QStringLiteral("time-out"));
    // Both writes are in the feed as well, in the order they came. Their label and value are
    // equal, so only the ids tell them apart.
    quint64 next = 0;
    const QVector<PageWrite> seen = feed.writesSince(0, &next);
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[1].outcome, QStringLiteral("failed"));
    EXPECT_NE(seen[0].id, seen[1].id);
}

// Reads the event stream until `until` returns true on what came so far, or 5 s passed.
std::string readEvents(httplib::Client& c, const std::function<bool(const std::string&)>& until,
                       int* status = nullptr) {
    // Collects all that came so far, so `until` can look for text that was split over several
    // chunks. It runs only when bytes arrive: a condition that turns true in silence is noticed
    // with the next chunk.
    std::string got;
    // Stays -1 when no response head came at all, which no check for a status can mistake for an
    // answer.
    int code = -1;
    c.Get(
        "/api/events",
        [&](const httplib::Response& res) {
            // Called once the head is in and before any of the body. Returning true goes on to the
            // body for a refusal as well, so its status is reported too.
            code = res.status;
            return true;
        },
        [&](const char* data, size_t n) {
            got.append(data, n);
            // Returning false makes the client give up the request and drop the connection, which
            // is how a test leaves a stream that has no end of its own.
            return !until(got);
        });
    if (status) *status = code;
    return got;
}

TEST_F(HttpServerTest, TheEventStreamCarriesPassesExchangesAndBoundsItsClients) {
    HttpOptions o;
    o.maxStreams = 1;
    o.eventIntervalMs = 0;
    start(o);
    feed.publishPass(pass(1, 1000, 40));
    ExchangeView tx;
    tx.direction = QStringLiteral("tx");
    tx.station = 1;
    tx.bytes = QByteArray::fromHex("01030014000185CE");
    tx.verdict = QStringLiteral("sent");
    feed.addExchange(tx);

    // Set by the feeder as its last step and read in the stream's callback on the main thread,
    // hence atomic.
    std::atomic<bool> second{false};
    // A thread of its own is needed because readEvents() holds the main thread for as long as the
    // stream is open.
    std::thread feeder([&] {
        // The second pass and a time-out, while the stream is open; a second stream is refused.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        httplib::Client other("127.0.0.1", server->port());
        auto r = other.Get("/api/events");
        EXPECT_TRUE(r && r->status == 503);
        if (r) {
            EXPECT_NE(r->body.find("too many event streams"), std::string::npos);
        }
        ExchangeView to;
        to.direction = QStringLiteral("rx");
        to.station = 1;
        to.verdict = QStringLiteral("time-out");
        // Added only after the second stream was refused, so the first one is still open, and
        // holding the only place, at that moment.
        feed.addExchange(to);
        feed.publishPass(pass(2, 2000, 44));
        second = true;
    });
    const std::string got = readEvents(*client, [&](const std::string& s) {
        // The pass and the time-out may come in either order or in separate chunks. Waiting for
        // `second` too means the feeder has finished. If the last event comes just before the flag
        // is set, the next chunk ends the wait.
        return second && s.find("\"pass\":2") != std::string::npos &&
               s.find("time-out") != std::string::npos;
    });
    feeder.join();
    // Pass 1 and the sent exchange were published before the stream was opened, so a new client is
    // first told the present state. The eight raw bytes of the exchange come as hex pairs with
    // spaces between them.
    EXPECT_NE(got.find("event: values\ndata: {\"pass\":1"), std::string::npos);
    EXPECT_NE(got.find("event: stats\n"), std::string::npos);
    EXPECT_NE(got.find("\"bytes\":\"01 03 00 14 00 01 85 CE\""), std::string::npos);
    EXPECT_NE(got.find("event: values\ndata: {\"pass\":2"), std::string::npos);
    // The first stream is gone: once the server noticed (at its next keep-alive comment, within
    // two seconds) another one may open.
    int status = 0;
    // Thirty tries with 100 ms between them allow about three seconds, more than the two the
    // server may take to notice.
    for (int i = 0; i < 30 && status != 200; ++i) {
        readEvents(
            *client, [](const std::string& s) { return !s.empty(); }, &status);
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200);
}

TEST_F(HttpServerTest, AHeadRequestGetsTheHeadOfItsGetAndNoStream) {
    HttpOptions o;
    // With a single place, a HEAD that kept it would turn the next HEAD, or the real stream at the
    // end, into a 503.
    o.maxStreams = 1;
    start(o);
    feed.publishPass(pass(1, 1000, 40));
    const auto get = client->Get("/api/values");
    const auto head = client->Head("/api/values");
    ASSERT_TRUE(get && head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    // No pass is published between the two requests, so the length given for the HEAD can be
    // compared with the body of the GET.
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(get->body.size()));
    // A HEAD of the event stream runs none, and gives its place back.
    for (int i = 0; i < 3; ++i) {
        const auto h = client->Head("/api/events");
        ASSERT_TRUE(h);
        EXPECT_EQ(h->status, 200);
        EXPECT_EQ(h->get_header_value("Content-Type"), "text/event-stream");
    }
    int status = 0;
    readEvents(
        *client, [](const std::string& s) { return !s.empty(); }, &status);
    EXPECT_EQ(status, 200);
}

// A TCP connection to 127.0.0.1:`port`, from `from` when given; -1 when it cannot be made.
int connectRaw(int port, const char* from = nullptr) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        inet_pton(AF_INET, from, &b.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
            ::close(s);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Success means only that the system took the connection; the server may still refuse or close
    // it afterwards. On success the caller owns the socket and has to close it.
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// send() may take only part of the text, so it is repeated from where it stopped. MSG_NOSIGNAL
// turns a connection closed by the peer into a plain false instead of a SIGPIPE that would end the
// test program. It blocks while the peer does not read.
bool sendText(int s, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(s, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += std::size_t(n);
    }
    return true;
}

// Whether something (bytes or the end) can be read from `s` within `ms`.
bool readable(int s, int ms) {
    // The peer's end of the connection wakes poll() just as bytes do. With `ms` 0 it only asks and
    // does not wait.
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// What `s` receives until the peer closes it (then *closed is set), or `ms` pass without a byte.
std::string readAll(int s, int ms, bool* closed = nullptr) {
    std::string got;
    char buf[4096];
    if (closed) *closed = false;
    // The wait starts anew with each chunk, so `ms` bounds the silence and not the whole time.
    while (readable(s, ms)) {
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        // Zero is an orderly end and a negative value an error such as a reset; both count as
        // closed.
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        got.append(buf, std::size_t(n));
    }
    return got;
}

// "HTTP/1.1 431 ..." -> 431; 0 for no answer.
int statusOf(const std::string& response) {
    // Twelve characters are the shortest text with a full status: nine for "HTTP/1.1 " and three
    // digits. atoi() then starts at the tenth and stops at the space behind the digits.
    if (response.compare(0, 5, "HTTP/") != 0 || response.size() < 12) return 0;
    return std::atoi(response.c_str() + 9);
}

TEST_F(HttpServerTest, SilentClientsAreClosedAndClientsBeyondTheBoundAreRefused) {
    HttpOptions o;
    o.maxConnections = 4;
    o.maxRefusals = 1;
    o.idleSeconds = 2;
    start(o);
    feed.publishPass(pass(1, 1000, 40));
    // Four silent connections fill the bound (connections are taken in the order they came):
    // the next request is answered 503 at once, not after the others.
    std::vector<int> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(connectRaw(server->port()));
        ASSERT_GE(silent.back(), 0);
    }
    auto r = client->Get("/api/values");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->get_header_value("Retry-After"), "5");
    EXPECT_NE(error(r).find("too many clients"), std::string::npos);
    // Each silent connection is closed after the idle time, with nothing said, and then
    // requests are served.
    for (int s : silent) {
        bool closed = false;
        // Ten seconds are well above the idle time of two, and the call returns as soon as the
        // server closes. `closed` tells that from a wait that merely ran out, which would also
        // give an empty text.
        EXPECT_EQ(readAll(s, 10000, &closed), "");
        EXPECT_TRUE(closed);
        ::close(s);
    }
    httplib::Client again("127.0.0.1", server->port());
    EXPECT_EQ(again.Get("/api/values")->status, 200);
}

TEST_F(HttpServerTest, RequestsBeyondTheThreadsAndTheirWaitingRoomAreRefused) {
    HttpOptions o;
    o.threads = 1;
    // With one thread and no waiting room, a request that comes while the thread is busy cannot be
    // queued and has to be refused.
    o.maxWaiting = 0;
    start(o);
    feed.publishPass(pass(1, 1000, 40));
    // An event stream holds the only thread: a request finds no room.
    std::atomic<bool> streaming{false}, done{false};
    std::thread stream([&] {
        httplib::Client c("127.0.0.1", server->port());
        // The first bytes prove that the stream has its thread. After that the callback keeps it
        // open until `done` is set and one more chunk has come.
        readEvents(c, [&](const std::string&) {
            streaming = true;
            return done.load();
        });
    });
    for (int i = 0; i < 500 && !streaming; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The flag is taken once, and the answers go into plain variables, because an ASSERT that left
    // the test before the join would destroy a running thread and end the program. All checks come
    // after the join.
    const bool wasStreaming = streaming;
    int refused = 0;
    std::string reason;
    if (wasStreaming) {
        auto r = client->Get("/api/values");
        refused = r ? r->status : 0;
        if (r) reason = error(r);
    }
    done = true;
    stream.join();
    ASSERT_TRUE(wasStreaming);
    EXPECT_EQ(refused, 503);
    EXPECT_NE(reason.find("too many clients"), std::string::npos);
    // Once the stream noticed its client gone (at its next keep-alive comment), there is room.
    int status = 0;
    // At most 100 tries, 100 ms apart. A new client each time keeps one refused attempt from
    // affecting the next.
    for (int i = 0; i < 100 && status != 200; ++i) {
        httplib::Client again("127.0.0.1", server->port());
        auto a = again.Get("/api/values");
        status = a ? a->status : 0;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200);
}

// A request head of `lines` header lines (Host, Connection and lines of `lineBytes` bytes of
// filler), sent to a page that listens
// beyond loopback (a token needed for the API): the limits of the head hold before the token is
// looked at, for the page and the API alike.
struct HeadCase {
    const char* name;
    const char* path;
    int lines;
    int lineBytes;
    int status;
    const char* reason;  // part of the answer
};

// Uses the fixture's server with a HeadCase as parameter, but sends the heads over raw sockets,
// where the exact lines are in the test's hands.
class HttpHeadLimit : public HttpServerTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(HttpHeadLimit, IsHeldBeforeTheTokenAndTheRoute) {
    const HeadCase& c = GetParam();
    HttpOptions o;
    // Listening beyond loopback requires a token. On this address the server also takes "Host:
    // plc", a name that the loopback rule would refuse.
    o.token = kToken;
    start(o, "0.0.0.0");
    feed.publishPass(pass(1, 1000, 40));
    const int s = connectRaw(server->port());
    ASSERT_GE(s, 0);
    // Sent from a thread of its own: a server that stops reading must not stop the test.
    std::thread sender([&] {
        std::string line = "X-Filler: " + std::string(std::size_t(c.lineBytes), 'a') + "\r\n";
        std::string head = std::string("GET ") + c.path + " HTTP/1.1\r\nHost: plc\r\n";
        // Starts at 2 because the Host and Connection lines count as well: 100 lines are 98 of
        // filler and those two.
        for (int i = 2; i < c.lines; ++i) {
            head += line;
            // Sends about a megabyte at a time, so the 40 MB head is never held whole.
            // std::exchange hands the text over and leaves `head` empty for the next part. A
            // failed send means the server has closed the connection, and the rest is dropped.
            if (head.size() > (1 << 20) && !sendText(s, std::exchange(head, std::string()))) return;
        }
        sendText(s, head + "Connection: close\r\n\r\n");
    });
    // Read while the sender is still at work, since the server may answer and close long before
    // the whole head is out. The socket is closed only after the join, as the sender still uses
    // it.
    const std::string answer = readAll(s, 10000);
    sender.join();
    ::close(s);
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    EXPECT_NE(answer.find(c.reason), std::string::npos) << answer.substr(0, 400);
}

// The rows sit on both sides of each limit. A filler line is its text plus 12 bytes, so
// OneLongLine has one of 8012 bytes and passes, while MoreBytes has three, 24036 bytes, and
// exceeds 16384. For the API, 100 lines get as far as the token check (401) and 101 do not (431).
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpHeadLimit,
    ::testing::Values(
        HeadCase{"HundredLines", "/", 100, 20, 200, "<html"},
        HeadCase{"MoreLines", "/", 101, 20, 431, "more than 100 header lines"},
        HeadCase{"MoreLinesToTheApi", "/api/values", 101, 20, 431, "more than 100 header lines"},
        HeadCase{"HundredLinesToTheApi", "/api/values", 100, 20, 401, "a token is needed"},
        HeadCase{"OneLongLine", "/", 3, 8000, 200, "<html"},
        HeadCase{"MoreBytes", "/", 5, 8000, 431, "larger than 16384 bytes"},
        // A flood: 5000 lines of 8000 bytes, 40 MB in one head.
        HeadCase{"FortyMegabytes", "/", 5000, 8000, 431, "larger than 16384 bytes"}),
    [](const ::testing::TestParamInfo<HeadCase>& i) { return std::string(i.param.name); });

TEST_F(HttpServerTest, AHeadThatTricklesInIsCutOffAtTheHeadTime) {
    HttpOptions o;
    // The head time is shorter than the idle time, and a line every 200 ms never lets the idle
    // time run out, so only the head time can end this request.
    o.headSeconds = 1;
    o.idleSeconds = 5;
    start(o);
    const int s = connectRaw(server->port());
    ASSERT_GE(s, 0);
    // One header line every 200 ms, each well within the idle time: the head as a whole must
    // still be complete within a second.
    ASSERT_TRUE(sendText(
        s, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"));
    bool answered = false;
    for (int i = 0; i < 75 && !answered; ++i) {
        // The wait for an answer is also the pause between two lines. 75 rounds of 200 ms give the
        // 15 seconds named in the failure text.
        answered = readable(s, 200);
        if (!answered) sendText(s, "X-Slow-" + std::to_string(i) + ": a\r\n");
    }
    ASSERT_TRUE(answered) << "still reading the head after 15 s";
    // The server must explain itself with a 408 before it closes, whereas a connection that sent
    // nothing is closed without a word.
    const std::string answer = readAll(s, 10000);
    ::close(s);
    EXPECT_EQ(statusOf(answer), 408) << answer;
    EXPECT_NE(answer.find("did not come whole within 1 s"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
}

TEST_F(HttpServerTest, ManyTricklingClientsOfOneAddressLeaveRoomForOthers) {
    HttpOptions o;
    o.headSeconds = 60;  // the trickling heads stay for the whole test
    start(o);
    feed.publishPass(pass(1, 1000, 40));
    // 100 connections from 127.0.0.2, each sending one header line every 500 ms.
    std::vector<int> attackers;
    for (int i = 0; i < 100; ++i) {
        const int s = connectRaw(server->port(), "127.0.0.2");
        if (s < 0 && i == 0) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
        ASSERT_GE(s, 0);
        sendText(s, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        attackers.push_back(s);
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (int n = 0; !stop; ++n) {
            for (int s : attackers) sendText(s, "X-Slow-" + std::to_string(n) + ": a\r\n");
            // The half second is slept in steps of 50 ms, so the thread sees `stop` soon.
            for (int i = 0; i < 10 && !stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // A client of another address is served meanwhile (its time-out is far below the head
    // time the attackers hold their connections for).
    auto r = client->Get("/api/values");
    // An EXPECT and not an ASSERT, because the trickling thread must still be stopped and joined.
    // A missing response counts as 0.
    EXPECT_EQ(r ? r->status : 0, 200) << "no answer while the attack goes on";
    stop = true;
    // Joined before the sockets are closed, as the thread goes on writing to them until then.
    trickle.join();
    // The attackers beyond the per-address bound were refused (503) or closed unanswered.
    int refused = 0;
    for (int s : attackers) {
        // Asks without waiting: a connection the server still holds has nothing to read and is not
        // counted, while a refused one has its answer or its end waiting.
        if (readable(s, 0)) {
            const std::string a = readAll(s, 1000);
            refused += a.empty() || statusOf(a) == 503;
        }
        ::close(s);
    }
    // The bound is the default of the options. If it were 10, at least 90 of the 100 connections
    // would have to be turned away.
    EXPECT_GE(refused, 100 - o.maxPerAddress);
}

TEST_F(HttpServerTest, ServesBrowsersThatLeaveTheDefaultPortOut) {
    // Browsers send "Host: 127.0.0.1" to http://127.0.0.1/, without ":80".
    QString error;
    // The start fails when the process may not bind a low port or when another server has it;
    // neither says anything about the rule, so the test is skipped.
    if (!tryStart(HttpOptions(), "127.0.0.1", 80, &error))
        GTEST_SKIP() << "port 80 is not ours here: " << error.toStdString();
    feed.publishPass(pass(1, 1000, 40));
    // "[::1]" is served although the connection comes over IPv4: the rule looks at the header and
    // the port, not at how the client got here.
    for (const char* host : {"127.0.0.1", "127.0.0.1:80", "localhost", "[::1]"}) {
        auto r = client->Get("/api/values", {{"Host", host}});
        ASSERT_TRUE(r) << host;
        EXPECT_EQ(r->status, 200) << host;
    }
    EXPECT_EQ(client->Get("/api/values", {{"Host", "attacker.example"}})->status, 403);
}

// One Host header, the port the page is served at, and whether the request may be served.
struct HostCase {
    const char* header;
    int port;  // the page's
    bool served;
};
class LoopbackHostRule : public ::testing::TestWithParam<HostCase> {};
TEST_P(LoopbackHostRule, ServesTheLoopbackNamesAtThePagesPortOnly) {
    const HostCase& c = GetParam();
    EXPECT_EQ(loopbackHostServed(c.header, c.port), c.served) << c.header << " at " << c.port;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackHostRule,
    ::testing::Values(
        HostCase{"127.0.0.1", 80, true}, HostCase{"127.0.0.1:80", 80, true},
        HostCase{"localhost", 80, true}, HostCase{"LocalHost:80", 80, true},
        HostCase{"[::1]", 80, true}, HostCase{"[::1]:8080", 8080, true},
        HostCase{"127.0.0.1:8080", 8080, true}, HostCase{"127.0.0.1", 8080, false},
        HostCase{"127.0.0.1:80", 8080, false}, HostCase{"localhost:8081", 8080, false},
        HostCase{"attacker.example", 80, false}, HostCase{"attacker.example:8080", 8080, false},
        HostCase{"127.0.0.1:", 80, false}, HostCase{"127.0.0.1:8080:8080", 8080, false},
        HostCase{"127.0.0.1@attacker.example", 80, false}, HostCase{"", 80, false}));

TEST(HttpSafety, AWriteOriginMustBeThePagesOwn) {
    struct Case {
        const char* origin;
        const char* host;
        bool same;
    };
    const Case cases[] = {
        {"http://localhost:8080", "localhost:8080", true},
        {"http://localhost", "localhost", true},
        {"http://localhost", "localhost:80", true},  // the default port, written or not
        {"http://127.0.0.1:8080", "localhost:8080", false},
        {"http://attacker.example:8080", "localhost:8080", false},
        {"https://localhost:8080", "localhost:8080", false},
        {"null", "localhost:8080", false},
        {"http://localhost:8080/", "localhost:8080", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sameOrigin(c.origin, c.host), c.same) << c.origin << " / " << c.host;
}

TEST(PageFeed, KeepsBoundedHistoryAndTrace) {
    // Small limits keep the numbers easy to follow: 10 s at one point per 100 ms makes about 100
    // points.
    FeedLimits limits;
    limits.historySeconds = 10;
    limits.historySpacingMs = 100;
    limits.traceLength = 5;
    PageFeed feed(limits);
    // Passes every 20 ms for 30 s: at most one point per 100 ms, none older than 10 s, and the
    // newest value always last.
    for (int i = 0; i < 1500; ++i) feed.publishPass(pass(quint64(i + 1), 20 * i, i));
    const QVector<HistoryPoint> h = feed.history(QStringLiteral("Tank.Level"));
    ASSERT_FALSE(h.isEmpty());
    EXPECT_LE(h.size(), 10000 / 100 + 1);
    EXPECT_GE(h.size(), 10000 / 100 - 1);
    // The last pass ended at 29980, so nothing before 19980 may remain.
    EXPECT_GE(h.front().ms, 20 * 1499 - 10000);
    // The newest value replaces the point of its own 100 ms: passes 1495 to 1499 share 29900 to
    // 29999, and 1499 is the one that stays.
    EXPECT_EQ(h.back().value, 1499);
    // Neighbouring points never fall into the same 100 ms, which is how the spacing is kept.
    for (int i = 1; i < h.size(); ++i) EXPECT_NE(h[i].ms / 100, h[i - 1].ms / 100);
    EXPECT_LE(feed.lineHistory().size(), 10000 / 100 + 1);
    EXPECT_TRUE(feed.history(QStringLiteral("Nope")).isEmpty());

    for (int i = 0; i < 8; ++i) {
        ExchangeView e;
        e.verdict = QStringLiteral("good");
        feed.addExchange(e);
    }
    quint64 next = 0;
    // Eight exchanges were numbered from 1 and five fit, so 4 to 8 remain. `next` is the number of
    // the newest, and handing it back asks for what came later.
    const QVector<ExchangeView> all = feed.exchangesSince(0, &next);
    ASSERT_EQ(all.size(), 5);
    EXPECT_EQ(all.front().seq, 4u);
    EXPECT_EQ(next, 8u);
    EXPECT_TRUE(feed.exchangesSince(8, &next).isEmpty());
    // A reader that asks for the newest two after 1 misses 2..6: three fell off the ring, two
    // were left out.
    quint64 skipped = 0;
    // Seven exchanges, 2 to 8, came after 1. The limit of two keeps 7 and 8, and `skipped` counts
    // the other five, whether they had left the ring or were left out by the limit.
    const QVector<ExchangeView> newest = feed.exchangesSince(1, &next, 2, &skipped);
    ASSERT_EQ(newest.size(), 2);
    EXPECT_EQ(newest.front().seq, 7u);
    EXPECT_EQ(skipped, 5u);
}

// For a text that must be refused, `address` and `port` are not looked at.
struct AddressCase {
    const char* text;
    bool ok;
    const char* address;
    int port;
};
class HttpAddress : public ::testing::TestWithParam<AddressCase> {};
TEST_P(HttpAddress, Parses) {
    const AddressCase& c = GetParam();
    QString address, error;
    int port = -1;
    ASSERT_EQ(parseHttpAddress(QString::fromLatin1(c.text), &address, &port, &error), c.ok)
        << c.text << " " << error.toStdString();
    if (c.ok) {
        EXPECT_EQ(address.toStdString(), c.address);
        EXPECT_EQ(port, c.port);
    } else {
        // The message has to name the command-line option, so the user knows which argument to
        // correct.
        EXPECT_NE(error.indexOf(QLatin1String("--http")), -1);
    }
}
// A port alone means loopback. An IPv6 address needs its brackets, as "::1:80" does not show where
// the address ends. Host names are refused, and so is 65536, one above the highest port.
INSTANTIATE_TEST_SUITE_P(Cases, HttpAddress,
                         ::testing::Values(AddressCase{"8080", true, "127.0.0.1", 8080},
                                           AddressCase{"127.0.0.1:80", true, "127.0.0.1", 80},
                                           AddressCase{"[::1]:8080", true, "::1", 8080},
                                           AddressCase{"0.0.0.0:1", true, "0.0.0.0", 1},
                                           AddressCase{"::1:80", false, "", 0},
                                           AddressCase{"plc.example:80", false, "", 0},
                                           AddressCase{":80", false, "", 0},
                                           AddressCase{"127.0.0.1:65536", false, "", 0},
                                           AddressCase{"127.0.0.1:", false, "", 0},
                                           AddressCase{"web", false, "", 0}),
                         [](const ::testing::TestParamInfo<AddressCase>& i) {
                             // Test names may hold only letters, digits and underscores, so other
                             // characters are replaced. The index keeps two texts apart that
                             // become alike that way. The cast is needed because isalnum() is
                             // undefined for negative values.
                             std::string n = i.param.text;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n + "_" + std::to_string(i.index);
                         });

// Tokens are equal only in full: "abc" matches neither "abd" nor the longer "abcd".
TEST(HttpSafety, TokensAndTheRulesOfTheOptions) {
    EXPECT_TRUE(sameToken("abc", "abc"));
    EXPECT_FALSE(sameToken("abc", "abd"));
    EXPECT_FALSE(sameToken("abc", "abcd"));
    EXPECT_FALSE(sameToken("", ""));

    HttpOptions o;
    QString error;
    EXPECT_TRUE(checkHttpOptions(o, &error));  // loopback, read only: no token needed
    // Writes need a token even on loopback, and the error names the option that supplies it.
    o.writes = true;
    EXPECT_FALSE(checkHttpOptions(o, &error));
    EXPECT_NE(error.indexOf(QLatin1String("--http-token-file")), -1);
    // Writes are off again, so the refusal that follows comes from the address alone; with a token
    // the same address is accepted.
    o.writes = false;
    o.address = QStringLiteral("0.0.0.0");
    EXPECT_FALSE(checkHttpOptions(o, &error));
    o.token = kToken;
    EXPECT_TRUE(checkHttpOptions(o, &error));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("token"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Only the first line counts, without the blanks around it, so an editor's trailing newline
    // does no harm.
    f.write("  s3cret \nsecond line\n");
    f.close();
    QByteArray token;
    ASSERT_TRUE(readTokenFile(path, &token, &error));
    EXPECT_EQ(token, QByteArray("s3cret"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // A file whose first line is blank is refused like a missing one, instead of giving a token
    // with nothing in it.
    f.write("\n");
    f.close();
    EXPECT_FALSE(readTokenFile(path, &token, &error));
    EXPECT_FALSE(readTokenFile(dir.filePath(QStringLiteral("missing")), &token, &error));
}

}  // namespace
