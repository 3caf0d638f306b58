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

// Parsed with the generated protobuf classes, not with the host's own decoder. The check is an
// EXPECT because an ASSERT needs a function that returns nothing; after a failure the test goes on
// with whatever was parsed.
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

// As Sparkplug 3.0 has a command: without the datatype (the birth gave it).
MetricDesc untyped(MetricDesc d) {
    d.withType = false;
    return d;
}

Sample good(const MetricValue& v) { return Sample{v, QualityCode::Good}; }

// No control, format or separator character: nothing that forges a line or drives a terminal.
bool printable(const QString& text) {
    // The loop sees UTF-16 units, so a character beyond U+FFFF arrives as two surrogates and fails
    // as well. A newline or ESC is a control, U+202E a format character and U+2028 a line
    // separator.
    for (const QChar c : text) {
        const QChar::Category k = c.category();
        if (k == QChar::Other_Control || k == QChar::Other_Format || k == QChar::Separator_Line ||
            k == QChar::Separator_Paragraph || c.isSurrogate())
            return false;
    }
    return true;
}

class SparkplugSession : public ::testing::Test {
protected:
    // Static, because the fixture's session is built from it and one test builds a second session,
    // with a primary host, from the same model. Positions matter: metric m of device d is
    // devices[d][m] in the snapshot and alias(d, m) in the session. The last member of a metric
    // says whether a command may write it.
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
        // One sample for each metric of the model, in the model's order. These values are the
        // baseline: a pass sends what differs from the last published state, so a test that needs
        // traffic has to change something first.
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
        // The will comes first because MQTT hands it to the broker while connecting, and it fixes
        // the bdSeq that the births repeat. With both stations alive the result is an NBIRTH with
        // seq 0 and two DBIRTHs with 1 and 2.
        session.nextWill(snap.timestamp);
        return session.connected(snap);
    }
    // A payload without a seq reads as 0 here, protobuf's default, so a check that there is none
    // has to use has_seq().
    static quint64 seqOf(const Message& m) { return parsed(m).seq(); }

    Session session{model()};
    Snapshot snap;
};

