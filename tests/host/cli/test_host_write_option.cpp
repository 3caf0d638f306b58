// SPDX-License-Identifier: MIT
// --write LABEL=VALUE: parsing against the project and the bytes handed to SetRegisterData.
#include "engine/project_file.h"
#include "cli/write_option.h"

#include <gtest/gtest.h>

#include <QStringList>

using host::Project;
using host::WriteAnswer;

namespace {

Project sampleProject() {
    Project p;
    QString error;
    const bool ok = host::parseProject(R"({"variables": [
        {"label": "Door.Closed", "area": 0, "address": "0.0", "count": 1},
        {"label": "Pump1.Run", "area": 1, "address": "0.0", "count": 1},
        {"label": "Lamps", "area": 2, "address": "1.0", "count": 4},
        {"label": "Tank.Setpoint", "area": 3, "address": "40", "count": 1},
        {"label": "Recipe", "area": 3, "address": "200", "count": 3},
        {"label": "Flow", "area": 3, "address": "60", "count": 2, "type": "float32", "wordOrder": "CDAB"},
        {"label": "Temp", "area": 3, "address": "64", "count": 1, "type": "int16", "scale": 0.1},
        {"label": "Valve", "area": 1, "address": "1.0", "count": 1, "type": "bool"}]})",
                                       QStringLiteral("p.json"), &p, &error);
    EXPECT_TRUE(ok) << error.toStdString();
    return p;
}

QByteArray bytes(std::initializer_list<int> list) {
    QByteArray b;
    for (int x : list) b.append(static_cast<char>(x));
    return b;
}

}  // namespace

TEST(HostWriteValues, EncodesBitsAndWordsAsTheDriverTakesThem) {
    const Project p = sampleProject();
    struct Case {
        const char* arg;
        int variable;
        QVector<int> values;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"Pump1.Run=1", 1, {1}, bytes({1})},
        {"Lamps=1,0,1,1", 2, {1, 0, 1, 1}, bytes({1, 0, 1, 1})},
        {"Lamps=0x1", 2, {1}, bytes({1})},  // a shorter list writes the first bits
        {"Tank.Setpoint=1234", 3, {1234}, bytes({0xD2, 0x04})},  // low byte first
        {"Tank.Setpoint=0xBEEF", 3, {0xBEEF}, bytes({0xEF, 0xBE})},
        {"Tank.Setpoint=-1", 3, {0xFFFF}, bytes({0xFF, 0xFF})},
        {"Tank.Setpoint=65535", 3, {0xFFFF}, bytes({0xFF, 0xFF})},
        {"Recipe=1, 2 ,0x300", 4, {1, 2, 0x300}, bytes({1, 0, 2, 0, 0, 3})},
        {"Recipe=7", 4, {7}, bytes({7, 0})},
        // Engineering values, converted back to raw registers: 1234.5 is 0x449A5000.
        {"Flow=1234.5", 5, {0x5000, 0x449A}, bytes({0x00, 0x50, 0x9A, 0x44})},
        {"Temp=-12.3", 6, {0xFF85}, bytes({0x85, 0xFF})},
        {"Valve=true", 7, {1}, bytes({1})},
    };
    for (const Case& c : cases) {
        WriteAnswer a;
        QString error;
        ASSERT_TRUE(host::parseWrite(QLatin1String(c.arg), p, &a, &error))
            << c.arg << ": " << error.toStdString();
        const host::WriteRequest& w = a.request();
        EXPECT_EQ(w.variable, c.variable) << c.arg;
        EXPECT_EQ(w.values, c.values) << c.arg;
        EXPECT_EQ(w.bytes.toHex().toStdString(), c.bytes.toHex().toStdString()) << c.arg;
        EXPECT_EQ(w.count(), c.values.size()) << c.arg;
    }
}

TEST(HostWriteValues, RefusesWhatCannotBeWritten) {
    const Project p = sampleProject();
    struct Case {
        const char* arg;
        const char* message;
    };
    const Case cases[] = {
        {"Pump1.Run", "expected LABEL=VALUE"},
        {"=1", "expected LABEL=VALUE"},
        {"Pump9.Run=1", "no variable \"Pump9.Run\""},
        {"Door.Closed=1", "area 0 (discrete inputs), which cannot be written"},
        {"Pump1.Run=2", "2 is not a bit value: true, false, 1 or 0"},
        {"Pump1.Run=1,0", "2 values for a variable of 1"},
        {"Tank.Setpoint=65536", "65536 does not fit a 16-bit register"},
        {"Tank.Setpoint=-32769", "-32769 does not fit a 16-bit register"},
        {"Tank.Setpoint=12ab", "\"12ab\" is not a number"},
        {"Tank.Setpoint=", "empty value"},
        {"Tank.Setpoint=0x", "\"0x\" is not a number"},
        {"Tank.Setpoint=+5", "\"+5\" is not a number"},
        {"Recipe=1,,2", "empty value"},
        {"Tank.Setpoint=1.5", "1.5 does not fit a 16-bit register"},
        {"Temp=3276.8", "\"Temp\": 3276.8 gives the raw value 32768, which does not fit int16"},
        {"Flow=1e39", "\"Flow\": 1e+39 does not fit float32"},
        {"Valve=2", "\"Valve\": 2 is not a bit value"},
    };
    for (const Case& c : cases) {
        WriteAnswer w;
        QString error;
        EXPECT_FALSE(host::parseWrite(QLatin1String(c.arg), p, &w, &error)) << c.arg;
        EXPECT_TRUE(error.startsWith(QStringLiteral("--write %1: ").arg(QLatin1String(c.arg))))
            << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.message)))
            << c.arg << " -> " << error.toStdString();
    }
}

