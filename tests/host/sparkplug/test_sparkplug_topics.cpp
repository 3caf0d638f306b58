// SPDX-License-Identifier: MIT
// Sparkplug B topics and ids of the edge node, and the seq and bdSeq counters.
#include "sparkplug/sparkplug_topics.h"

#include <gtest/gtest.h>

using namespace host::sparkplug;

namespace {

// One row of the id table: checkId gets the id, and its answer is compared with why. An empty
// answer means the id is accepted. A refusal only has to contain the fragment, so the words around
// it may change without touching the table.
struct IdCase {
    const char* name;
    QString id;
    const char* why;  // part of the refusal, nullptr when the id is fine
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// IdCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class SparkplugId : public ::testing::TestWithParam<IdCase> {};

TEST_P(SparkplugId, IsCheckedAgainstTheCharactersSparkplugAndMqttForbid) {
    const IdCase& c = GetParam();
    const QString why = checkId(c.id, "device id");
    if (!c.why)
        EXPECT_TRUE(why.isEmpty()) << why.toStdString();
    else
        EXPECT_TRUE(why.contains(QLatin1String(c.why))) << why.toStdString();
}

// The lambda at the end makes each name a test name, so names must be unique and hold only
// letters, digits and underscores. The unicode literal is split before the 3 because a hex escape
// takes every hex digit that follows it. In the replacement row fromUtf8 has already turned the
// bad byte into U+FFFD, so that character is what checkId sees.
INSTANTIATE_TEST_SUITE_P(
    Ids, SparkplugId,
    ::testing::Values(IdCase{"plain", QStringLiteral("station-7"), nullptr},
                      IdCase{"spaces_dots", QStringLiteral("Line 1.Cell_B"), nullptr},
                      IdCase{"unicode",
                             QString::fromUtf8("K\xc3\xbchlhaus-\xe2\x84\x96"
                                               "3"),
                             nullptr},
                      IdCase{"empty", QString(), "is empty"},
                      IdCase{"slash", QStringLiteral("a/b"), "contains '/'"},
                      IdCase{"plus", QStringLiteral("a+"), "contains '+'"},
                      IdCase{"hash", QStringLiteral("#"), "contains '#'"},
                      IdCase{"nul", QString(QChar(0)) + QStringLiteral("x"), "U+0000"},
                      IdCase{"tab", QStringLiteral("a\tb"), "U+0009"},
                      IdCase{"c1_control", QString(QChar(0x85)), "U+0085"},
                      IdCase{"delete", QString(QChar(0x7f)), "U+007f"},
                      IdCase{"lone_surrogate", QString(QChar(0xd800)), "not valid UTF-8"},
                      IdCase{"replacement", QString::fromUtf8("a\xff"), "not valid UTF-8"}),
    [](const ::testing::TestParamInfo<IdCase>& i) { return std::string(i.param.name); });

TEST(SparkplugEdgeNode, ParsesGroupAndNodeAndRefusesWhatCannotBeATopicLevel) {
    EdgeNode n;
    QString error;
    ASSERT_TRUE(parseEdgeNode(QStringLiteral("Plant 4/tessal-1"), &n, &error));
    EXPECT_EQ(n.group, QStringLiteral("Plant 4"));
    EXPECT_EQ(n.node, QStringLiteral("tessal-1"));

    // The text is split at its first slash: "plant/a/b" gives the group "plant" and the node
    // "a/b", which is then refused for its own slash. Without a slash there are no two ids to
    // check, hence the different message for "plant".
    const struct {
        const char* text;
        const char* why;
    } bad[] = {{"plant", "is not GROUP/EDGE_NODE"},
               {"/node", "group id is empty"},
               {"plant/", "edge node id is empty"},
               {"plant/a/b", "edge node id \"a/b\" contains '/'"},
               {"pl+nt/a", "group id \"pl+nt\" contains '+'"},
               {"plant/#", "contains '#'"}};
    for (const auto& b : bad) {
        // Clears the last row's reason, so that it cannot satisfy the check of this one.
        error.clear();
        EXPECT_FALSE(parseEdgeNode(QString::fromUtf8(b.text), &n, &error)) << b.text;
        EXPECT_TRUE(error.contains(QLatin1String(b.why))) << b.text << ": " << error.toStdString();
    }
}

TEST(SparkplugTopics, FollowTheNamespaceForTheNodeItsDevicesAndAPrimaryHost) {
    const EdgeNode n{QStringLiteral("G1"), QStringLiteral("E1")};
    EXPECT_EQ(nodeTopic(n, MessageType::NBirth), "spBv1.0/G1/NBIRTH/E1");
    EXPECT_EQ(nodeTopic(n, MessageType::NDeath), "spBv1.0/G1/NDEATH/E1");
    EXPECT_EQ(nodeTopic(n, MessageType::NData), "spBv1.0/G1/NDATA/E1");
    EXPECT_EQ(nodeTopic(n, MessageType::NCmd), "spBv1.0/G1/NCMD/E1");
    const QString dev = deviceIdForStation(7);
    EXPECT_EQ(dev, QStringLiteral("station-7"));
    EXPECT_EQ(deviceTopic(n, MessageType::DBirth, dev), "spBv1.0/G1/DBIRTH/E1/station-7");
    EXPECT_EQ(deviceTopic(n, MessageType::DDeath, dev), "spBv1.0/G1/DDEATH/E1/station-7");
    EXPECT_EQ(deviceTopic(n, MessageType::DData, dev), "spBv1.0/G1/DDATA/E1/station-7");
    EXPECT_EQ(deviceTopic(n, MessageType::DCmd, dev), "spBv1.0/G1/DCMD/E1/station-7");
    // A primary host belongs to no group, so its id follows STATE directly.
    EXPECT_EQ(stateTopic(QStringLiteral("scada")), "spBv1.0/STATE/scada");
    EXPECT_EQ(nodeCommandTopic(n), "spBv1.0/G1/NCMD/E1");
    // The + matches exactly one topic level, so one subscription covers the commands to all
    // devices of this node.
    EXPECT_EQ(deviceCommandFilter(n), "spBv1.0/G1/DCMD/E1/+");
    // Ids travel as UTF-8.
    const EdgeNode u{QString::fromUtf8("H\xc3\xa4lle"), QStringLiteral("E")};
    EXPECT_EQ(nodeTopic(u, MessageType::NBirth), QByteArray("spBv1.0/H\xc3\xa4lle/NBIRTH/E"));
}

TEST(SparkplugTopics, IncomingCommandsAreRecognisedOnlyForThisNode) {
    const EdgeNode n{QStringLiteral("G"), QStringLiteral("E")};
    QString dev;
    EXPECT_EQ(commandTarget(n, "spBv1.0/G/NCMD/E", &dev), CommandTarget::Node);
    EXPECT_EQ(commandTarget(n, "spBv1.0/G/DCMD/E/station-3", &dev), CommandTarget::Device);
    EXPECT_EQ(dev, QStringLiteral("station-3"));
    // Near misses, one fault each: E2 begins with E, so comparing prefixes would not do, and a
    // device command needs exactly one further level that is not empty and is valid UTF-8, while a
    // node command takes none.
    for (const char* other :
         {"spBv1.0/G/NCMD/E2", "spBv1.0/G/DCMD/E2/station-3", "spBv1.0/G/NDATA/E",
          "spBv1.0/H/NCMD/E", "spBv1.0/G/DCMD/E/", "spBv1.0/G/DCMD/E", "spBv1.0/G/DCMD/E/a/b",
          "spBv1.0/G/DCMD/E/a\xff", "spBv1.0/G/NCMD/E/x"}) {
        dev.clear();
        EXPECT_EQ(commandTarget(n, other, &dev), CommandTarget::None) << other;
    }
}

TEST(SparkplugSequence, SeqRunsFromZeroTo255ThenWrapsAndRestartsWithABirth) {
    SeqCounter seq;
    // take() returns the current number and then advances: 256 calls give 0 to 255, and the next
    // one gives 0 again.
    for (quint64 k = 0; k < 256; ++k) ASSERT_EQ(seq.take(), k);
    EXPECT_EQ(seq.take(), 0u);
    EXPECT_EQ(seq.take(), 1u);
    seq.restart();
    EXPECT_EQ(seq.take(), 0u);

    // Unlike seq, reading and advancing are separate here: current() leaves the number alone, and
    // 255 calls of next() lead from 0 to 255.
    BdSeq bd;
    EXPECT_EQ(bd.current(), 0u);
    for (int k = 0; k < 255; ++k) bd.next();
    EXPECT_EQ(bd.current(), 255u);
    bd.next();
    EXPECT_EQ(bd.current(), 0u);
}

}  // namespace
