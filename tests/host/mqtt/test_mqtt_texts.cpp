// SPDX-License-Identifier: MIT
// The MQTT side's own texts: the --mqtt URL, the value and result payloads, the /set payloads
// in their JSON and plain forms, the /set topics, and the recognition of redelivered messages.
#include "mqtt/mqtt_options.h"
#include "mqtt/mqtt_payload.h"
#include "mqtt/topic_ownership.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <string>

using namespace host;

namespace {

ProjectVariable variable(int area, int count, ValueType type = ValueType::Raw) {
    ProjectVariable v;
    v.label = QStringLiteral("V");
    v.area = area;
    v.count = count;
    v.format.type = type;
    return v;
}

std::string s(const QByteArray& b) { return b.toStdString(); }

}  // namespace

TEST(MqttUrl, HostPortPrefixAndRefusals) {
    struct Case {
        const char* url;
        const char* host;  // nullptr: refused
        int port;
        const char* prefix;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1:1884/plant/line1", "127.0.0.1", 1884, "plant/line1", false},
        {"mqtt://broker/site", "broker", 1883, "site", false},
        {"mqtts://broker/a/b/c/", "broker", 8883, "a/b/c", true},
        {"mqtt://broker", nullptr, 0, "", false},
        {"mqtt://broker/", nullptr, 0, "", false},
        {"http://broker/x", nullptr, 0, "", false},
        {"mqtt://broker/a/+/b", nullptr, 0, "", false},
        {"mqtt://broker/a#", nullptr, 0, "", false},
        {"mqtt://broker/a//b", nullptr, 0, "", false},
        {"mqtt://user:pw@broker/a", nullptr, 0, "", false},
        {"mqtt://broker:0/a", nullptr, 0, "", false},
    };
    for (const Case& c : cases) {
        MqttOptions o;
        QString error;
        const bool ok = parseMqttUrl(QLatin1String(c.url), &o, &error);
        EXPECT_EQ(ok, c.host != nullptr) << c.url << " " << error.toStdString();
        if (!ok || !c.host) {
            // The URL as given, but never a password in it.
            const QString shown = QString::fromLatin1(c.url).replace(QLatin1String("user:pw@"),
                                                                     QLatin1String("***@"));
            EXPECT_TRUE(error.startsWith(QStringLiteral("--mqtt %1: ").arg(shown)))
                << error.toStdString();
            EXPECT_FALSE(error.contains(QLatin1String("pw"))) << error.toStdString();
            continue;
        }
        EXPECT_EQ(o.host.toStdString(), c.host) << c.url;
        EXPECT_EQ(o.port, c.port) << c.url;
        EXPECT_EQ(o.prefix.toStdString(), c.prefix) << c.url;
        EXPECT_EQ(o.tls, c.tls) << c.url;
    }
}

// Several brokers: the first URL as a single one, the later ones with its scheme and its prefix
// or none; a comma that starts no URL stays in the prefix.
TEST(MqttUrl, AListOfBrokers) {
    struct Case {
        const char* urls;
        bool needPrefix;
        const char* brokers;  // "host:port host:port", or the start of the error
    };
    const Case cases[] = {
        {"mqtt://a:1884/site/l1,mqtt://b/site/l1, mqtt://c:1999", true, "a:1884 b:1883 c:1999"},
        {"mqtt://a/site,x,mqtt://b", true, "a:1883 b:1883"},
        {"mqtts://a,mqtts://b:9000", false, "a:8883 b:9000"},
        {"mqtt://a/site,mqtts://b", true, "--mqtt mqtts://b (broker 2 of the list): every broker"},
        {"mqtt://a/site,mqtt://b/other", true,
         "--mqtt mqtt://b/other (broker 2 of the list): the "
         "prefix must be"},
        {"mqtt://a,mqtt://b/site", false,
         "--mqtt mqtt://b/site (broker 2 of the list): --sparkplug"},
        {"mqtt://a/site,mqtt://a:1883", true,
         "--mqtt mqtt://a:1883 (broker 2 of the list): this "
         "broker is in the list"},
        {"mqtt://a/site,mqtt://u:pw@b", true, "--mqtt mqtt://***@b (broker 2 of the list): give"},
    };
    for (const Case& c : cases) {
        MqttOptions o;
        QString error;
        std::string got;
        if (parseMqttUrls(QLatin1String(c.urls), &o, &error, c.needPrefix)) {
            for (const BrokerAddress& b : o.brokers())
                got +=
                    (got.empty() ? "" : " ") + b.host.toStdString() + ":" + std::to_string(b.port);
        } else {
            got = error.left(int(strlen(c.brokers))).toStdString();
        }
        EXPECT_EQ(got, c.brokers) << c.urls << ": " << error.toStdString();
    }
    MqttOptions o;
    QString error;
    ASSERT_TRUE(parseMqttUrls(QStringLiteral("mqtt://a/site,x,mqtt://b"), &o, &error));
    EXPECT_EQ(o.prefix.toStdString(), "site,x");
}

