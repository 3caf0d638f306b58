// SPDX-License-Identifier: MIT
// The Sparkplug B session of the edge node: births, data by exception, device deaths and births,
// seq and bdSeq, rebirth, a primary host's STATE, and the checks of commands.
#include "sparkplug/sparkplug_b.pb.h"
#include "sparkplug/sparkplug_session.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace host::sparkplug;
namespace pb = tessal::sparkplug;

namespace {

pb::Payload parsed(const Message& m) {
    pb::Payload p;
    EXPECT_TRUE(p.ParseFromArray(m.payload.constData(), m.payload.size()));
    return p;
}

QByteArray commandOf(const QVector<MetricDesc>& metrics) {
    PayloadDesc p;
    p.timestamp = 1;
    p.hasSeq = false;
    p.metrics = metrics;
    return encodePayload(p);
}

MetricDesc byName(const char* name, const MetricValue& v) {
    MetricDesc d;
    d.name = QString::fromUtf8(name);
    d.value = v;
    return d;
}

MetricDesc byAlias(quint64 alias, const MetricValue& v) {
    MetricDesc d;
    d.hasAlias = true;
    d.alias = alias;
    d.value = v;
    return d;
}

MetricDesc byAliasNamed(quint64 alias, const char* name, const MetricValue& v) {
    MetricDesc d = byAlias(alias, v);
    d.name = QString::fromUtf8(name);
    return d;
}

Sample good(const MetricValue& v) { return Sample{v, QualityCode::Good}; }

class SparkplugSession : public ::testing::Test {
protected:
    static NodeModel model() {
        NodeModel m;
        m.node = EdgeNode{QStringLiteral("G"), QStringLiteral("E")};
        m.nodeMetrics = {{QStringLiteral("Line/Frames Sent"), DataType::UInt64, QString(), false},
                         {QStringLiteral("Line/Failures"), DataType::UInt64, QString(), false}};
        m.devices = {
            DeviceDef{QStringLiteral("station-1"),
                      {{QStringLiteral("Speed"), DataType::Int16, QStringLiteral("rpm"), true},
                       {QStringLiteral("Level"), DataType::Double, QStringLiteral("m"), false},
                       {QStringLiteral("Run"), DataType::Boolean, QString(), true}}},
            DeviceDef{QStringLiteral("station-2"),
                      {{QStringLiteral("Temp"), DataType::Float, QString(), false},
                       {QStringLiteral("Name"), DataType::String, QString(), true}}}};
        return m;
    }
    void SetUp() override {
        snap.timestamp = 1767000000000ull;
        snap.node = {good(MetricValue::ofUInt(DataType::UInt64, 10)),
                     good(MetricValue::ofUInt(DataType::UInt64, 0))};
        snap.devices = {{good(MetricValue::ofInt(DataType::Int16, -3)),
                         good(MetricValue::ofReal(DataType::Double, 1.5)),
                         Sample{MetricValue::null(DataType::Boolean), QualityCode::Bad}},
                        {good(MetricValue::ofReal(DataType::Float, 20.5)),
                         good(MetricValue::ofString(QStringLiteral("P1")))}};
        snap.alive = {true, true};
    }
    // Connected and born; the births returned.
    QVector<Message> born() {
        session.nextWill(snap.timestamp);
        return session.connected(snap);
    }
    static quint64 seqOf(const Message& m) { return parsed(m).seq(); }

