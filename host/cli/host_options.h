// SPDX-License-Identifier: MIT
// The command line of tessal-host: its options (with those of the project's "line", "broker" and
// "http" sections placed before them), their checks, and --help.
#pragma once

#include "cli/gateway_options.h"
#include "engine/project_file.h"
#include "engine/write_tracker.h"
#include "line/frame_timing.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

namespace host {

constexpr int kExitOk = 0;
constexpr int kExitUnreachable = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStopped = 3;
constexpr int kExitValuesOut = 4;

struct HostOptions {
    QString library;
    QString project;
    QString port;
    LineFormat format;
    int timeoutMs = 300;
    qint64 silenceUs = -1;  // the default of the line format
    int turnaroundMs = 100;
    int quietMs = -1;  // the time-out
    bool sharedRetryCount = false;
    bool echo = false;
    bool repeatGuard = true;  // --repeat-guard on: the line learns its repeats
    int passes = 0;
    int intervalMs = 0;
    int writeMaxAgeMs = kDefaultWriteMaxAgeMs;
    QStringList writes;
    bool trace = false;
    bool plain = false;
    bool quiet = false;
    QString valuesOut;
    GatewayOptions gateway;
};

// Says `message` on stderr with the pointer to --help; returns kExitUsage.
int usageError(const QString& message);

// Parses the command line, with the options of the project's "line", "broker" and "http"
// sections before it, into *o, and loads the project into *project. Returns -1 to go on, or an exit code
// (--help and --version end here too).
int parseHostOptions(const QCoreApplication& app, HostOptions* o, Project* project);

}  // namespace host