TEST(MqttPayload, ValuesCarryQualityTimeAndUnitAndStayExact) {
    const QByteArray ts("2026-01-05T10:00:00.123Z");
    TypedValue f;
    f.elements.append(EngValue::ofReal(0.1f, true));
    EXPECT_EQ(s(valuePayload(f, Quality::Good, ts, QStringLiteral("m\"3"))),
              R"({"value":0.1,"quality":"good","ts":"2026-01-05T10:00:00.123Z","unit":"m\"3"})");
    TypedValue big;
    big.array = true;
    big.elements = {EngValue::ofUInt(18446744073709551615ULL),
                    EngValue::ofInt(-9223372036854775807LL - 1)};
    EXPECT_EQ(
        s(valuePayload(big, Quality::Stale, ts, QString())),
        R"({"value":[18446744073709551615,-9223372036854775808],"quality":"stale","ts":"2026-01-05T10:00:00.123Z"})");
    EXPECT_EQ(s(valuePayload(f, Quality::Unknown, ts, QString())),
              R"({"value":null,"quality":"unknown","ts":"2026-01-05T10:00:00.123Z"})");
    // A value read from a reply that may have been a copy: the value read, and why it is not good.
    EXPECT_EQ(
        s(valuePayload(f, Quality::Uncertain, ts, QString(), QStringLiteral("may be a copy"))),
        R"({"value":0.1,"quality":"uncertain","reason":"may be a copy","ts":"2026-01-05T10:00:00.123Z"})");

    EXPECT_EQ(s(resultPayload(WriteOutcome::Confirmed, QString(), QStringLiteral("12.5"), ts)),
              R"({"outcome":"confirmed","value":"12.5","ts":"2026-01-05T10:00:00.123Z"})");
    EXPECT_EQ(
        s(resultPayload(WriteOutcome::Refused, QStringLiteral("\"X\" is not writable"),
                        QStringLiteral("1"), ts)),
        R"({"outcome":"refused","reason":"\"X\" is not writable","value":"1","ts":"2026-01-05T10:00:00.123Z"})");
    host::WriteResult superseded;
    superseded.outcome = WriteOutcome::Superseded;
    superseded.reason = QStringLiteral("replaced");
    superseded.replacedBy = QStringLiteral("false");
    EXPECT_EQ(
        s(resultPayload(superseded, QStringLiteral("true"), ts)),
        R"({"outcome":"superseded","reason":"replaced","supersededBy":"false","value":"true","ts":"2026-01-05T10:00:00.123Z"})");

    const QByteArray now = utcTimestamp();
    EXPECT_EQ(now.size(), 24) << s(now);
    EXPECT_TRUE(now.endsWith('Z')) << s(now);
}

