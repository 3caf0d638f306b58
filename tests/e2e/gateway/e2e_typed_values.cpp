// SPDX-License-Identifier: MIT
// Typed values end to end: tessal-host polls tessal-plcsim over its pseudo-terminal, and the
// engineering values in --values-out are those of known registers, in every word order; typed
// --write values arrive in the simulator as the right raw registers.
#include "gateway_e2e.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace gateway_e2e;

namespace {

// Holding register w, written, reads back as input register w (area 3 word w).
struct Known {
    const char* label;
    const char* type;
    const char* order;  // nullptr: the default (ABCD)
    int word;
    std::vector<int> registers;
    const char* json;  // the engineering value
};

// float32 1234.5 is 0x449A5000, int32 -123456 is 0xFFFE1DC0, float64 -2.5 is 0xC004000000000000.
const Known kKnown[] = {
    {"F.ABCD", "float32", nullptr, 10, {0x449A, 0x5000}, "1234.5"},
    {"F.CDAB", "float32", "CDAB", 12, {0x5000, 0x449A}, "1234.5"},
    {"F.BADC", "float32", "BADC", 14, {0x9A44, 0x0050}, "1234.5"},
    {"F.DCBA", "float32", "DCBA", 16, {0x0050, 0x9A44}, "1234.5"},
    {"I.ABCD", "int32", nullptr, 20, {0xFFFE, 0x1DC0}, "-123456"},
    {"I.CDAB", "int32", "CDAB", 22, {0x1DC0, 0xFFFE}, "-123456"},
    {"I.BADC", "int32", "BADC", 24, {0xFEFF, 0xC01D}, "-123456"},
    {"I.DCBA", "int32", "DCBA", 26, {0xC01D, 0xFEFF}, "-123456"},
    {"D.CDAB", "float64", "CDAB", 30, {0, 0, 0, 0xC004}, "-2.5"},
    {"S", "string", nullptr, 40, {0x5055, 0x4D50, 0x2D31}, "\"PUMP-1\""},
};

QJsonObject typedVar(const Known& k) {
    QJsonObject o{{"label", k.label},
                  {"area", 3},
                  {"address", QString::number(2 * k.word)},
                  {"count", int(k.registers.size())},
                  {"type", k.type}};
    if (k.order) o["wordOrder"] = k.order;
    return o;
}

QJsonObject rawVar(const QString& label, int word, int count) {
    return QJsonObject{
        {"label", label}, {"area", 3}, {"address", QString::number(2 * word)}, {"count", count}};
}

}  // namespace

TEST(GatewayTypedValues, KnownRegistersReadAsEngineeringValuesInEveryWordOrder) {
    Workspace ws;
    Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());

    // Put the known raw registers into the simulator, untyped.
    QJsonArray raw;
    QStringList writes;
    for (const Known& k : kKnown) {
        raw.append(rawVar(QStringLiteral("raw.%1").arg(k.label), k.word, int(k.registers.size())));
        QStringList regs;
        for (int r : k.registers) regs << QString::number(r);
        writes << "--write" << QStringLiteral("raw.%1=%2").arg(k.label, regs.join(','));
    }
    const RunResult put = ws.runHost(ws.project("raw.json", raw), sim.device(),
                                     QStringList{"--passes", "2"} + writes);
    ASSERT_EQ(put.exitCode, 0) << put.err.toStdString();

    // Read them typed; an untyped variable and the initial values (word w of station 1 reads
    // 1000 + w) read as before, a scaled one with its scale and offset.
    QJsonArray typed;
    for (const Known& k : kKnown) typed.append(typedVar(k));
    typed.append(rawVar("Plain", 3, 2));
    typed.append(QJsonObject{{"label", "Level"},
                             {"area", 3},
                             {"address", "10"},
                             {"count", 1},
                             {"type", "int16"},
                             {"scale", 0.1},
                             {"offset", -50},
                             {"unit", "%"}});
    typed.append(QJsonObject{
        {"label", "Count"}, {"area", 3}, {"address", "100"}, {"count", 2}, {"type", "uint32"}});
    const RunResult got =
        ws.runHost(ws.project("typed.json", typed), sim.device(), {"--passes", "2"});
    ASSERT_EQ(got.exitCode, 0) << got.err.toStdString();

    const QJsonObject values = ws.valuesByLabel();
    for (const Known& k : kKnown)
        EXPECT_EQ(jsonText(values[k.label].toObject()["values"].toArray().at(0)), k.json)
            << k.label;
    EXPECT_EQ(jsonText(values["Plain"].toObject()["values"]), "[1003,1004]");
    EXPECT_EQ(jsonText(values["Level"].toObject()["values"]), "[50.5]");  // 1005 x 0.1 - 50
    EXPECT_EQ(values["Level"].toObject()["unit"].toString(), "%");
    EXPECT_EQ(jsonText(values["Count"].toObject()["values"]), "[68813851]");  // 1050 x 65536 + 1051
    EXPECT_EQ(jsonText(values["I.CDAB"].toObject()["raw"]), "[7616,65534]");
}

TEST(GatewayTypedValues, TypedWritesReachTheSimulatorAsRawRegistersAndMisfitsAreRefused) {
    Workspace ws;
    Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());

    QJsonArray typed;
    QStringList writes;
    for (const Known& k : kKnown) {
        typed.append(typedVar(k));
        QString text = QString::fromLatin1(k.json);
        if (text.startsWith('"')) text = text.mid(1, text.size() - 2);
        writes << "--write" << QStringLiteral("%1=%2").arg(k.label, text);
    }
    typed.append(QJsonObject{{"label", "Setpoint"},
                             {"area", 3},
                             {"address", "120"},
                             {"count", 1},
                             {"type", "int16"},
                             {"scale", 0.1}});
    writes << "--write"
           << "Setpoint=-12.3";
    const QString project = ws.project("typed.json", typed);
    const RunResult put = ws.runHost(project, sim.device(), QStringList{"--passes", "2"} + writes);
    ASSERT_EQ(put.exitCode, 0) << put.err.toStdString();

    QJsonArray raw;
    for (const Known& k : kKnown) raw.append(rawVar(k.label, k.word, int(k.registers.size())));
    raw.append(rawVar("Setpoint", 60, 1));
    const RunResult got = ws.runHost(ws.project("raw.json", raw), sim.device(), {"--passes", "2"});
    ASSERT_EQ(got.exitCode, 0) << got.err.toStdString();
    const QJsonObject values = ws.valuesByLabel();
    for (const Known& k : kKnown) {
        QJsonArray expected;
        for (int r : k.registers) expected.append(r);
        EXPECT_EQ(values[k.label].toObject()["values"].toArray(), expected) << k.label;
    }
    EXPECT_EQ(values["Setpoint"].toObject()["values"].toArray(), QJsonArray{0xFF85});

    // A value that does not fit is refused before anything is sent: a usage error.
    const RunResult refused =
        ws.runHost(project, sim.device(), {"--passes", "1", "--write", "Setpoint=3276.8"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.contains("3276.8 gives the raw value 32768, which does not fit int16"))
        << refused.err.toStdString();
}
