// SPDX-License-Identifier: MIT
// Project files as tessal-host reads them: the parser never crashes, and every project it accepts
// makes the driver build read blocks that lie inside the PLC's address map and within what a
// standard Modbus device takes (2000 bits, 125 registers a read).
#include "driver/tessal_driver.h"
#include "fuzz_check.h"
#include "engine/project_file.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

namespace {

// The most elements one input has decoded by the checks below.
constexpr qint64 kDecodedElements = 1 << 20;

QJsonValue number(FuzzedDataProvider& in, int lo, int hi) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return in.ConsumeFloatingPoint<double>();
    case 1: return double(in.ConsumeIntegral<int64_t>());
    case 2: return QString::number(in.ConsumeIntegral<int16_t>());
    default: return in.ConsumeIntegralInRange<int>(lo, hi);
    }
}

QString address(FuzzedDataProvider& in, int area) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return QString::fromStdString(in.ConsumeRandomLengthString(12));
    case 1:
        return QString::number(in.ConsumeIntegral<uint32_t>()) + QStringLiteral(".") +
               QString::number(in.ConsumeIntegralInRange<int>(0, 9));
    default:
        if (area == 3) return QString::number(2 * in.ConsumeIntegralInRange<int>(0, 26000));
        return QString::number(in.ConsumeIntegralInRange<int>(0, 8200)) + QStringLiteral(".") +
               QString::number(in.ConsumeIntegralInRange<int>(0, 7));
    }
}

// Mostly a project of the right shape, with values at and beyond every limit.
QByteArray projectJson(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        return QByteArray::fromStdString(in.ConsumeRandomLengthString(512));
    QJsonObject settings;
    if (in.ConsumeBool()) settings.insert(QStringLiteral("maxBlockLength"), number(in, 0, 130));
    if (in.ConsumeBool()) settings.insert(QStringLiteral("multiStation"), number(in, 0, 1));
    if (in.ConsumeBool()) settings.insert(QStringLiteral("frameVariant"), number(in, 0, 1));
    if (in.ConsumeBool()) settings.insert(QStringLiteral("defaultStation"), number(in, 0, 250));
    QJsonArray vars;
    const int n = in.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < n; ++i) {
        const int area = in.ConsumeIntegralInRange<int>(0, 4);
        QJsonObject v;
        v.insert(QStringLiteral("label"), QStringLiteral("v%1").arg(i));
        v.insert(QStringLiteral("area"), area);
        v.insert(QStringLiteral("address"), address(in, area));
        v.insert(QStringLiteral("count"), number(in, 0, 3000));
        if (in.ConsumeBool()) v.insert(QStringLiteral("station"), number(in, 0, 250));
        // The typed fields, mostly well-formed, sometimes of the wrong kind or out of range.
        static const char* kTypes[] = {"bool",  "int16",  "uint16",  "int32",  "uint32", "float32",
                                       "int64", "uint64", "float64", "string", "Int16",  ""};
        static const char* kOrders[] = {"ABCD", "CDAB", "BADC", "DCBA", "abcd", "AB"};
        if (in.ConsumeBool())
            v.insert(
                QStringLiteral("type"),
                in.ConsumeIntegralInRange<int>(0, 15) == 0
                    ? QJsonValue(in.ConsumeIntegral<int>())
                    : QJsonValue(QLatin1String(kTypes[in.ConsumeIntegralInRange<int>(0, 11)])));
        if (in.ConsumeBool())
            v.insert(QStringLiteral("wordOrder"),
                     QLatin1String(kOrders[in.ConsumeIntegralInRange<int>(0, 5)]));
        if (in.ConsumeBool())
            v.insert(QStringLiteral("scale"), in.ConsumeBool()
                                                  ? QJsonValue(in.ConsumeFloatingPoint<double>())
                                                  : QJsonValue(QStringLiteral("2")));
        if (in.ConsumeBool()) v.insert(QStringLiteral("offset"), in.ConsumeFloatingPoint<double>());
        if (in.ConsumeBool())
            v.insert(QStringLiteral("unit"),
                     QString::fromStdString(in.ConsumeRandomLengthString(12)));
        if (in.ConsumeBool())
            v.insert(QStringLiteral("writable"),
                     in.ConsumeBool() ? QJsonValue(in.ConsumeBool()) : QJsonValue(1));
        vars.append(v);
    }
    // Now and then a plant-sized project: up to a few thousand more variables, made from a seed
    // (the input alone would run out), spread over the whole map or piled onto one place, with
    // counts up to the whole area, so that a rebuild whose cost follows anything but its result
    // shows as a slow input.
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        std::minstd_rand rng(in.ConsumeIntegral<uint32_t>());
        const int more = in.ConsumeIntegralInRange<int>(1, 3000);
        const bool piled = in.ConsumeBool();
        const bool whole = in.ConsumeBool();
        // Mostly at the smallest block lengths, where a definition stands for the most requests.
        if (in.ConsumeBool())
            settings.insert(QStringLiteral("maxBlockLength"), in.ConsumeIntegralInRange<int>(1, 4));
        // Where each area's polled elements end in the map (whole bytes for the bit areas).
        static const int kEnd[] = {55528, 65528, 55208, 25435};
        for (int i = 0; i < more; ++i) {
            const int area = int(rng() % 4);
            const int at = piled ? 0 : int(rng() % unsigned(kEnd[area]));
            QJsonObject v;
            v.insert(QStringLiteral("label"), QStringLiteral("p%1").arg(i));
            v.insert(QStringLiteral("area"), area);
            v.insert(QStringLiteral("address"),
                     area == 3
                         ? QString::number(2 * at)
                         : QString::number(at / 8) + QLatin1Char('.') + QString::number(at % 8));
            v.insert(QStringLiteral("count"),
                     whole ? kEnd[area] - at : std::min(kEnd[area] - at, int(1 + rng() % 64)));
            if (rng() % 2) v.insert(QStringLiteral("station"), int(1 + rng() % 4));
            vars.append(v);
        }
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("settings"), settings},
                                     {QStringLiteral("variables"), vars}})
        .toJson(QJsonDocument::Compact);
}