TEST_F(SparkplugSession, BirthsNameEveryMetricWithAliasesUniqueAcrossTheNode) {
    // The will is the node's NDEATH, prepared before there is a connection. It must carry the
    // bdSeq of the births that follow, so that a host can match a death to its birth: 0 for this
    // first connection.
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
    EXPECT_FALSE(nb.metrics(1).has_alias()) << "Sparkplug 3.0: Node Control/Rebirth has none";
    EXPECT_EQ(nb.metrics(1).datatype(), quint32(DataType::Boolean));
    EXPECT_FALSE(nb.metrics(1).boolean_value());
    EXPECT_EQ(nb.metrics(2).name(), "Line/Frames Sent");
    EXPECT_EQ(nb.metrics(2).long_value(), 10u);

    const pb::Payload db = parsed(births[1]);
    EXPECT_EQ(db.seq(), 1u);
    ASSERT_EQ(db.metrics_size(), 3);
    // Gathers the aliases of both births. Data messages give the alias without the name, so two
    // metrics sharing one could not be told apart by a host.
    QSet<quint64> aliases;
    for (const auto& m : nb.metrics())
        if (m.has_alias()) aliases.insert(m.alias());
    for (const auto& m : db.metrics()) {
        ASSERT_TRUE(m.has_alias());
        EXPECT_TRUE(m.has_datatype()) << "a birth gives every datatype";
        EXPECT_FALSE(aliases.contains(m.alias())) << m.name();
        aliases.insert(m.alias());
        EXPECT_EQ(m.timestamp(), snap.timestamp);
    }
    EXPECT_EQ(db.metrics(0).name(), "Speed");
    // The Int16 -3 as a 32-bit two's complement: 2^32 - 3 = 0xfffffffd.
    EXPECT_EQ(db.metrics(0).int_value(), 0xfffffffdu);
    // A null has its flag and no value field, so that a reader cannot take a default false for a
    // reading.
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
    // Four changes in three places: two metrics of station 1, one of station 2 and one of the
    // node. For Level the quality alone changes; its value stays 1.5.
    snap.devices[0][0] = good(MetricValue::ofInt(DataType::Int16, 7));
    snap.devices[0][1].quality = QualityCode::Stale;
    snap.devices[1][1] = good(MetricValue::ofString(QStringLiteral("P2")));
    snap.node[0] = good(MetricValue::ofUInt(DataType::UInt64, 11));
    const QVector<Message> out = session.pass(snap);
    // Changes are grouped by topic, the node first and the devices in the model's order, so
    // station 1's two changes share one message.
    ASSERT_EQ(out.size(), 3);
    EXPECT_EQ(out[0].topic, "spBv1.0/G/NDATA/E");
    EXPECT_EQ(out[1].topic, "spBv1.0/G/DDATA/E/station-1");
    EXPECT_EQ(out[2].topic, "spBv1.0/G/DDATA/E/station-2");
    const pb::Payload d1 = parsed(out[1]);
    ASSERT_EQ(d1.metrics_size(), 2);
    for (const auto& m : d1.metrics()) {
        EXPECT_FALSE(m.has_name());
        EXPECT_FALSE(m.has_datatype()) << "data gives no datatype: the birth did";
    }
    EXPECT_EQ(d1.metrics(0).alias(), session.alias(0, 0));
    EXPECT_EQ(d1.metrics(0).int_value(), 7u);
    EXPECT_FALSE(d1.metrics(0).has_properties()) << "the quality did not change";
    EXPECT_EQ(d1.metrics(1).alias(), session.alias(0, 1));
    // The quality travels as a property when it differs from the one last published, without the
    // unit and the writable flag. Stale is 500.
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
    // The session compares alive with the state it last published. The DDEATH takes the next seq
    // after the births, 3, and is a single message without metrics, not one for each metric of the
    // device.
    snap.alive[1] = false;
    QVector<Message> out = session.pass(snap);
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0].topic, "spBv1.0/G/DDEATH/E/station-2");
    EXPECT_EQ(seqOf(out[0]), 3u);
    EXPECT_EQ(parsed(out[0]).metrics_size(), 0);
    // Changed while the device is dead: the value is held back and then comes in the DBIRTH. The
    // node and station 1 are not born again, and seq goes on from 3 to 4.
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
    // Three births and 300 passes of one message each make 303. The first pass sends too, as its 0
    // differs from the -3 of the birth. Message 255 has seq 255, message 256 starts at 0 again and
    // the last, 302, has 46.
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
    // Moves past the window that began with the connection's births; within it the request would
    // have to wait for a later pass.
    snap.timestamp += kRebirthWindowMs;
    Reaction r = session.incoming("spBv1.0/G/NCMD/E",
                                  commandOf({byName(kRebirthMetric, MetricValue::ofBool(true))}),
                                  false, snap);
    EXPECT_TRUE(r.refused.isEmpty()) << r.refused.toStdString();
    // The whole node is born again, NBIRTH first and seq from 0. bdSeq stays 0, because the
    // connection and the will that the broker holds are still the same.
    ASSERT_EQ(r.publish.size(), 3);
    EXPECT_EQ(r.publish[0].topic, "spBv1.0/G/NBIRTH/E");
    EXPECT_EQ(seqOf(r.publish[0]), 0u);
    EXPECT_EQ(parsed(r.publish[0]).metrics(0).long_value(), 0u);
    EXPECT_EQ(parsed(r.publish[1]).metrics(0).int_value(), 1u) << "births carry current values";
    // Without a datatype (Sparkplug 3.0) too; false asks for nothing.
    snap.timestamp += kRebirthWindowMs;
    MetricDesc untyped = byName(kRebirthMetric, MetricValue::ofBool(true));
    untyped.withType = false;
    r = session.incoming("spBv1.0/G/NCMD/E", commandOf({untyped}), false, snap);
    EXPECT_EQ(r.publish.size(), 3) << r.refused.toStdString();
    // Past the window again, so that the empty answer to false comes from the value and not from
    // waiting.
    snap.timestamp += kRebirthWindowMs;
    r = session.incoming("spBv1.0/G/NCMD/E",
                         commandOf({byName(kRebirthMetric, MetricValue::ofBool(false))}), false,
                         snap);
    EXPECT_TRUE(r.publish.isEmpty() && r.refused.isEmpty());
    // It has no alias: neither its old one (1) nor one beside its name is taken.
    const struct {
        MetricDesc metric;
        const char* refused;
    } refusals[] = {
        {byAlias(1, MetricValue::ofBool(true)), "no node metric with alias 1"},
        {byAliasNamed(1, kRebirthMetric, MetricValue::ofBool(true)), "has no alias"},
        {byName("Line/Failures", MetricValue::ofUInt(DataType::UInt64, 0)),
         "node metric \"Line/Failures\" is not writable"},
        {byAlias(2, MetricValue::ofUInt(DataType::UInt64, 0)),
         "node metric alias 2 is not writable"},
        {byName(kRebirthMetric, MetricValue::ofInt(DataType::Int32, 1)),
         "is Boolean, the command gives Int32"},
    };
    for (const auto& c : refusals) {
        r = session.incoming("spBv1.0/G/NCMD/E", commandOf({c.metric}), false, snap);
        EXPECT_TRUE(r.refused.contains(QLatin1String(c.refused)) && r.publish.isEmpty())
            << c.refused << " <- " << r.refused.toStdString();
    }
    // One for each entry of the list: neither the rebirths above nor the request with false counts
    // as refused.
    EXPECT_EQ(session.refusedCommands(), 5u);
}

