// SPDX-License-Identifier: MIT
// GET /metrics end to end: tessal-host polls the simulator (a station that answers, one that is
// not there) and bridges to a mosquitto of the test's own; every scrape is read by Prometheus's
// own text parser (python3-prometheus-client, tests/host/http/metrics_families.py). The counters
// move with the traffic, the writes from the broker are counted by outcome, and the broker's
// state follows the broker.
#include "gateway_e2e.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#if defined(NT_HOST_HTTP) && defined(NT_METRICS_FAMILIES)
#    include <httplib.h>
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace gateway_e2e;

#if defined(NT_HOST_HTTP) && defined(NT_METRICS_FAMILIES) && defined(NT_HOST_MQTT)

namespace {

// One scrape as the parser read it: the value of every sample, by its name and labels.
class Scrape {
public:
    // A sample is found by a key such as "tessal_station_up{station=1}", or
    // "tessal_line_connected{}" without labels; several labels must be given in sorted order,
    // joined by commas and without the line's own. A sample that is missing reads as NaN, which
    // equals nothing and is neither above nor below a number: the checks on it fail, and a wait
    // for it goes on.
    double value(const QString& sample, const QString& labels = QString()) const {
        return values_.value(sample + QLatin1Char('{') + labels + QLatin1Char('}'), std::nan(""));
    }
    // Takes the family's name, which for a counter lacks the "_total" of its sample:
    // "tessal_writes" here, "tessal_writes_total" in value(). An unknown family gives an empty
    // string.
    QString typeOf(const QString& family) const { return types_.value(family); }
    // False after a failed request or when the parser printed no family, since types_ gets an
    // entry for each family read.
    bool parsed() const { return !types_.isEmpty(); }

    // Fetches the page, pipes it through the Python parser and flattens the parser's JSON into the
    // two maps. Errors are recorded without ending the test, because googletest's ASSERT macros
    // cannot be used in a function that returns a value; the caller may get an empty Scrape. One
    // bad scrape therefore fails the test even if a later one in scrapeUntil is good.
    static Scrape of(int port) {
        Scrape s;
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        const auto r = c.Get("/metrics");
        // Without any HTTP response the result is null, and the failure is reported with -1 in
        // place of a status.
        if (!r || r->status != 200) {
            ADD_FAILURE() << "GET /metrics: " << (r ? r->status : -1);
            return s;
        }
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        QProcess p;
        p.start(QStringLiteral(NT_PYTHON3), {QStringLiteral(NT_METRICS_FAMILIES)});
        p.write(QByteArray::fromStdString(r->body));
        // Closing the channel gives the parser the end of its input; one that reads up to there
        // would otherwise wait until the time-out below.
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString() << r->body;
        for (const QJsonValue& f : QJsonDocument::fromJson(p.readAllStandardOutput()).array()) {
            s.types_[f["name"].toString()] = f["type"].toString();
            for (const QJsonValue& sample : f["samples"].toArray()) {
                QStringList labels;
                const QJsonObject l = sample["labels"].toObject();
                // An empty string in the list marks that line="line1" was there. The labels
                // line=line1, station=5 become "" and "station=5"; the mark is checked, then
                // removed, and the key ends in "{station=5}". Another value of "line" stays as a
                // normal label, leaves no mark and fails the check.
                for (auto it = l.begin(); it != l.end(); ++it)
                    if (it.key() != QLatin1String("line") || it.value() != QLatin1String("line1"))
                        labels << it.key() + QLatin1Char('=') + it.value().toString();
                    else
                        labels.prepend(QString());  // every series is the line's
                EXPECT_TRUE(labels.contains(QString())) << sample["name"].toString().toStdString();
                labels.removeAll(QString());
                // Sorted, so that the key does not depend on the order of the labels.
                labels.sort();
                s.values_[sample["name"].toString() + QLatin1Char('{') +
                          labels.join(QLatin1Char(',')) + QLatin1Char('}')] =
                    sample["value"].toDouble();
            }
        }
        return s;
    }

private:
    QMap<QString, double> values_;
    QMap<QString, QString> types_;
};

// Scrapes until `done` holds (at most `ms`); the last scrape.
Scrape scrapeUntil(int port, const std::function<bool(const Scrape&)>& done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    Scrape s = Scrape::of(port);
    // Running out of time is not reported here: the caller has to check the scrape it gets back.
    // The time is looked at between scrapes only, so a slow one can carry the wait past `ms`.
    while (!done(s) && t.elapsed() < ms) {
        QThread::msleep(100);
        s = Scrape::of(port);
    }
    return s;
}

}  // namespace