    Session session{model()};
    Snapshot snap;
};

TEST_F(SparkplugSession, BirthsNameEveryMetricWithAliasesUniqueAcrossTheNode) {
    const Message will = session.nextWill(snap.timestamp);
    EXPECT_EQ(will.topic, "spBv1.0/G/NDEATH/E");
    EXPECT_EQ(will.qos, 1);
    EXPECT_FALSE(will.retain);
    const pb::Payload death = parsed(will);
    EXPECT_FALSE(death.has_seq());
    ASSERT_EQ(death.metrics_size(), 1);
    EXPECT_EQ(death.metrics(0).name(), "bdSeq");
    EXPECT_EQ(death.metrics(0).datatype(), quint32(DataType::Int64));
    EXPECT_EQ(death.metrics(0).long_value(), 0u);

    snap.alive[1] = false;
    const QVector<Message> births = session.connected(snap);
    ASSERT_EQ(births.size(), 2);  // no DBIRTH for the station that does not answer
    EXPECT_EQ(births[0].topic, "spBv1.0/G/NBIRTH/E");
    EXPECT_EQ(births[1].topic, "spBv1.0/G/DBIRTH/E/station-1");
    for (const Message& m : births) EXPECT_TRUE(m.qos == 0 && !m.retain) << m.topic.constData();

    const pb::Payload nb = parsed(births[0]);
    EXPECT_EQ(nb.seq(), 0u);
    ASSERT_EQ(nb.metrics_size(), 4);
    EXPECT_EQ(nb.metrics(0).name(), "bdSeq");
    EXPECT_EQ(nb.metrics(0).long_value(), 0u);
    EXPECT_EQ(nb.metrics(1).name(), kRebirthMetric);
    EXPECT_EQ(nb.metrics(1).datatype(), quint32(DataType::Boolean));
    EXPECT_FALSE(nb.metrics(1).boolean_value());
    EXPECT_EQ(nb.metrics(2).name(), "Line/Frames Sent");
    EXPECT_EQ(nb.metrics(2).long_value(), 10u);

    const pb::Payload db = parsed(births[1]);
    EXPECT_EQ(db.seq(), 1u);
    ASSERT_EQ(db.metrics_size(), 3);
    QSet<quint64> aliases;
    for (const auto& m : nb.metrics())
        if (m.has_alias()) aliases.insert(m.alias());
    for (const auto& m : db.metrics()) {
        ASSERT_TRUE(m.has_alias());
        EXPECT_FALSE(aliases.contains(m.alias())) << m.name();
        aliases.insert(m.alias());
        EXPECT_EQ(m.timestamp(), snap.timestamp);
    }
    EXPECT_EQ(db.metrics(0).name(), "Speed");
    EXPECT_EQ(db.metrics(0).int_value(), 0xfffffffdu);
    EXPECT_TRUE(db.metrics(2).is_null());
    EXPECT_FALSE(db.metrics(2).has_boolean_value());
    // The device of station 2 has its aliases even before its birth: they never move.
    EXPECT_FALSE(aliases.contains(session.alias(1, 0)));
    EXPECT_FALSE(aliases.contains(session.alias(1, 1)));

    // The next connection has the next bdSeq, in its will and in its birth.
    session.disconnected();
    EXPECT_EQ(parsed(session.nextWill(snap.timestamp)).metrics(0).long_value(), 1u);
    EXPECT_EQ(parsed(session.connected(snap)[0]).metrics(0).long_value(), 1u);
}

TEST_F(SparkplugSession, APassSendsWhatChangedByAliasAsOneDataMessagePerDevice) {
    born();
    EXPECT_TRUE(session.pass(snap).isEmpty()) << "nothing changed";
    snap.timestamp += 100;
    snap.devices[0][0] = good(MetricValue::ofInt(DataType::Int16, 7));
    snap.devices[0][1].quality = QualityCode::Stale;
    snap.devices[1][1] = good(MetricValue::ofString(QStringLiteral("P2")));
    snap.node[0] = good(MetricValue::ofUInt(DataType::UInt64, 11));
    const QVector<Message> out = session.pass(snap);
    ASSERT_EQ(out.size(), 3);
    EXPECT_EQ(out[0].topic, "spBv1.0/G/NDATA/E");
    EXPECT_EQ(out[1].topic, "spBv1.0/G/DDATA/E/station-1");
    EXPECT_EQ(out[2].topic, "spBv1.0/G/DDATA/E/station-2");
    const pb::Payload d1 = parsed(out[1]);
    ASSERT_EQ(d1.metrics_size(), 2);
    for (const auto& m : d1.metrics()) EXPECT_FALSE(m.has_name());
    EXPECT_EQ(d1.metrics(0).alias(), session.alias(0, 0));
    EXPECT_EQ(d1.metrics(0).int_value(), 7u);
    EXPECT_FALSE(d1.metrics(0).has_properties()) << "the quality did not change";
    EXPECT_EQ(d1.metrics(1).alias(), session.alias(0, 1));
    ASSERT_EQ(d1.metrics(1).properties().keys_size(), 1);
    EXPECT_EQ(d1.metrics(1).properties().keys(0), "Quality");
    EXPECT_EQ(d1.metrics(1).properties().values(0).int_value(), 500u);
    EXPECT_EQ(seqOf(out[0]), 3u);  // after NBIRTH 0 and the DBIRTHs 1, 2
    EXPECT_EQ(seqOf(out[2]), 5u);
    EXPECT_TRUE(session.pass(snap).isEmpty());

    // A write that ended shows in the next DDATA even when the value stayed.
    session.writeEnded(0, 2);
    const QVector<Message> outcome = session.pass(snap);
    ASSERT_EQ(outcome.size(), 1);
    EXPECT_EQ(parsed(outcome[0]).metrics(0).alias(), session.alias(0, 2));
    EXPECT_TRUE(session.pass(snap).isEmpty());
}

TEST_F(SparkplugSession, AStationThatStopsAnsweringDiesAndIsBornAgainWithItsValues) {
    born();
    snap.alive[1] = false;
    QVector<Message> out = session.pass(snap);
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0].topic, "spBv1.0/G/DDEATH/E/station-2");
    EXPECT_EQ(seqOf(out[0]), 3u);
    EXPECT_EQ(parsed(out[0]).metrics_size(), 0);
    snap.devices[1][0] = good(MetricValue::ofReal(DataType::Float, 99));
    EXPECT_TRUE(session.pass(snap).isEmpty()) << "no data of a dead device";
    snap.alive[1] = true;
    out = session.pass(snap);
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0].topic, "spBv1.0/G/DBIRTH/E/station-2");
    const pb::Payload b = parsed(out[0]);
    EXPECT_EQ(b.metrics(0).name(), "Temp");
    EXPECT_EQ(b.metrics(0).float_value(), 99.0f);
    EXPECT_EQ(b.seq(), 4u);
}

