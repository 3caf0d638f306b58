// SPDX-License-Identifier: MIT
// The JSON bridge on a broker account that lacks a right it needs, against a mosquitto of the
// test's own with an access list: without its sync topic the host cannot tell a /set sent now
// from one that waited at the broker, says so once, and refuses every /set with that reason.
#include "gateway_e2e.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

using namespace gateway_e2e;

namespace {

const char kPrefix[] = "site/edge";

// The rights of docs/GATEWAY.md's list for the JSON topics, but one.
struct RightsCase {
    const char* name;
    const char* syncRule;  // the access list's line for PREFIX/status/sync
    const char* said;      // how the host finds out
};

void PrintTo(const RightsCase& c, std::ostream* os) { *os << c.name; }

class MqttRightsTest : public ::testing::TestWithParam<RightsCase> {};

TEST_P(MqttRightsTest, WithoutItsSyncTopicTheHostSaysSoOnceAndRefusesEverySet) {
    const RightsCase& c = GetParam();
    Workspace ws;
    e2e::writeFile(ws.path("acl"), QStringLiteral("topic readwrite %1/+\n"
                                                  "topic readwrite %1/+/set\n"
                                                  "topic readwrite %1/+/result\n"
                                                  "topic readwrite %1/status/line\n"
                                                  "topic readwrite %1/status/stats\n"
                                                  "topic readwrite %1/status/station/#\n"
                                                  "topic %2 %1/status/sync\n")
                                       .arg(kPrefix, c.syncRule)
                                       .toUtf8());
    // The default bound of a client's queue: mosquitto 2.0.11 without one (as the suites' broker
    // has it) drops an MQTT 5 client whose QoS 1 message its access list refused.
    Broker broker(ws.path("."), 0,
                  QStringLiteral("allow_anonymous true\nacl_file %1\nmax_queued_messages 1000\n")
                      .arg(ws.path("acl")));
    ASSERT_TRUE(broker.ready());
    Sim sim({"--quiet", "--write-log", ws.path("writes.log")});
    ASSERT_TRUE(sim.ready());
    Subscriber sub(broker.port(), QStringLiteral("%1/#").arg(kPrefix));
    ASSERT_TRUE(sub.ready());
    const QString project = ws.project(
        "p.json",
        QJsonArray{QJsonObject{
            {"label", "SP"}, {"area", 3}, {"address", "80"}, {"count", 1}, {"writable", true}}});
    HostProcess host(
        ws.hostArgs(project, sim.device()) +
        QStringList{"--mqtt",
                    QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(broker.port()).arg(kPrefix)});
    ASSERT_TRUE(host.waitForError(c.said, 20000)) << host.errors().toStdString();
    const QString result = QStringLiteral("%1/SP/result ").arg(kPrefix);
    for (const char* value : {"11", "12"}) {
        ASSERT_TRUE(publish(broker.port(), QStringLiteral("%1/SP/set").arg(kPrefix), value));
        const QString line = sub.waitFor(result, QStringLiteral("\"value\":\"%1\"").arg(value));
        const QJsonObject o = payloadObject(line);
        EXPECT_EQ(o["outcome"].toString(), "refused") << line.toStdString();
        EXPECT_TRUE(o["reason"].toString().contains("cannot tell this /set from one that waited"))
            << line.toStdString();
        EXPECT_TRUE(o["reason"].toString().contains(QStringLiteral("%1/status/sync").arg(kPrefix)))
            << line.toStdString();
    }
    EXPECT_EQ(host.errors().count("the host cannot tell a /set sent now"), 1)
        << host.errors().toStdString();
    EXPECT_FALSE(host.errors().contains("lost the broker")) << host.errors().toStdString();
    EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
    EXPECT_TRUE(e2e::readLines(ws.path("writes.log")).isEmpty()) << "nothing was executed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MqttRightsTest,
    ::testing::Values(
        // mosquitto grants the subscription and delivers nothing: the token never comes back.
        RightsCase{"NoReadRight", "write", "did not come back within 5 s"},
        // MQTT 5: the broker refuses the token in its acknowledgement, and the client says so.
        RightsCase{"NoWriteRight", "read", "the broker refused the sync token"}),
    [](const ::testing::TestParamInfo<RightsCase>& info) { return info.param.name; });

}  // namespace
