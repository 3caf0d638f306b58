// SPDX-License-Identifier: MIT
// Typed values in the host's output: the table's text and the --values-out file show the
// engineering value (with its unit), the file keeps the raw registers beside it.
#include "cli/live_view.h"
#include "cli/values_file.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace host;

namespace {

ValueRow row(const QString& label, const QVector<int>& registers, ValueType type,
             const QString& unit, double scale = 1) {
    ValueRow r;
    r.label = label;
    r.area = 3;
    r.address = QStringLiteral("0");
    r.values = registers;
    if (type != ValueType::Raw) {
        r.typed = true;
        r.format.type = type;
        r.format.unit = unit;
        r.format.scale = scale;
        QByteArray image;
        for (int x : registers) image.append(char(x & 0xFF)).append(char(x >> 8));
        r.value = decodeValue(r.format, 3, registers.size(), image);
    }
    return r;
}

}  // namespace

TEST(TypedOutput, TableAndValuesFileShowEngineeringValues) {
    const QVector<ValueRow> rows = {
        row("Flow", {0x449A, 0x5000}, ValueType::Float32, "m3/h"),
        row("Temp", {0xFF85}, ValueType::Int16, "degC", 0.1),
        row("Pair", {1, 2}, ValueType::Int16, QString()),
        row("Raw", {1000, 1001}, ValueType::Raw, QString()),
    };
    EXPECT_EQ(rowValueText(rows[0]).toStdString(), "1234.5 m3/h");
    EXPECT_EQ(rowValueText(rows[1]).toStdString(), "-12.3 degC");
    EXPECT_EQ(rowValueText(rows[2]).toStdString(), "1 2");
    EXPECT_EQ(rowValueText(rows[3]).toStdString(), "1000 1001");

    const QJsonArray vars =
        QJsonDocument::fromJson(valuesJson(rows, PollStats())).object()["variables"].toArray();
    ASSERT_EQ(vars.size(), 4);
    const QJsonObject flow = vars[0].toObject();
    EXPECT_EQ(flow["values"].toArray(), QJsonArray{1234.5});
    EXPECT_EQ(flow["raw"].toArray(), (QJsonArray{0x449A, 0x5000}));
    EXPECT_EQ(flow["type"].toString(), "float32");
    EXPECT_EQ(flow["unit"].toString(), "m3/h");
    EXPECT_EQ(flow["count"].toInt(), 2);  // registers
    EXPECT_EQ(vars[1].toObject()["values"].toArray(), QJsonArray{-12.3});
    EXPECT_EQ(vars[2].toObject()["values"].toArray(), (QJsonArray{1, 2}));
    const QJsonObject raw = vars[3].toObject();
    EXPECT_EQ(raw["values"].toArray(), (QJsonArray{1000, 1001}));
    EXPECT_FALSE(raw.contains("raw"));
    EXPECT_FALSE(raw.contains("type"));
}

TEST(TypedOutput, ElementsThatAreNotThePlcsShowAsUnknownInTableAndFile) {
    // Two float32 elements over four registers: the first element's second register was never
    // read, the second element is fully read; a string is unknown as soon as one register is.
    ValueRow pair = row("Pair", {0x449A, 0x5000, 0x3FC0, 0x0000}, ValueType::Float32, "bar");
    pair.sources = {ValueSource::Read, ValueSource::Unknown, ValueSource::Read,
                    ValueSource::Written};
    markUnknownElements(&pair);
    EXPECT_EQ(rowValueText(pair).toStdString(), "? 1.5 bar");

    ValueRow name = row("Name", {0x4142, 0x4344}, ValueType::String, QString());
    name.sources = {ValueSource::Read, ValueSource::Unconfirmed};
    markUnknownElements(&name);
    EXPECT_EQ(rowValueText(name).toStdString(), "?");

    ValueRow raw = row("Raw", {7, 8}, ValueType::Raw, QString());
    raw.sources = {ValueSource::Unconfirmed, ValueSource::Written};
    EXPECT_EQ(rowValueText(raw).toStdString(), "? 8*");

    const QJsonArray vars = QJsonDocument::fromJson(valuesJson({pair, name, raw}, PollStats()))
                                .object()["variables"]
                                .toArray();
    ASSERT_EQ(vars.size(), 3);
    EXPECT_EQ(vars[0].toObject()["values"].toArray(), (QJsonArray{QJsonValue(), 1.5}));
    EXPECT_EQ(vars[0].toObject()["raw"].toArray(), (QJsonArray{0x449A, QJsonValue(), 0x3FC0, 0}));
    EXPECT_EQ(vars[1].toObject()["values"].toArray(), QJsonArray{QJsonValue()});
    EXPECT_EQ(vars[2].toObject()["values"].toArray(), (QJsonArray{QJsonValue(), 8}));
}

// A value read from a reply that may have been a copy is uncertain in the values file, with the
// reason, and marked in the table; the file and the closing statistics line carry the repeats the
// line delivered and the guard it keeps (the line says so only once it repeated or the guard grew).
TEST(TypedOutput, UncertainValuesTheRepeatsAndTheGuardAreShown) {
    ValueRow r = row("Raw", {1000, 1001}, ValueType::Raw, QString());
    r.quality = Quality::Uncertain;
    r.qualityReason = QLatin1String(qualityReasonText(Quality::Uncertain));
    ValueRow good = row("Good", {7}, ValueType::Raw, QString());
    good.quality = Quality::Good;
    PollStats stats;
    stats.guardUs = stats.baseGuardUs = 1823;
    const QString clean = statsLine(stats);
    EXPECT_TRUE(clean.endsWith("echoes 0")) << clean.toStdString();
    stats.repeats = 12;
    stats.guardUs = 5125;
    EXPECT_TRUE(statsLine(stats).endsWith("echoes 0, repeats 12, guard 5.13 ms"))
        << statsLine(stats).toStdString();

    const QJsonObject root = QJsonDocument::fromJson(valuesJson({r, good}, stats)).object();
    const QJsonObject v = root["variables"].toArray()[0].toObject();
    EXPECT_EQ(v["quality"].toString(), "uncertain");
    EXPECT_EQ(v["reason"].toString(), r.qualityReason);
    EXPECT_EQ(root["variables"].toArray()[1].toObject()["quality"].toString(), "good");
    EXPECT_FALSE(root["variables"].toArray()[1].toObject().contains("reason"));
    EXPECT_EQ(root["stats"].toObject()["repeats"].toInt(), 12);
    EXPECT_DOUBLE_EQ(root["stats"].toObject()["guardMs"].toDouble(), 5.125);
    EXPECT_TRUE(formatValues(r) == "1000 1001");
}