// 1000 requests within the window after a birth give one rebirth, at its end: none is left
// unanswered, and none costs births of its own.
TEST_F(SparkplugSession, RebirthRequestsWithinTheWindowWaitForItsEndAndAreAnsweredOnce) {
    born();
    const QByteArray ask = commandOf({byName(kRebirthMetric, MetricValue::ofBool(true))});
    const quint64 bornAt = snap.timestamp;
    int births = 0;
    QStringList notes;
    for (int k = 0; k < 1000; ++k) {
        // The last request comes at 999 * 4 = 3996 ms, before the 5 s are over. A pass runs after
        // each one, so a rebirth given out too early would be counted in births.
        snap.timestamp = bornAt + quint64(k) * 4;  // 4 s in all
        const Reaction r = session.incoming("spBv1.0/G/NCMD/E", ask, false, snap);
        ASSERT_TRUE(r.refused.isEmpty()) << r.refused.toStdString();
        births += r.publish.size();
        if (!r.note.isEmpty()) notes << r.note;
        births += session.pass(snap).size();
    }
    EXPECT_EQ(births, 0) << "all within the window of the connection's births";
    // A single note for a thousand requests, so that a flood of them does not fill the log.
    ASSERT_EQ(notes.size(), 1) << notes.join('\n').toStdString();
    EXPECT_TRUE(notes[0].contains("once 5 s have passed")) << notes[0].toStdString();
    EXPECT_TRUE(session.takeNotes().isEmpty());
    // The window ends: the births go out with the next pass, once.
    snap.timestamp = bornAt + kRebirthWindowMs;
    snap.devices[0][0] = good(MetricValue::ofInt(DataType::Int16, 9));
    const QVector<Message> out = session.pass(snap);
    ASSERT_EQ(out.size(), 3);
    EXPECT_EQ(out[0].topic, "spBv1.0/G/NBIRTH/E");
    EXPECT_EQ(seqOf(out[0]), 0u);
    EXPECT_EQ(parsed(out[1]).metrics(0).int_value(), 9u) << "with the values of now";
    EXPECT_EQ(session.takeNotes(), QStringList{"births again for 1000 rebirth request(s) by NCMD "
                                               "(at most one rebirth every 5 s)"});
    // One set of births answered 1000 requests, so 999 of them are counted as merged into it.
    EXPECT_EQ(session.rebirthsMerged(), 999u);
    EXPECT_TRUE(session.pass(snap).isEmpty());
    // A request after the window is answered at once; a clock set back does not hold one up.
    snap.timestamp += kRebirthWindowMs;
    EXPECT_EQ(session.incoming("spBv1.0/G/NCMD/E", ask, false, snap).publish.size(), 3);
    // An hour back. The time since the last births is then negative, and the request must not wait
    // until the clock has caught up. These births start the window anew, so the next request, at
    // the same instant, has to wait.
    snap.timestamp -= 3600000;
    EXPECT_EQ(session.incoming("spBv1.0/G/NCMD/E", ask, false, snap).publish.size(), 3);
    // A request that waits when the connection ends is answered by the next connection's births.
    session.incoming("spBv1.0/G/NCMD/E", ask, false, snap);
    // connected() answers the waiting request with its births. The empty pass after a full window
    // shows that the request was cleared and does not bring a second set.
    session.disconnected();
    session.nextWill(snap.timestamp);
    EXPECT_EQ(session.connected(snap).size(), 3);
    snap.timestamp += kRebirthWindowMs;
    EXPECT_TRUE(session.pass(snap).isEmpty());
}

