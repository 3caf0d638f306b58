// SPDX-License-Identifier: MIT
#include "realistic_project.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

// Eight bits to a byte: bit 805 becomes "100.5", because 805 / 8 is 100 with 5 left over.
QString bitText(int bit) { return QStringLiteral("%1.%2").arg(bit / 8).arg(bit % 8); }

// Appends one variable per bit number. The same byte.bit text goes into label and address, so
// station 1, group DI, bit 805 gives label "S1.DI.100.5" and address "100.5". Labels stay unique
// only while no bit is repeated within a station and group.
void addBits(Project& p, int station, int area, const QString& group, const QVector<int>& bits) {
    for (int bit : bits) {
        ProjectVar v;
        v.label = QStringLiteral("S%1.%2.%3").arg(station).arg(group, bitText(bit));
        v.area = area;
        v.address = bitText(bit);
        v.count = 1;
        v.station = station;
        p.vars.append(v);
    }
}

// The label carries the word number but the address does not: word 100 of group TOT on station 1
// is labelled "S1.TOT.100" and has address "200". Here count is the length of each variable in
// words, not how many variables are added.
void addWords(Project& p, int station, const QString& group, const QVector<int>& words, int count) {
    for (int word : words) {
        ProjectVar v;
        v.label = QStringLiteral("S%1.%2.%3").arg(station).arg(group).arg(word);
        v.area = 3;
        v.address = QString::number(2 * word);  // the byte number of the word
        v.count = count;
        v.station = station;
        p.vars.append(v);
    }
}

// Returns n numbers, not the numbers up to n: range(500, 10, 20) runs from 500 to 680.
QVector<int> range(int first, int n, int step = 1) {
    QVector<int> out;
    for (int i = 0; i < n; ++i) out.append(first + i * step);
    return out;
}

}  // namespace

// Each station gets the same 237 variables, 138 bits and 99 word variables, added station by
// station. An empty station list gives a project without variables and default station 1.
Project realisticProject(const QVector<int>& stations, int maxBlockLength) {
    Project p;
    p.maxBlockLength = maxBlockLength;
    p.defaultStation = stations.isEmpty() ? 1 : stations.first();
    p.multiStation = stations.size() > 1 ? 1 : 0;
    for (int s : stations) {
        // Discrete inputs: limit switches and sensors, a card of 8, a few spread ones.
        addBits(p, s, 0, QStringLiteral("DI"), range(0, 40));
        addBits(p, s, 0, QStringLiteral("DI"), range(160, 8));
        addBits(p, s, 0, QStringLiteral("DI"), {800, 805, 810, 1047});
        // Coils: motor and valve commands, an alarm group, spread service bits.
        addBits(p, s, 1, QStringLiteral("Q"), range(0, 32));
        addBits(p, s, 1, QStringLiteral("Q"), range(80, 16));
        addBits(p, s, 1, QStringLiteral("Q"), {400, 404, 481, 491, 640, 966});
        // Area 2: operator push buttons and lamps.
        addBits(p, s, 2, QStringLiteral("M"), range(0, 24));
        addBits(p, s, 2, QStringLiteral("M"), range(320, 8));
        // Words: analog values, two-word totals, set points, recipe strings, status words.
        addWords(p, s, QStringLiteral("AI"), range(0, 60), 1);
        // The step equals the length, so the 20 totals fill words 100 to 139 without a gap or an
        // overlap. The four strings below do the same with 8 words each from word 1000, while the
        // set points lie 20 words apart.
        addWords(p, s, QStringLiteral("TOT"), range(100, 20, 2), 2);
        addWords(p, s, QStringLiteral("SP"), range(500, 10, 20), 1);
        addWords(p, s, QStringLiteral("TXT"), range(1000, 4, 8), 8);
        addWords(p, s, QStringLiteral("ST"), {2000, 2001, 2010, 2011, 2050}, 1);
    }
    return p;
}

// The keys must match those in readProjectFile, which replaces a missing one with a default and
// reports nothing. An existing file is overwritten, and error may be null.
bool writeProjectFile(const Project& project, const QString& path, QString* error) {
    QJsonObject settings{{"maxBlockLength", project.maxBlockLength},
                         {"defaultStation", project.defaultStation},
                         {"retryLimit", 2},
                         {"multiStation", project.multiStation},
                         {"frameVariant", 0},
                         {"linkId", 0},
                         {"writeMode", 2}};
    QJsonArray vars;
    for (const ProjectVar& v : project.vars)
        vars.append(QJsonObject{{"label", v.label},
                                {"area", v.area},
                                {"address", v.address},
                                {"count", v.count},
                                {"station", v.station}});
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error) *error = f.errorString();
        return false;
    }
    f.write(QJsonDocument(QJsonObject{{"settings", settings}, {"variables", vars}}).toJson());
    return true;
}