TEST(MqttPayload, SetMessagesInJsonAndPlainForm) {
    struct Case {
        ProjectVariable var;
        const char* payload;
        const char* image;  // hex of the encoded write; nullptr: refused
        const char* reason;
    };
    const Case cases[] = {
        {variable(3, 2, ValueType::Float32), "1234.5", "9a44 0050", ""},
        {variable(3, 2, ValueType::Float32), " 1234.5\n", "9a44 0050", ""},
        {variable(3, 2, ValueType::Float32), "\"1234.5\"", "9a44 0050", ""},
        {variable(3, 4, ValueType::UInt64), "18446744073709551615", "ffff ffff ffff ffff", ""},
        // The sign of a float's zero is kept: float32 -0 is 0x80000000.
        {variable(3, 2, ValueType::Float32), "-0", "0080 0000", ""},
        {variable(3, 4, ValueType::Float32), "[-0,0]", "0080 0000 0000 0000", ""},
        {variable(3, 2, ValueType::Int16), "[1,-2]", "0100 feff", ""},
        {variable(3, 2, ValueType::Int16), "1,-2", "0100 feff", ""},
        {variable(1, 2), "[true,false]", "01 00", ""},
        {variable(1, 1), "true", "01", ""},
        {variable(1, 1, ValueType::Bool), "0", "00", ""},
        {variable(3, 2, ValueType::String), "\"OK\"", "4b4f 0000", ""},
        {variable(3, 2, ValueType::String), "OK", "4b4f 0000", ""},
        {variable(3, 1), "", nullptr, "empty message"},
        {variable(3, 1), "null", nullptr, "null is no value"},
        {variable(3, 1), "[1", nullptr, "not valid JSON"},
        {variable(3, 1), "[]", nullptr, "an empty array"},
        {variable(3, 2), "[1,\"a\"]", nullptr, "numbers and true/false only"},
        {variable(3, 1), "{\"v\":1}", nullptr, "is not a number"},
        {variable(3, 1, ValueType::Int16), "40000", nullptr, "does not fit int16"},
        // One message, one value: two JSON values side by side are no write of either.
        {variable(3, 2, ValueType::String), "\"OK\",\"NO\"", nullptr, "more than one JSON value"},
        {variable(3, 2, ValueType::Int16), "[1,2],[3,4]", nullptr, "more than one JSON value"},
        {variable(3, 2, ValueType::Int16), "[1,2] [3,4]", nullptr, "not valid JSON"},
        // Refused before the JSON parser, which would lose the first array (ASan sees it).
        {variable(3, 2, ValueType::Int16), "[{\"a\":[1,2],\"a\":[3]}]", nullptr,
         "key \"a\" repeated"},
    };
    for (const Case& c : cases) {
        QVector<EngValue> values;
        QString error;
        QByteArray image;
        const bool ok = parseSetPayload(c.var, QByteArray(c.payload), &values, &error) &&
                        encodeValues(c.var.format, c.var.area, c.var.count, values, &image, &error);
        if (c.image) {
            ASSERT_TRUE(ok) << c.payload << ": " << error.toStdString();
            const int group = c.var.area == 3 ? 2 : 1;
            QByteArray hex;
            for (int i = 0; i < image.size(); i += group)
                hex += (hex.isEmpty() ? "" : " ") + image.mid(i, group).toHex();
            EXPECT_EQ(s(hex), c.image) << c.payload;
        } else {
            EXPECT_FALSE(ok) << c.payload;
            EXPECT_NE(error.indexOf(QLatin1String(c.reason)), -1)
                << c.payload << ": " << error.toStdString();
        }
    }
}

TEST(MqttPayload, SetTopicsAndLabels) {
    const QString prefix = QStringLiteral("plant/line1");
    EXPECT_EQ(labelOfSetTopic(prefix, QStringLiteral("plant/line1/Pump.Run/set")),
              QStringLiteral("Pump.Run"));
    EXPECT_EQ(labelOfSetTopic(prefix, QStringLiteral("plant/line1/Tank/A/set")),
              QStringLiteral("Tank/A"));
    for (const char* t : {"plant/line1/Pump.Run", "plant/line1/set", "plant/line1//set",
                          "plant/line12/X/set", "plant/line1/X/result", "other/X/set"})
        EXPECT_TRUE(labelOfSetTopic(prefix, QLatin1String(t)).isEmpty()) << t;
    EXPECT_TRUE(topicLevelProblem(QStringLiteral("Tank.Level")).isEmpty());
    EXPECT_FALSE(topicLevelProblem(QStringLiteral("Tank+")).isEmpty());
    EXPECT_FALSE(topicLevelProblem(QStringLiteral("#")).isEmpty());
}

// A broker sends a message again only on a later connection of the same session; a broker that
// lost the session numbers its messages from 1 again, and those are new writes.
TEST(MqttPayload, RedeliveriesAreKnownWithinTheSessionOnlyAndOnALaterConnection) {
    DuplicateFilter f(8);
    const QString t = QStringLiteral("p/X/set");
    f.connected(false);
    EXPECT_FALSE(f.seen(1, t, "5"));
    EXPECT_FALSE(f.seen(2, t, "5"));  // the same write sent twice: two writes
    f.connected(true);                // the session goes on: 1 and 2 may come again
    EXPECT_TRUE(f.seen(1, t, "5"));
    EXPECT_FALSE(f.seen(2, t, "6"));  // same id, another message
    EXPECT_FALSE(f.seen(3, QStringLiteral("p/Y/set"), "5"));
    EXPECT_FALSE(f.seen(1, t, "5"));  // once on this connection: a new write if it comes again
    f.connected(true);
    EXPECT_TRUE(f.seen(2, t, "5"));  // still in flight from the first connection
    f.connected(false);              // the broker lost the session (restarted without persistence)
    EXPECT_FALSE(f.seen(1, t, "5"));
    EXPECT_FALSE(f.seen(2, t, "5"));
    // Each connection keeps its last `depth` messages.
    DuplicateFilter small(3);
    for (int mid = 10; mid < 14; ++mid) small.seen(mid, t, "7");
    small.connected(true);
    EXPECT_FALSE(small.seen(10, t, "7"));
    EXPECT_TRUE(small.seen(13, t, "7"));
    // Still known after depth - 1 others.
    DuplicateFilter g(3);
    EXPECT_FALSE(g.seen(10, t, "1"));
    EXPECT_FALSE(g.seen(11, t, "2"));
    EXPECT_FALSE(g.seen(12, t, "3"));
    g.connected(true);
    EXPECT_TRUE(g.seen(10, t, "1"));
}