struct CommandCase {
    const char* name;
    QByteArray topic;
    QVector<MetricDesc> metrics;
    const char* refused;  // nullptr: accepted
    int writes;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// Joins the existing fixture with a parameter. TestWithParam would bring in a second
// testing::Test, which SparkplugSession already is.
class SparkplugDeviceCommand : public SparkplugSession,
                               public ::testing::WithParamInterface<CommandCase> {};

const QByteArray kDcmd1 = "spBv1.0/G/DCMD/E/station-1";

// A command is taken or refused as a whole: a writable Speed beside the read-only Level (alias 5)
// is not written either. Speed by name and alias 4 are the same metric and so count as named
// twice. Without a datatype the value is read with that of the birth, and the range still applies:
// 70000 does not fit Int16.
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

// Aliases: node 2..3 (Node Control/Rebirth has none), station-1 4..6, station-2 7..8.
INSTANTIATE_TEST_SUITE_P(
    Commands, SparkplugDeviceCommand,
    ::testing::Values(
        CommandCase{"by_name",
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
        CommandCase{"without_datatype",
                    kDcmd1,
                    {untyped(byName("Speed", MetricValue::ofInt(DataType::Int16, 5))),
                     untyped(byAlias(6, MetricValue::ofBool(true)))},
                    nullptr,
                    2},
        CommandCase{"without_datatype_in_another_field",
                    kDcmd1,
                    {untyped(byName("Speed", MetricValue::ofReal(DataType::Double, 5)))},
                    "\"Speed\" as Int16, the datatype of its birth: datatype Int16 "
                    "with no int_value",
                    0},
        CommandCase{"without_datatype_out_of_range",
                    kDcmd1,
                    {untyped(byName("Speed", MetricValue::ofInt(DataType::Int32, 70000)))},
                    "70000 is out of the range of Int16",
                    0},
        CommandCase{"malformed", kDcmd1, {}, "station-1: the command has no metric", 0}),
    [](const ::testing::TestParamInfo<CommandCase>& i) { return std::string(i.param.name); });

TEST_F(SparkplugSession, CommandsAreRefusedWhenRetainedOrBeforeTheBirth) {
    const QByteArray cmd = commandOf({byName("Speed", MetricValue::ofInt(DataType::Int16, 5))});
    session.nextWill(snap.timestamp);
    Reaction r = session.incoming(kDcmd1, cmd, false, snap);
    EXPECT_TRUE(r.refused.contains("has not published its birth")) << r.refused.toStdString();
    session.connected(snap);
    // The third argument is the retained flag. A broker gives a retained message to each new
    // subscription, so an old command would run again after a reconnect.
    r = session.incoming(kDcmd1, cmd, true, snap);
    EXPECT_TRUE(r.refused.contains("a retained command is not executed"));
    EXPECT_TRUE(r.writes.isEmpty());
    EXPECT_EQ(session.refusedCommands(), 2u);
    // A message for another node is none of its business.
    r = session.incoming("spBv1.0/G/DCMD/E2/station-1", cmd, false, snap);
    EXPECT_TRUE(r.refused.isEmpty() && r.writes.isEmpty());
}

// What came from outside (a metric's name, a device id from the topic, in the decoder's reasons
// too) never reaches a refusal's log line raw: escaped and cut short, whatever it holds.
TEST_F(SparkplugSession, RefusalsQuoteWhatCameFromOutside) {
    born();
    // A name made to look like a second log line: a newline, an ESC sequence, U+2028 and U+202E,
    // then 3000 characters to test the cut.
    const QString forged = QStringLiteral(
                               "Speed\n2027-01-05 10:00:00 sparkplug: DCMD Speed = 1 "
                               "confirmed by the PLC\x1b[2J\u2028\u202e") +
                           QString(3000, QLatin1Char('x'));
    const QByteArray deviceTopic =
        "spBv1.0/G/DCMD/E/station-\xe2\x80\xae" + QByteArray(3000, 'y');  // U+202E
    // A datatype code outside the known ones is refused by the decoder itself, so the reasons that
    // it words are covered as well.
    MetricValue unknownType;
    unknownType.type = DataType(99);
    const struct {
        QByteArray topic;
        MetricDesc metric;
    } cases[] = {
        {kDcmd1, byName("", MetricValue::ofInt(DataType::Int16, 5))},  // named below
        {kDcmd1, byAliasNamed(4, "", MetricValue::ofInt(DataType::Int16, 5))},
        {kDcmd1, byName("", unknownType)},
        {"spBv1.0/G/NCMD/E", byName("", MetricValue::ofBool(true))},
        {deviceTopic, byName("Speed", MetricValue::ofInt(DataType::Int16, 5))},
    };
    // An empty name in the table stands for the forged one, filled in here. The last case keeps a
    // plain name, because there the device id in the topic is the part under test.
    for (const auto& c : cases) {
        MetricDesc m = c.metric;
        if (m.name.isEmpty()) m.name = forged;
        const Reaction r = session.incoming(c.topic, commandOf({m}), false, snap);
        ASSERT_FALSE(r.refused.isEmpty());
        // The reason itself, and the line that quotes it again (with the topic).
        EXPECT_TRUE(printable(r.refused)) << r.refused.toStdString();
        EXPECT_LT(r.refused.size(), kRefusalChars) << r.refused.toStdString();
        const QString line = refusedCommandLine(c.topic, r.refused);
        EXPECT_TRUE(printable(line)) << line.toStdString();
        EXPECT_LT(line.size(), 400) << line.toStdString();
        EXPECT_TRUE(line.contains("Speed\\x0a2027") || line.contains("station-\\u202e"))
            << line.toStdString();
    }
}

TEST_F(SparkplugSession, WithAPrimaryHostBirthsWaitForItsStateAndItsOfflineEndsTheSession) {
    // A session of its own, as the fixture's has no primary host. The STATE topic must be among
    // the subscriptions, since the births hang on that message.
    Session s(model(), QStringLiteral("scada"));
    EXPECT_EQ(s.subscriptions().last(), "spBv1.0/STATE/scada");
    s.nextWill(snap.timestamp);
    EXPECT_TRUE(s.connected(snap).isEmpty());
    EXPECT_TRUE(s.pass(snap).isEmpty());
    // A retained STATE is accepted, unlike a retained command. Its online sets off the births, and
    // 100 becomes the timestamp that later ones are measured against.
    Reaction r =
        s.incoming("spBv1.0/STATE/scada", "{\"online\": true, \"timestamp\": 100}", true, snap);
    ASSERT_EQ(r.publish.size(), 3);
    EXPECT_EQ(r.publish[0].topic, "spBv1.0/G/NBIRTH/E");
    // An older STATE is ignored, whatever it says.
    r = s.incoming("spBv1.0/STATE/scada", "{\"online\": false, \"timestamp\": 99}", false, snap);
    EXPECT_TRUE(r.publish.isEmpty() && !r.disconnect);
    EXPECT_TRUE(s.born());
    // One from the future is ignored: it would make every genuine STATE after it older.
    const QByteArray future = QByteArray::number(snap.timestamp + kStateClockToleranceMs + 1);
    r = s.incoming("spBv1.0/STATE/scada", "{\"online\": false, \"timestamp\": " + future + "}",
                   false, snap);
    EXPECT_TRUE(r.publish.isEmpty() && !r.disconnect);
    EXPECT_TRUE(r.note.contains("60 s ahead of this machine's clock")) << r.note.toStdString();
    r = s.incoming("spBv1.0/STATE/scada", "not json", false, snap);
    EXPECT_TRUE(r.publish.isEmpty() && !r.disconnect && r.note.contains("ignored"));
    r = s.incoming("spBv1.0/STATE/scada", "{\"online\": false, \"timestamp\": 200}", false, snap);
    // The node publishes its NDEATH itself, since a broker drops the will on an orderly
    // disconnect, and asks the caller to disconnect. 200 is newer than 100, the last timestamp
    // taken; the ignored messages in between left that one in place.
    ASSERT_EQ(r.publish.size(), 1);
    EXPECT_EQ(r.publish[0].topic, "spBv1.0/G/NDEATH/E");
    EXPECT_EQ(r.publish[0].qos, 1);
    EXPECT_TRUE(r.disconnect);
    EXPECT_FALSE(s.born());
    // Connected again (next bdSeq): it waits for the host once more.
    s.disconnected();
    // The will already has bdSeq 1; the births that repeat it wait for the host's next online.
    EXPECT_EQ(parsed(s.nextWill(snap.timestamp)).metrics(0).long_value(), 1u);
    EXPECT_TRUE(s.connected(snap).isEmpty());
    r = s.incoming("spBv1.0/STATE/scada", "{\"online\": true, \"timestamp\": 300}", true, snap);
    ASSERT_EQ(r.publish.size(), 3);
    EXPECT_EQ(parsed(r.publish[0]).metrics(0).long_value(), 1u);
    // A clock ahead within the tolerance is taken: a STATE before it is older.
    const QByteArray ahead = QByteArray::number(snap.timestamp + kStateClockToleranceMs);
    r = s.incoming("spBv1.0/STATE/scada", "{\"online\": true, \"timestamp\": " + ahead + "}", false,
                   snap);
    EXPECT_TRUE(r.note.isEmpty()) << r.note.toStdString();
    r = s.incoming("spBv1.0/STATE/scada", "{\"online\": false, \"timestamp\": 400}", false, snap);
    EXPECT_TRUE(r.note.contains("older than the last one") && !r.disconnect);
}

}  // namespace
