// SPDX-License-Identifier: MIT
// The fixture of the end-to-end suites that run tessal-host against tessal-plcsim: a project file
// from a list of variables, a host run, its values file and its statistics line.
#pragma once

#include "e2e_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace e2e {

struct Var {
    QString label;
    int area;
    QString address;
    int count;
    int station = -1;  // -1: none in the file (the default station)
};

// The driver's element address of a variable: bit address for areas 0-2, word address for area 3.
inline int elementAddress(const Var& v) {
    if (v.area == 3) return v.address.toInt() / 2;
    const QStringList parts = v.address.split('.');
    return parts[0].toInt() * 8 + parts[1].toInt();
}

inline QVector<int> initialValues(const Var& v, int station) {
    QVector<int> out;
    for (int i = 0; i < v.count; ++i)
        out << (v.area == 3 ? initialWord(station, elementAddress(v) + i)
                            : initialBit(station, v.area, elementAddress(v) + i));
    return out;
}

struct HostStats {
    long framesSent = -1, repliesGood = -1, retries = -1, failures = -1;
};

class HostPlcTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString& name) const { return dir.filePath(name); }

    QString writeProject(const QJsonObject& settings, const QVector<Var>& vars,
                         const QString& name = "project.json") {
        QJsonArray list;
        for (const Var& v : vars) {
            QJsonObject o{
                {"label", v.label}, {"area", v.area}, {"address", v.address}, {"count", v.count}};
            if (v.station >= 0) o["station"] = v.station;
            list.append(o);
        }
        const QString file = path(name);
        EXPECT_TRUE(writeFile(
            file,
            QJsonDocument(QJsonObject{{"settings", settings}, {"variables", list}}).toJson()));
        return file;
    }

    // Runs the host on `device` with the project; the values go to values.json. Quiet, but with
    // --plain among `extra`.
    RunResult runHost(const QString& project, const QString& device, const QStringList& extra) {
        QStringList args{
            "--library", DRIVER_LIBRARY_PATH, "--project",         project,        "--port",
            device,      "--values-out",      path("values.json"), "--timeout-ms", "1000"};
        // Quiet unless the table or the notes are to be seen.
        if (!extra.contains("--plain")) args << "--quiet";
        args += extra;
        return run(HOST_PATH, args, 90000);
    }

    QMap<QString, QVector<int>> values() const {
        QMap<QString, QVector<int>> out;
        const QJsonObject root = readJsonFile(path("values.json"));
        for (const QJsonValue& v : root["variables"].toArray()) {
            QVector<int> vals;
            for (const QJsonValue& x : v.toObject()["values"].toArray()) vals << x.toInt();
            out[v.toObject()["label"].toString()] = vals;
        }
        return out;
    }

    static HostStats statsLine(const QString& out) {
        static const QRegularExpression re(
            R"(^stats: frames sent (\d+), replies good (\d+), retries (\d+), failures (\d+), loss \d+\.\d%, strays \d+, late replies \d+, echoes \d+$)",
            QRegularExpression::MultilineOption);
        const QRegularExpressionMatch m = re.match(out);
        HostStats s;
        if (m.hasMatch()) {
            s.framesSent = m.captured(1).toLong();
            s.repliesGood = m.captured(2).toLong();
            s.retries = m.captured(3).toLong();
            s.failures = m.captured(4).toLong();
        }
        return s;
    }

    void expectInitialValues(const QVector<Var>& vars, int station, const char* context) {
        const auto got = values();
        for (const Var& v : vars)
            EXPECT_EQ(got.value(v.label), initialValues(v, v.station > 0 ? v.station : station))
                << context << ": " << v.label.toStdString();
    }

    QTemporaryDir dir;
};

}  // namespace e2e