// Three scrapes are compared: one once the line and the broker are up, one after two writes and
// further passes, and one after the broker has stopped. Counters are judged by their growth from
// the first to the second, as their absolute values depend on timing.
TEST(Metrics, CountersMoveWithTheTrafficAndTheBrokerStateFollowsTheBroker) {
    Workspace ws;
    Broker broker(ws.path("."));
    ASSERT_TRUE(broker.ready());
    Sim sim({"--quiet", "--stations", "1"});
    ASSERT_TRUE(sim.ready());
    // Station 1 answers, station 5 is not on the line.
    const QString project = ws.project(
        "line1.json",
        QJsonArray{
            QJsonObject{
                {"label", "A"}, {"area", 3}, {"address", "20"}, {"count", 1}, {"station", 1}},
            QJsonObject{{"label", "SP"},
                        {"area", 3},
                        {"address", "60"},
                        {"count", 1},
                        {"station", 1},
                        {"writable", true}},
            QJsonObject{
                {"label", "Gone"}, {"area", 3}, {"address", "20"}, {"count", 1}, {"station", 5}}},
        QJsonObject{{"multiStation", 1}, {"retryLimit", 1}});
    // Subscribed before the host starts, so no outcome can be missed; "+" stands for one level,
    // which takes in the results of both SP and A.
    Subscriber results(broker.port(), "site/line1/+/result");
    ASSERT_TRUE(results.ready());
    // The short time-out keeps the passes quick although station 5 never answers; its polls are
    // what makes the time-outs, retries and give-ups rise. Port 0 lets the system choose a free
    // port, which is then read from the host's own message.
    HostProcess host(
        ws.hostArgs(project, sim.device()) +
        QStringList{"--silence-ms", "0", "--timeout-ms", "50", "--interval", "100", "--http",
                    "127.0.0.1:0", "--mqtt",
                    QStringLiteral("mqtt://127.0.0.1:%1/site/line1").arg(broker.port())});
    ASSERT_TRUE(host.waitForError("commissioning page on http://127.0.0.1:", 15000))
        << host.errors().toStdString();
    const int port = QRegularExpression("commissioning page on http://127\\.0\\.0\\.1:(\\d+)/")
                         .match(host.errors())
                         .captured(1)
                         .toInt();

    // Three passes let both stations be polled before their state is checked. The broker's gauge
    // is checked again below because the wait also returns when its time is up.
    const Scrape first = scrapeUntil(port, [](const Scrape& s) {
        return s.value("tessal_pass_duration_seconds_count") >= 3 &&
               s.value("tessal_broker_connected") == 1;
    });
    ASSERT_TRUE(first.parsed());
    EXPECT_EQ(first.value("tessal_broker_connected"), 1) << host.errors().toStdString();
    EXPECT_GE(first.value("tessal_broker_connections_total"), 1);
    EXPECT_EQ(first.value("tessal_broker_messages_merged_total"), 0);
    EXPECT_EQ(first.value("tessal_line_connected"), 1);
    EXPECT_EQ(first.value("tessal_station_up", "station=1"), 1);
    EXPECT_EQ(first.value("tessal_station_up", "station=5"), 0);
    for (const char* family :
         {"tessal_line_requests", "tessal_line_timeouts", "tessal_station_requests",
          "tessal_station_given_up", "tessal_writes", "tessal_broker_connections"})
        EXPECT_EQ(first.typeOf(family), "counter") << family;
    EXPECT_EQ(first.typeOf("tessal_pass_duration_seconds"), "summary");
    EXPECT_EQ(first.typeOf("tessal_line_connected"), "gauge");

    // A write that the PLC confirms and one that the admission refuses.
    ASSERT_TRUE(publish(broker.port(), "site/line1/SP/set", "42"));
    // A is not marked writable in the project, hence the refusal.
    ASSERT_TRUE(publish(broker.port(), "site/line1/A/set", "1"));
    EXPECT_FALSE(results.waitFor("site/line1/SP/result", "confirmed").isEmpty());
    EXPECT_FALSE(results.waitFor("site/line1/A/result", "refused").isEmpty());
    // Both outcomes have arrived by now. The three further passes give station 5 time to fail
    // again, without which its counters might not have moved.
    const Scrape later = scrapeUntil(port, [&](const Scrape& s) {
        return s.value("tessal_pass_duration_seconds_count") >=
                   first.value("tessal_pass_duration_seconds_count") + 3 &&
               s.value("tessal_writes_total", "outcome=confirmed") == 1;
    });
    // Each of these must be strictly higher in the later scrape; a sample missing from either one
    // fails too, as NaN.
    const struct {
        const char* sample;
        const char* labels;
    } moving[] = {{"tessal_line_requests_total", ""},
                  {"tessal_line_replies_good_total", ""},
                  {"tessal_line_timeouts_total", ""},
                  {"tessal_line_retries_total", ""},
                  {"tessal_line_given_up_total", ""},
                  {"tessal_pass_duration_seconds_sum", ""},
                  {"tessal_pass_duration_seconds_count", ""},
                  {"tessal_station_requests_total", "station=1"},
                  {"tessal_station_replies_good_total", "station=1"},
                  {"tessal_station_requests_total", "station=5"},
                  {"tessal_station_timeouts_total", "station=5"},
                  {"tessal_station_given_up_total", "station=5"}};
    for (const auto& m : moving)
        EXPECT_GT(later.value(m.sample, m.labels), first.value(m.sample, m.labels))
            << m.sample << "{" << m.labels << "}";
    // What stays: station 1 answers everything, station 5 nothing.
    EXPECT_EQ(later.value("tessal_station_timeouts_total", "station=1"), 0);
    EXPECT_EQ(later.value("tessal_station_replies_good_total", "station=5"), 0);
    EXPECT_EQ(later.value("tessal_writes_total", "outcome=confirmed"), 1);
    EXPECT_EQ(later.value("tessal_writes_total", "outcome=refused"), 1);
    // No write has failed, yet the sample must be there with 0: a missing one would read as NaN
    // and not be equal.
    EXPECT_EQ(later.value("tessal_writes_total", "outcome=failed"), 0);

    // The broker goes away: the gauge says so while the line goes on.
    broker.stop();
    const Scrape alone =
        scrapeUntil(port, [](const Scrape& s) { return s.value("tessal_broker_connected") == 0; });
    EXPECT_EQ(alone.value("tessal_broker_connected"), 0);
    EXPECT_EQ(alone.value("tessal_line_connected"), 1);
    // The host must also end with exit code 0 while its broker is gone.
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

// A line that delivers every reply a second time 3 ms later (the PLC answers after 10 ms): the
// repeats the host saw and the guard it keeps after each reply, on /metrics, in the page's
// statistics and in PREFIX/status/stats alike.
TEST(Metrics, ALineThatRepeatsRepliesShowsItsRepeatsAndItsGuard) {
    Workspace ws;
    Broker broker(ws.path("."));
    ASSERT_TRUE(broker.ready());
    // Each reply comes 10 ms after its request and once more 3 ms after that, so a guard that is
    // to catch the second copy has to be longer than 3 ms.
    Sim sim({"--quiet", "--delay-ms", "10", "--repeat-ms", "3"});
    ASSERT_TRUE(sim.ready());
    const QString project = ws.project(
        "line1.json",
        QJsonArray{QJsonObject{{"label", "A"}, {"area", 3}, {"address", "20"}, {"count", 2}},
                   QJsonObject{{"label", "B"}, {"area", 3}, {"address", "400"}, {"count", 2}}});
    Subscriber stats(broker.port(), "site/line1/status/stats");
    ASSERT_TRUE(stats.ready());
    HostProcess host(
        ws.hostArgs(project, sim.device()) +
        QStringList{"--http", "127.0.0.1:0", "--mqtt",
                    QStringLiteral("mqtt://127.0.0.1:%1/site/line1").arg(broker.port())});
    ASSERT_TRUE(host.waitForError("commissioning page on http://127.0.0.1:", 15000))
        << host.errors().toStdString();
    const int port = QRegularExpression("commissioning page on http://127\\.0\\.0\\.1:(\\d+)/")
                         .match(host.errors())
                         .captured(1)
                         .toInt();

    // The metric is in seconds, so 0.003 is the 3 ms of the repeat. Ten repeats and a guard above
    // that show that the host has both counted them and adapted to them.
    const Scrape s = scrapeUntil(port, [](const Scrape& s) {
        return s.value("tessal_line_repeats_total") >= 10 &&
               s.value("tessal_line_reply_guard_seconds") > 0.003;
    });
    EXPECT_EQ(s.typeOf("tessal_line_repeats"), "counter");
    EXPECT_EQ(s.typeOf("tessal_line_reply_guard_seconds"), "gauge");
    EXPECT_GE(s.value("tessal_line_repeats_total"), 10) << host.errors().toStdString();
    // In milliseconds, the unit of guardMs on the page and in the published statistics: 0.0045 s
    // would be 4.5.
    const double guardMs = s.value("tessal_line_reply_guard_seconds") * 1000.0;
    EXPECT_GT(guardMs, 3.0);
    EXPECT_LT(guardMs, 1000.0);  // below the cap, the time-out

    // The page's statistics: the same guard (it moves only when the line shows more).
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    const auto page = c.Get("/api/stats");
    ASSERT_TRUE(page && page->status == 200);
    const QJsonObject line =
        QJsonDocument::fromJson(QByteArray::fromStdString(page->body))["line"].toObject();
    // The page is asked after the scrape while the line keeps repeating, so its count may be
    // higher but not lower.
    EXPECT_GE(line["repeats"].toDouble(), s.value("tessal_line_repeats_total"));
    // The 0.001 ms allows for rounding on the way through seconds and text.
    EXPECT_GE(line["guardMs"].toDouble(), guardMs - 0.001);

    // PREFIX/status/stats, every 5 s: one that carries them comes.
    QElapsedTimer t;
    t.start();
    QJsonObject published;
    // An empty object reads as 0 repeats and keeps the loop going, as does a message sent before
    // the first repeat. At one message every 5 s, the 20 s leave room for several.
    while (t.elapsed() < 20000 && published["repeats"].toDouble() < 1) {
        const QStringList lines = stats.linesFor("site/line1/status/stats ");
        if (!lines.isEmpty()) published = payloadObject(lines.last());
        QThread::msleep(100);
    }
    EXPECT_GE(published["repeats"].toDouble(), 1) << jsonText(published);
    EXPECT_GT(published["guardMs"].toDouble(), 3.0) << jsonText(published);
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
}

#endif
