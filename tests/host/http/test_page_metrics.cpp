// SPDX-License-Identifier: MIT
// GET /metrics's text, read back by Prometheus's own parser (python3-prometheus-client, through
// metrics_families.py): every family with its type, every series with the line's name as its
// label (a name with quotes, backslashes, a line break and non-ASCII letters, escaped so that
// it reads back as it was), a station's and a write's labels, and each value the record's.
// What is not known is left out.
#include "http/page_metrics.h"
#include "http/prometheus_text.h"
#include "qt_app.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cmath>
#include <limits>

using namespace host;
using namespace host::http;

namespace {

// The families of `text` as the parser read them, by name; empty (and a failure) when it
// refused the text.
QJsonObject parsed(const std::string& text) {
    ensureQtApp();
    QProcess p;
    p.start(QStringLiteral(NT_PYTHON3), {QStringLiteral(NT_METRICS_FAMILIES)});
    EXPECT_TRUE(p.waitForStarted(10000));
    p.write(QByteArray::fromStdString(text));
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString() << "\n" << text;
    QJsonObject byName;
    for (const QJsonValue& f : QJsonDocument::fromJson(p.readAllStandardOutput()).array())
        byName[f[QStringLiteral("name")].toString()] = f.toObject();
    return byName;
}

// The value of the sample `name` whose labels include `labels`; NaN when there is none.
double valueOf(const QJsonObject& family, const QString& name, const QJsonObject& labels) {
    for (const QJsonValue& s : family[QStringLiteral("samples")].toArray()) {
        const QJsonObject have = s[QStringLiteral("labels")].toObject();
        bool match = s[QStringLiteral("name")].toString() == name;
        for (auto it = labels.begin(); match && it != labels.end(); ++it)
            match = have.value(it.key()) == it.value();
        if (match) return s[QStringLiteral("value")].toDouble();
    }
    return std::nan("");
}

const QString kLine = QStringLiteral("Halle \"Süd\"\\Linie\n1");

PassSnapshot snapshot() {
    PassView v;
    PollStats& s = v.stats;
    s.framesSent = 1001;
    s.repliesGood = 1002;
    s.retries = 1003;
    s.timeouts = 1004;
    s.failures = 1005;
    s.strays = 1006;
    s.lateReplies = 1007;
    s.echoes = 1008;
    s.openFailures = 1009;
    s.overruns = 1010;
    s.slowDeferred = 1011;
    s.repeats = 1012;
    s.guardUs = 5125;
    s.downSeconds = 12.5;
    s.passes = 40;
    s.passSeconds = 3.25;
    s.lastPassSeconds = 0.125;
    s.stations = {StationCounts{1, 11, 12, 13, 14, 15}, StationCounts{7, 71, 72, 73, 74, 75}};
    for (int i = 0; i < kWriteOutcomes; ++i) s.writes.byOutcome[i] = 90 + quint64(i);
    v.stations = {{1, StationState::Up}, {7, StationState::Down}, {9, StationState::Unknown}};
    v.line.lineUp = false;
    return PassSnapshot(v);
}

TEST(PageMetrics, EverySeriesReadsBackAsItWasCounted) {
    const PassSnapshot snap = snapshot();
    GatewayStats gateway;
    gateway.broker.enabled = true;
    gateway.broker.connected = true;
    gateway.broker.connections = 3;
    gateway.broker.merged = 21;
    gateway.broker.heldBack = 22;
    gateway.broker.waiting = 23;
    gateway.broker.brokerIndex = 2;
    gateway.store.enabled = true;
    gateway.store.waiting = 31;
    gateway.store.droppedByAge = 1;
    gateway.store.droppedBySize = 2;
    gateway.store.droppedUnwritable = 4;
    gateway.store.droppedUnknown = 8;
    const QJsonObject f = parsed(metricsText(kLine, &snap, &gateway));
    const QJsonObject line{{"line", kLine}};

    // name (as the parser names the family), type, sample, value
    struct Series {
        const char* family;
        const char* type;
        const char* sample;
        double value;
    };
    const Series lineSeries[] = {
        {"tessal_line_requests", "counter", "tessal_line_requests_total", 1001},
        {"tessal_line_replies_good", "counter", "tessal_line_replies_good_total", 1002},
        {"tessal_line_retries", "counter", "tessal_line_retries_total", 1003},
        {"tessal_line_timeouts", "counter", "tessal_line_timeouts_total", 1004},
        {"tessal_line_given_up", "counter", "tessal_line_given_up_total", 1005},
        {"tessal_line_strays", "counter", "tessal_line_strays_total", 1006},
        {"tessal_line_late_replies", "counter", "tessal_line_late_replies_total", 1007},
        {"tessal_line_echoes", "counter", "tessal_line_echoes_total", 1008},
        {"tessal_line_open_failures", "counter", "tessal_line_open_failures_total", 1009},
        {"tessal_line_repeats", "counter", "tessal_line_repeats_total", 1012},
        {"tessal_line_reply_guard_seconds", "gauge", "tessal_line_reply_guard_seconds", 0.005125},
        {"tessal_pass_overruns", "counter", "tessal_pass_overruns_total", 1010},
        {"tessal_slow_reads_deferred", "counter", "tessal_slow_reads_deferred_total", 1011},
        {"tessal_line_down_seconds", "counter", "tessal_line_down_seconds_total", 12.5},
        {"tessal_line_connected", "gauge", "tessal_line_connected", 0},
        {"tessal_pass_duration_seconds", "summary", "tessal_pass_duration_seconds_sum", 3.25},
        {"tessal_pass_duration_seconds", "summary", "tessal_pass_duration_seconds_count", 40},
        {"tessal_pass_last_duration_seconds", "gauge", "tessal_pass_last_duration_seconds", 0.125},
        {"tessal_broker_connected", "gauge", "tessal_broker_connected", 1},
        {"tessal_broker_connections", "counter", "tessal_broker_connections_total", 3},
        {"tessal_broker_messages_merged", "counter", "tessal_broker_messages_merged_total", 21},
        {"tessal_broker_messages_held_back", "counter", "tessal_broker_messages_held_back_total",
         22},
        {"tessal_broker_messages_waiting", "gauge", "tessal_broker_messages_waiting", 23},
        {"tessal_broker_index", "gauge", "tessal_broker_index", 2},
        {"tessal_store_changes_waiting", "gauge", "tessal_store_changes_waiting", 31},
        {"tessal_store_changes_dropped", "counter", "tessal_store_changes_dropped_total", 15},
    };
    for (const Series& s : lineSeries) {
        const QJsonObject family = f[QLatin1String(s.family)].toObject();
        EXPECT_EQ(family["type"].toString().toStdString(), s.type) << s.family;
        EXPECT_FALSE(family["help"].toString().isEmpty()) << s.family;
        EXPECT_EQ(valueOf(family, QLatin1String(s.sample), line), s.value) << s.sample;
    }

    // A station's: the record's count of each (requests, good, retries, failures, timeouts:
    // station * 10 + 1 .. 5), station by station.
    const std::pair<const char*, int> stationFamilies[] = {{"tessal_station_requests", 1},
                                                           {"tessal_station_replies_good", 2},
                                                           {"tessal_station_retries", 3},
                                                           {"tessal_station_given_up", 4},
                                                           {"tessal_station_timeouts", 5}};
    for (const auto& [name, field] : stationFamilies) {
        const QJsonObject family = f[QLatin1String(name)].toObject();
        EXPECT_EQ(family["type"].toString(), "counter") << name;
        const QString sample = QLatin1String(name) + QStringLiteral("_total");
        for (int station : {1, 7}) {
            const QJsonObject labels{{"line", kLine}, {"station", QString::number(station)}};
            EXPECT_EQ(valueOf(family, sample, labels), station * 10 + field)
                << name << " " << station;
        }
        EXPECT_EQ(family["samples"].toArray().size(), 2);
    }
    // Up, down; the station not known yet has no series.
    const QJsonObject up = f["tessal_station_up"].toObject();
    EXPECT_EQ(valueOf(up, "tessal_station_up", {{"line", kLine}, {"station", "1"}}), 1);
    EXPECT_EQ(valueOf(up, "tessal_station_up", {{"line", kLine}, {"station", "7"}}), 0);
    EXPECT_EQ(up["samples"].toArray().size(), 2);

    const QJsonObject writes = f["tessal_writes"].toObject();
    EXPECT_EQ(writes["type"].toString(), "counter");
    const char* const outcomes[] = {"confirmed", "superseded", "failed", "refused", "sent"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(
            valueOf(writes, "tessal_writes_total", {{"line", kLine}, {"outcome", outcomes[i]}}),
            90 + i)
            << outcomes[i];

    // Every series is the line's, its name read back as it was.
    for (const QJsonValue& family : f)
        for (const QJsonValue& s : family["samples"].toArray())
            EXPECT_EQ(s["labels"]["line"].toString(), kLine) << s["name"].toString().toStdString();
}

// Before the poller's first report only the bridges' counts; without a broker or a store none
// of theirs; no pass yet: no time of the last one.
TEST(PageMetrics, WhatIsNotKnownIsLeftOut) {
    EXPECT_EQ(metricsText(kLine, nullptr, nullptr), "");
    GatewayStats gateway;
    EXPECT_EQ(metricsText(kLine, nullptr, &gateway), "");
    gateway.broker.enabled = true;
    const QJsonObject brokerOnly = parsed(metricsText(kLine, nullptr, &gateway));
    EXPECT_TRUE(brokerOnly.contains("tessal_broker_connected"));
    EXPECT_FALSE(brokerOnly.contains("tessal_line_requests"));
    EXPECT_FALSE(brokerOnly.contains("tessal_broker_index"));  // no broker tried yet

    const PassSnapshot first{PassView()};
    const QJsonObject f = parsed(metricsText(QStringLiteral("line1"), &first, nullptr));
    EXPECT_TRUE(f.contains("tessal_line_requests"));
    EXPECT_TRUE(f.contains("tessal_pass_duration_seconds"));
    EXPECT_FALSE(f.contains("tessal_pass_last_duration_seconds"));
    EXPECT_FALSE(f.contains("tessal_station_up"));
    EXPECT_FALSE(f.contains("tessal_broker_connected"));
    EXPECT_FALSE(f.contains("tessal_store_changes_dropped"));
}

// The format's escapes and numbers, as its parser (Go's) reads them.
TEST(PrometheusText, EscapesAndNumbers) {
    struct Case {
        std::string in, label, help;
    };
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"a\"b", "a\\\"b", "a\"b"},  // a quote is escaped in label values only
        {"a\\b", "a\\\\b", "a\\\\b"},
        {"a\nb", "a\\nb", "a\\nb"},
        {"Süd", "Süd", "Süd"},  // UTF-8 as it is
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PrometheusText::escapedLabelValue(c.in), c.label) << c.in;
        EXPECT_EQ(PrometheusText::escapedHelp(c.in), c.help) << c.in;
    }
    EXPECT_EQ(PrometheusText::number(0), "0");
    EXPECT_EQ(PrometheusText::number(0.1), "0.1");
    EXPECT_EQ(PrometheusText::number(-2.5e-7), "-2.5e-07");
    EXPECT_EQ(PrometheusText::number(1e300), "1e+300");
    EXPECT_EQ(PrometheusText::number(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(PrometheusText::number(-std::numeric_limits<double>::infinity()), "-Inf");
    EXPECT_EQ(PrometheusText::number(std::nan("")), "NaN");
    // A family only once it has a sample.
    PrometheusText t;
    t.family("a_total", "counter", "A.");
    t.family("b", "gauge", "B.");
    t.sample({{"x", "1"}}, quint64(18446744073709551615u));
    EXPECT_EQ(t.text(), "# HELP b B.\n# TYPE b gauge\nb{x=\"1\"} 18446744073709551615\n");
}

}  // namespace
