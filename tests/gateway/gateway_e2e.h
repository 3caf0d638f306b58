// Helpers of the gateway's end-to-end tests: a scratch directory with project files, tessal-host
// runs against it, and the broker and subscribers of the MQTT tests.
#pragma once

#include "e2e_support.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QTemporaryDir>

#include <string>

namespace gateway_e2e {

using e2e::RunResult;
using e2e::Sim;

// A JSON value as compact text, for comparisons that print readably.
std::string jsonText(const QJsonValue& v);

class Workspace {
public:
    Workspace();
    QString path(const QString& name) const { return dir_.filePath(name); }
    // Writes a project of `variables` (and `settings`) to `name`; returns its path.
    QString project(const QString& name, const QJsonArray& variables,
                    const QJsonObject& settings = QJsonObject());
    // Runs tessal-host to its end; --values-out goes to values.json.
    RunResult runHost(const QString& project, const QString& port, const QStringList& extra,
                      int timeoutMs = 60000);
    // The host's arguments for a run: driver, project, port, values file, quiet, time-out.
    QStringList hostArgs(const QString& project, const QString& port) const;
    // values.json of the last run, each variable's object under its label.
    QJsonObject valuesByLabel() const;

private:
    QTemporaryDir dir_;
};

}  // namespace gateway_e2e