// The first data address of an area's reads in the PLC's map.
int readBase(int area) {
    switch (area) {
    case 0: return 10001;
    case 1: return 1;
    case 2: return 10321;
    default: return 30101;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const QByteArray json = projectJson(in);
    host::Project project;
    QString error;
    if (!host::parseProject(json, QStringLiteral("p.json"), &project, &error)) {
        FUZZ_CHECK(error.startsWith(QLatin1String("p.json: ")));
        return 0;
    }
    FUZZ_CHECK(!project.variables.isEmpty());
    // Every typed variable taken has a format that fits it, and its image decodes to as many
    // elements as the format says. At most kDecodedElements elements an input are decoded: the
    // variables of a plant-sized project that span a whole area (up to a hundred million elements
    // in all) would make the check itself the input's time-out.
    qint64 decoded = 0;
    for (const host::ProjectVariable& v : project.variables) {
        FUZZ_CHECK(host::checkFormat(v.format, v.area, v.count).isEmpty());
        FUZZ_CHECK(std::isfinite(v.format.scale) && std::isfinite(v.format.offset));
        decoded += v.count;
        if (decoded > kDecodedElements) continue;
        const QByteArray zeros(v.area == 3 ? 2 * v.count : v.count, '\0');
        FUZZ_CHECK(host::decodeValue(v.format, v.area, v.count, zeros).elements.size() ==
                   host::elementCount(v.format, v.area, v.count));
    }

    ComInfo ci{};
    ci.maxBlockLength = project.settings.maxBlockLength;
    ci.defaultStation = project.settings.defaultStation;
    ci.retryLimit = project.settings.retryLimit;
    ci.multiStation = project.settings.multiStation;
    ci.frameVariant = project.settings.frameVariant;
    ci.writeMode = project.settings.writeMode;
    QList<PlcVarDef> defs;
    for (const host::ProjectVariable& v : project.variables) {
        if (!project.isPolled(v)) continue;
        PlcVarDef d{};
        d.area = uint8_t(v.area);
        d.station = uint8_t(project.effectiveStation(v));
        d.addressText = v.address;
        d.label = v.label;
        d.count = v.count;
        defs.append(d);
    }
    auto driver = std::make_unique<NorvadTessal>();
    driver->SetComInfo(&ci);
    driver->ReCreatReadVarList(&defs);
    for (const PlcVar& block : driver->cyclicReadList) {
        FUZZ_CHECK(block.area >= 0 && block.area <= 3);
        FUZZ_CHECK(block.count >= 1 && block.address >= 0);
        const qint64 first = qint64(readBase(block.area)) + block.address;
        const qint64 elements = block.area == 3 ? qint64(block.count) : 8 * qint64(block.count);
        FUZZ_CHECK(first + elements - 1 <= 65535);
        FUZZ_CHECK(block.area == 3 ? elements <= 125 : elements <= 2000);
    }
    return 0;
}