// A broker sends its redeliveries first on a new connection; once the host's own sync message is
// back, every message is new, also one with the id, topic and payload of an earlier connection's
// (the broker's packet ids wrap after 65 535), and it counts as earlier on the next connection.
TEST(MqttPayload, OnceCaughtUpEveryMessageIsNew) {
    DuplicateFilter f(8);
    const QString t = QStringLiteral("p/X/set");
    f.connected(false);
    EXPECT_FALSE(f.seen(1, t, "5"));
    EXPECT_FALSE(f.seen(2, t, "5"));
    f.caughtUp();
    f.connected(true);
    EXPECT_TRUE(f.seen(1, t, "5"));  // before the sync message: delivered again
    f.caughtUp();
    EXPECT_FALSE(f.seen(2, t, "5")) << "after it: the ids wrapped, a new write";
    f.connected(true);  // lost before its sync message came back: both may come again
    EXPECT_TRUE(f.seen(1, t, "5"));
    EXPECT_TRUE(f.seen(2, t, "5"));
}

// With a list of brokers what each delivered is kept for it: catching up on one, or one that lost
// the session, forgets only its own; a redelivery is looked for among all (a cluster's nodes share
// the session).
TEST(MqttPayload, WithSeveralBrokersEachForgetsOnlyWhatItDelivered) {
    DuplicateFilter f(8);
    const QString t = QStringLiteral("p/X/set");
    f.connected(false, 0);
    EXPECT_FALSE(f.seen(1, t, "a"));  // delivered by broker 0, its acknowledgement lost
    f.connected(true, 1);
    EXPECT_FALSE(f.seen(7, t, "b"));
    f.caughtUp();  // on broker 1: broker 0's message may still come again from it
    f.connected(true, 0);
    EXPECT_TRUE(f.seen(1, t, "a"));
    EXPECT_TRUE(f.seen(7, t, "b")) << "delivered by broker 1 before it was lost";
    f.connected(false, 1);  // broker 1 lost the session
    EXPECT_FALSE(f.seen(9, t, "c"));
    f.connected(true, 0);
    EXPECT_TRUE(f.seen(9, t, "c")) << "what broker 1 delivered last is looked for on 0 too";
}

TEST(MqttTopics, LabelsThatWouldTakeTheHostsOwnTopicsOrShareOneAreRefusedByName) {
    auto problems = [](const QStringList& labels) {
        Project p;
        for (const QString& l : labels) {
            ProjectVariable v;
            v.label = l;
            p.variables.append(v);
        }
        return topicOwnershipProblems(QStringLiteral("site/line1"), p).join('|').toStdString();
    };
    EXPECT_EQ(problems({"Name", "Tank/Level", "Pump.Run", "set", "result", "a/set/b", "Status",
                        "statuses", QString::fromUtf8("Druck \u00b0C")}),
              "");
    struct Case {
        QStringList labels;
        const char* named;  // in the problem
        const char* why;
    };
    const QString lone1 = QString(QChar(0xD800)), lone2 = QString(QChar(0xDC00));
    const Case cases[] = {
        {{"Name", "Name/set"}, "\"Name/set\"", "/set topic of \"Name\""},
        {{"x/result"}, "\"x/result\"", "/result topic of \"x\""},
        {{"status"}, "\"status\"", "PREFIX/status"},
        {{"status/stats"}, "\"status/stats\"", "PREFIX/status"},
        {{"Bad\x1b[2J"}, "\"Bad\\x1b[2J\"", "control character \\u001b"},
        {{"Line\nBreak"}, "\"Line\\x0aBreak\"", "control character"},
        {{"A" + lone1, "A" + lone2}, "\"A\\ud800\"", "lone surrogate"},
        {{"A+B"}, "\"A+B\"", "wildcard"},
        {{"/lead"}, "\"/lead\"", "starts or ends with /"},
    };
    for (const Case& c : cases) {
        const std::string p = problems(c.labels);
        EXPECT_NE(p.find(c.named), std::string::npos) << c.named << " <- " << p;
        EXPECT_NE(p.find(c.why), std::string::npos) << p;
    }
    // Every bad label is named, not only the first.
    EXPECT_EQ(
        QString::fromStdString(problems({"status", "ok", "a/set"})).count("cannot be a topic"), 2);
}
