// SPDX-License-Identifier: MIT
// A realistic PLC project for the measuring programs, its project file, and the blocks that the
// driver builds from it.
//
// The project file has the form tessal-host reads: {"settings": {...}, "variables": [{"label",
// "area", "address", "count", "station"}, ...]}. Only the public host header is used here, so
// programs that load the driver library can use it too; driver_blocks.h gives the blocks the
// driver builds from a project.
#pragma once

#include "norvad_tessal.h"

#include <QList>
#include <QString>
#include <QVector>

#include <functional>

namespace bench {

struct ProjectVar {
    QString label;
    int area = 0;
    QString address;  // "byte.bit" for areas 0-2, decimal byte number for area 3
    int count = 1;    // bits (areas 0-2) or words (area 3)
    int station = 1;
};

struct Project {
    int maxBlockLength = 16;
    int defaultStation = 1;
    int multiStation = 0;
    QVector<ProjectVar> vars;
};

// The same plant section on every station given: per station 52 discrete inputs, 54 coils,
// 32 area-2 bits and 99 word variables (single words, two-word values, strings, status words),
// in clusters with gaps as PLC programs lay them out. Multi-station when more than one station.
Project realisticProject(const QVector<int>& stations, int maxBlockLength);

bool writeProjectFile(const Project& project, const QString& path, QString* error);
bool readProjectFile(const QString& path, Project* project, QString* error);

QList<PlcVarDef> definitions(const Project& project);
ComInfo settingsOf(const Project& project);

// The PLC address map of read requests: Modbus function and 16-bit data address of a read entry
// (bit areas: address in bits; word area: address in words).
int readFunction(int area);
int readStartAddress(int area, int address);

// The command line of the side-by-side pollers: --project FILE --port DEVICE [--passes N]
// [--timeout-ms T], and the options a poller adds itself. `extra(argv, i, argc)` takes argv[i]
// when it is one of those and returns how many arguments it used (0: not its option).
struct PollArgs {
    QString projectPath;
    const char* port = nullptr;
    int passes = 10;
    int timeoutMs = 300;
    Project project;
};
using ExtraOption = std::function<int(char** argv, int i, int argc)>;
// Parses the command line and reads the project file; on a usage or file error it prints the
// message (with `usage`, the poller's own options) and returns false: exit with 2.
bool parsePollArgs(int argc, char** argv, const char* usage, const ExtraOption& extra,
                   PollArgs* args);

}  // namespace bench