// *project is assigned only at the end, so a failure leaves the caller's project as it was. A file
// without "variables" still succeeds and gives an empty list.
bool readProjectFile(const QString& path, Project* project, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error) *error = f.errorString();
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &parseError);
    if (!doc.isObject()) {
        if (error) *error = parseError.errorString();
        return false;
    }
    const QJsonObject settings = doc.object().value("settings").toObject();
    Project p;
    p.maxBlockLength = settings.value("maxBlockLength").toInt(16);
    p.defaultStation = settings.value("defaultStation").toInt(1);
    p.multiStation = settings.value("multiStation").toInt(0);
    const QJsonArray vars = doc.object().value("variables").toArray();
    for (const QJsonValue& value : vars) {
        const QJsonObject o = value.toObject();
        ProjectVar v;
        v.label = o.value("label").toString();
        v.area = o.value("area").toInt();
        v.address = o.value("address").toString();
        v.count = o.value("count").toInt(1);
        // Variables without a station take the project's default, which is why the settings are
        // read before this loop.
        v.station = o.value("station").toInt(p.defaultStation);
        p.vars.append(v);
    }
    *project = p;
    return true;
}

// Keeps the order of project.vars, so definition i belongs to variable i.
QList<PlcVarDef> definitions(const Project& project) {
    QList<PlcVarDef> defs;
    for (const ProjectVar& v : project.vars) {
        PlcVarDef d{};
        // Area and station are narrowed to 8 bits, so both must lie within 0 to 255; a station of
        // 256 would turn into 0.
        d.area = uint8_t(v.area);
        d.station = uint8_t(v.station);
        d.addressText = v.address;
        d.label = v.label;
        d.count = v.count;
        defs.append(d);
    }
    return defs;
}

// The retry limit and write mode are fixed here and not taken from the project, since
// readProjectFile does not load them. They equal the values writeProjectFile stores, so change
// both places together.
ComInfo settingsOf(const Project& project) {
    ComInfo info{};
    info.maxBlockLength = project.maxBlockLength;
    info.defaultStation = project.defaultStation;
    info.retryLimit = 2;
    info.multiStation = project.multiStation;
    info.writeMode = 2;
    return info;
}

// Areas 0 and 2 share function 2; readStartAddress gives them bases 320 apart.
int readFunction(int area) { return area == 1 ? 1 : area == 3 ? 4 : 2; }

// Adds the base of the area and keeps 16 bits: address 40 in area 0 gives 10041, and in area 3 a
// sum of 65536 wraps to 0. Any area other than 0, 1 or 2 is treated as area 3.
int readStartAddress(int area, int address) {
    switch (area) {
    case 0: return (address + 10001) & 0xFFFF;
    case 1: return (address + 1) & 0xFFFF;
    case 2: return (address + 10321) & 0xFFFF;
    default: return (address + 30101) & 0xFFFF;
    }
}

// Options not given keep the values the caller put in args. After a false return the message has
// already been printed and args may be partly filled.
bool parsePollArgs(int argc, char** argv, const char* usage, const ExtraOption& extra,
                   PollArgs* args) {
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (!std::strcmp(argv[i], "--project") && more) {
            args->projectPath = QString::fromLocal8Bit(argv[++i]);
        } else if (!std::strcmp(argv[i], "--port") && more) {
            args->port = argv[++i];
        } else if (!std::strcmp(argv[i], "--passes") && more) {
            args->passes = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--timeout-ms") && more) {
            // An option that comes last without its value fails the "more" test, so it is offered
            // to extra and otherwise ends in the usage message.
            args->timeoutMs = std::atoi(argv[++i]);
        } else if (const int used = extra ? extra(argv, i, argc) : 0) {
            // extra returns how many arguments it used, 0 meaning not recognised. The loop adds
            // one itself, so an option with a value returns 2 and i moves on by 1 here.
            i += used - 1;
        } else {
            std::fprintf(
                stderr, "usage: %s --project FILE --port DEVICE [--passes N] [--timeout-ms T] %s\n",
                argv[0], usage);
            return false;
        }
    }
    // atoi gives 0 for text that is not a number, so "--passes abc" is refused here too.
    if (args->projectPath.isEmpty() || !args->port || args->passes < 1) {
        std::fprintf(stderr, "--project, --port and a positive --passes are required\n");
        return false;
    }
    QString error;
    if (!readProjectFile(args->projectPath, &args->project, &error)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(args->projectPath), qPrintable(error));
        return false;
    }
    return true;
}

}  // namespace bench