TEST_F(SparkplugSession, SeqCountsEveryMessageButTheDeathAndWrapsAfter255) {
    QVector<quint64> seqs;
    for (const Message& m : born()) seqs.append(seqOf(m));
    for (int k = 0; k < 300; ++k) {
        snap.devices[0][0] = good(MetricValue::ofInt(DataType::Int16, k));
        for (const Message& m : session.pass(snap)) seqs.append(seqOf(m));
    }
    ASSERT_EQ(seqs.size(), 303);
    for (int k = 0; k < seqs.size(); ++k) ASSERT_EQ(seqs[k], quint64(k % 256)) << k;
}

TEST_F(SparkplugSession, RebirthOnNcmdRestartsSeqWithTheSameBdSeq) {
    born();
    snap.devices[0][0] = good(MetricValue::ofInt(DataType::Int16, 1));
    session.pass(snap);
    Reaction r = session.incoming("spBv1.0/G/NCMD/E",
                                  commandOf({byName(kRebirthMetric, MetricValue::ofBool(true))}),
                                  false, snap);
    EXPECT_TRUE(r.refused.isEmpty()) << r.refused.toStdString();
    ASSERT_EQ(r.publish.size(), 3);
    EXPECT_EQ(r.publish[0].topic, "spBv1.0/G/NBIRTH/E");
    EXPECT_EQ(seqOf(r.publish[0]), 0u);
    EXPECT_EQ(parsed(r.publish[0]).metrics(0).long_value(), 0u);
    EXPECT_EQ(parsed(r.publish[1]).metrics(0).int_value(), 1u) << "births carry current values";
    // By alias too; false asks for nothing.
    r = session.incoming("spBv1.0/G/NCMD/E", commandOf({byAlias(1, MetricValue::ofBool(true))}),
                         false, snap);
    EXPECT_EQ(r.publish.size(), 3);
    r = session.incoming("spBv1.0/G/NCMD/E", commandOf({byAlias(1, MetricValue::ofBool(false))}),
                         false, snap);
    EXPECT_TRUE(r.publish.isEmpty() && r.refused.isEmpty());
    r = session.incoming(
        "spBv1.0/G/NCMD/E",
        commandOf({byName("Line/Failures", MetricValue::ofUInt(DataType::UInt64, 0))}), false,
        snap);
    EXPECT_TRUE(r.refused.contains("node metric \"Line/Failures\" is not writable"))
        << r.refused.toStdString();
    EXPECT_EQ(session.refusedCommands(), 1u);
}