// The edges of a register value, and labels that hold "=" themselves.
TEST(HostWriteValues, TakesTheWholeRangeOfARegisterAndLabelsWithEquals) {
    Project p;
    QString error;
    ASSERT_TRUE(host::parseProject(R"({"variables": [
        {"label": "Mode", "area": 3, "address": "0", "count": 1},
        {"label": "Mode=Auto", "area": 3, "address": "2", "count": 1}]})",
                                   QStringLiteral("p.json"), &p, &error))
        << error.toStdString();
    struct Case {
        const char* arg;
        int variable;
        int value;
    };
    const Case cases[] = {
        // Negative values are held as 16-bit two's complement.
        {"Mode=-32768", 0, 32768},
        {"Mode=65535", 0, 65535},
        {"Mode=Auto=7", 1, 7},
        {"Mode=Auto=-1", 1, 65535},
    };
    for (const Case& c : cases) {
        WriteAnswer w;
        ASSERT_TRUE(host::parseWrite(QLatin1String(c.arg), p, &w, &error))
            << c.arg << ": " << error.toStdString();
        EXPECT_EQ(w.request().variable, c.variable) << c.arg;
        EXPECT_EQ(w.request().values, QVector<int>{c.value}) << c.arg;
    }
    WriteAnswer w;
    EXPECT_FALSE(host::parseWrite(QStringLiteral("Mode=-32769"), p, &w, &error));
    EXPECT_FALSE(host::parseWrite(QStringLiteral("Mode=Manual=1"), p, &w, &error));
    EXPECT_TRUE(error.contains(QLatin1String("\"Manual=1\" is not a number")))
        << error.toStdString();
}

// How many write requests a --write becomes: a count of 0 would let a write pass as confirmed
// before anything was sent.
TEST(HostWriteValues, AWriteGoesOutInPiecesOfMaxBlockLengthWords) {
    Project p;
    QString error;
    ASSERT_TRUE(host::parseProject(R"({"settings": {"maxBlockLength": 4}, "variables": [
        {"label": "W", "area": 3, "address": "0", "count": 9},
        {"label": "B", "area": 1, "address": "0.0", "count": 9}]})",
                                   QStringLiteral("p.json"), &p, &error))
        << error.toStdString();
    struct Case {
        const char* arg;
        int pieces;
    };
    const Case cases[] = {
        {"W=1", 1},
        {"W=1,2,3", 1},
        {"W=1,2,3,4", 1},
        {"W=1,2,3,4,5", 2},
        {"W=1,2,3,4,5,6,7,8,9", 3},
        {"B=1", 1},
        {"B=1,0,1", 3},
    };
    for (const Case& c : cases) {
        WriteAnswer w;
        ASSERT_TRUE(host::parseWrite(QLatin1String(c.arg), p, &w, &error)) << error.toStdString();
        EXPECT_EQ(w.request().pieces, c.pieces) << c.arg;
    }
}

// Writes that the driver's write list cannot hold at once, or a record frame cannot carry, are
// refused before anything is sent, with the reason.
TEST(HostWriteValues, WritesThatDoNotFitAreRefusedWhole) {
    auto project = [](int frameVariant, int maxBlockLength) {
        Project p;
        QString error;
        const QByteArray json =
            QStringLiteral(R"({"settings": {"frameVariant": %1, "maxBlockLength": %2},
            "variables": [{"label": "Coils", "area": 1, "address": "0.0", "count": 1100},
                          {"label": "More", "area": 2, "address": "0.0", "count": 30},
                          {"label": "Words", "area": 3, "address": "0", "count": 200}]})")
                .arg(frameVariant)
                .arg(maxBlockLength)
                .toUtf8();
        EXPECT_TRUE(host::parseProject(json, QStringLiteral("p.json"), &p, &error))
            << error.toStdString();
        return p;
    };
    auto ones = [](const char* label, int n) {
        QStringList v;
        for (int i = 0; i < n; ++i) v << QStringLiteral("1");
        return QStringLiteral("%1=%2").arg(QLatin1String(label), v.join(QLatin1Char(',')));
    };
    struct Case {
        const char* name;
        int frameVariant;
        int maxBlockLength;
        QStringList writes;
        const char* refusal;  // null: accepted
    };
    const Case cases[] = {
        {"1024 coils", 0, 16, {ones("Coils", 1024)}, nullptr},
        {"1100 coils", 0, 16, {ones("Coils", 1100)}, "the driver's write list holds 1024"},
        {"together too many",
         0,
         16,
         {ones("Coils", 1000), ones("More", 25)},
         "with the earlier writes that is 1025"},
        {"words in blocks", 0, 16, {ones("Words", 200)}, nullptr},
        {"record frame, 116 words a piece", 1, 116, {ones("Words", 200)}, nullptr},
        {"record frame, 117 words a piece",
         1,
         117,
         {ones("Words", 200)},
         "at most 233 value bytes"},
        {"Modbus frame, 123 words a piece", 0, 123, {ones("Words", 200)}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Project p = project(c.frameVariant, c.maxBlockLength);
        QVector<WriteAnswer> writes;
        QString error;
        // A write that cannot fit on its own is refused as it is parsed; together, before any
        // is sent.
        bool fits = true;
        for (const QString& arg : c.writes) {
            WriteAnswer w;
            fits = fits && host::parseWrite(arg, p, &w, &error);
            writes << w;
        }
        fits = fits && host::checkWritesFit(writes, p, &error);
        EXPECT_EQ(fits, c.refusal == nullptr) << error.toStdString();
        if (c.refusal) {
            EXPECT_TRUE(error.contains(QLatin1String(c.refusal))) << error.toStdString();
        }
    }
}