struct CommandCase {
    const char* name;
    QByteArray topic;
    QVector<MetricDesc> metrics;
    const char* refused;  // nullptr: accepted
    int writes;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class SparkplugDeviceCommand : public SparkplugSession,
                               public ::testing::WithParamInterface<CommandCase> {};

const QByteArray kDcmd1 = "spBv1.0/G/DCMD/E/station-1";

TEST_P(SparkplugDeviceCommand, WritesOnlyWritableMetricsOfTheirBirthDatatypeEachOnce) {
    born();
    const CommandCase& c = GetParam();
    const Reaction r = session.incoming(c.topic, commandOf(c.metrics), false, snap);
    if (c.refused) {
        EXPECT_TRUE(r.refused.contains(QLatin1String(c.refused))) << r.refused.toStdString();
        EXPECT_TRUE(r.writes.isEmpty()) << "a refused command writes nothing";
        EXPECT_EQ(session.refusedCommands(), 1u);
    } else {
        EXPECT_TRUE(r.refused.isEmpty()) << r.refused.toStdString();
        EXPECT_EQ(r.writes.size(), c.writes);
    }
}

// Aliases: node 1..3, station-1 4..6, station-2 7..8.
INSTANTIATE_TEST_SUITE_P(
    Commands, SparkplugDeviceCommand,
    ::testing::Values(CommandCase{"by_name",
                                  kDcmd1,
                                  {byName("Speed", MetricValue::ofInt(DataType::Int16, 5))},
                                  nullptr,
                                  1},
                      CommandCase{"by_alias_and_name_agreeing",
                                  kDcmd1,
                                  {byAlias(4, MetricValue::ofInt(DataType::Int16, 5)),
                                   byName("Run", MetricValue::ofBool(true))},
                                  nullptr,
                                  2},
                      CommandCase{"read_only",
                                  kDcmd1,
                                  {byName("Level", MetricValue::ofReal(DataType::Double, 1))},
                                  "\"Level\" is not writable in the project",
                                  0},
                      CommandCase{"read_only_beside_writable",
                                  kDcmd1,
                                  {byName("Speed", MetricValue::ofInt(DataType::Int16, 5)),
                                   byAlias(5, MetricValue::ofReal(DataType::Double, 1))},
                                  "\"Level\" is not writable",
                                  0},
                      CommandCase{"wrong_datatype",
                                  kDcmd1,
                                  {byName("Speed", MetricValue::ofInt(DataType::Int32, 5))},
                                  "\"Speed\" is Int16, the command gives Int32",
                                  0},
                      CommandCase{"twice",
                                  kDcmd1,
                                  {byName("Speed", MetricValue::ofInt(DataType::Int16, 5)),
                                   byAlias(4, MetricValue::ofInt(DataType::Int16, 6))},
                                  "named more than once",
                                  0},
                      CommandCase{"alias_of_another_device",
                                  kDcmd1,
                                  {byAlias(8, MetricValue::ofString(QStringLiteral("x")))},
                                  "no metric with alias 8 on this device",
                                  0},
                      // Just past a device's aliases: the next device's first one, and one
                      // past the node's last.
                      CommandCase{"alias_one_past_the_device",
                                  kDcmd1,
                                  {byAlias(7, MetricValue::ofInt(DataType::Int16, 5))},
                                  "no metric with alias 7 on this device",
                                  0},
                      CommandCase{"alias_one_past_the_last_device",
                                  "spBv1.0/G/DCMD/E/station-2",
                                  {byAlias(9, MetricValue::ofString(QStringLiteral("x")))},
                                  "no metric with alias 9 on this device",
                                  0},
                      CommandCase{"alias_and_name_disagreeing",
                                  kDcmd1,
                                  {byAliasNamed(4, "Run", MetricValue::ofInt(DataType::Int16, 5))},
                                  "alias 4 is \"Speed\", not \"Run\"",
                                  0},
                      CommandCase{"unknown_name",
                                  kDcmd1,
                                  {byName("Nope", MetricValue::ofBool(true))},
                                  "no metric \"Nope\"",
                                  0},
                      CommandCase{"unknown_device",
                                  "spBv1.0/G/DCMD/E/station-9",
                                  {byName("Speed", MetricValue::ofInt(DataType::Int16, 5))},
                                  "no device \"station-9\"",
                                  0},
                      CommandCase{
                          "malformed", kDcmd1, {}, "station-1: the command has no metric", 0}),
    [](const ::testing::TestParamInfo<CommandCase>& i) { return std::string(i.param.name); });

TEST_F(SparkplugSession, CommandsAreRefusedWhenRetainedOrBeforeTheBirth) {
    const QByteArray cmd = commandOf({byName("Speed", MetricValue::ofInt(DataType::Int16, 5))});
    session.nextWill(snap.timestamp);
    Reaction r = session.incoming(kDcmd1, cmd, false, snap);
    EXPECT_TRUE(r.refused.contains("has not published its birth")) << r.refused.toStdString();
    session.connected(snap);
    r = session.incoming(kDcmd1, cmd, true, snap);
    EXPECT_TRUE(r.refused.contains("a retained command is not executed"));
    EXPECT_TRUE(r.writes.isEmpty());
    EXPECT_EQ(session.refusedCommands(), 2u);
    // A message for another node is none of its business.
    r = session.incoming("spBv1.0/G/DCMD/E2/station-1", cmd, false, snap);
    EXPECT_TRUE(r.refused.isEmpty() && r.writes.isEmpty());
}

TEST_F(SparkplugSession, WithAPrimaryHostBirthsWaitForItsStateAndItsOfflineEndsTheSession) {
    Session s(model(), QStringLiteral("scada"));
    EXPECT_EQ(s.subscriptions().last(), "spBv1.0/STATE/scada");
    s.nextWill(snap.timestamp);
    EXPECT_TRUE(s.connected(snap).isEmpty());
    EXPECT_TRUE(s.pass(snap).isEmpty());
    Reaction r =
        s.incoming("spBv1.0/STATE/scada", "{\"online\": true, \"timestamp\": 100}", true, snap);
    ASSERT_EQ(r.publish.size(), 3);
    EXPECT_EQ(r.publish[0].topic, "spBv1.0/G/NBIRTH/E");
    // An older STATE is ignored, whatever it says.
    r = s.incoming("spBv1.0/STATE/scada", "{\"online\": false, \"timestamp\": 99}", false, snap);
    EXPECT_TRUE(r.publish.isEmpty() && !r.disconnect);
    EXPECT_TRUE(s.born());
    r = s.incoming("spBv1.0/STATE/scada", "not json", false, snap);
    EXPECT_TRUE(r.publish.isEmpty() && !r.disconnect && r.note.contains("ignored"));
    r = s.incoming("spBv1.0/STATE/scada", "{\"online\": false, \"timestamp\": 200}", false, snap);
    ASSERT_EQ(r.publish.size(), 1);
    EXPECT_EQ(r.publish[0].topic, "spBv1.0/G/NDEATH/E");
    EXPECT_EQ(r.publish[0].qos, 1);
    EXPECT_TRUE(r.disconnect);
    EXPECT_FALSE(s.born());
    // Connected again (next bdSeq): it waits for the host once more.
    s.disconnected();
    EXPECT_EQ(parsed(s.nextWill(snap.timestamp)).metrics(0).long_value(), 1u);
    EXPECT_TRUE(s.connected(snap).isEmpty());
    r = s.incoming("spBv1.0/STATE/scada", "{\"online\": true, \"timestamp\": 300}", true, snap);
    ASSERT_EQ(r.publish.size(), 3);
    EXPECT_EQ(parsed(r.publish[0]).metrics(0).long_value(), 1u);
}

}  // namespace
