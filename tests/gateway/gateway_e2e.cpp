/*
 * Writes project files into a scratch directory, runs the host program on them and reads back the
 * values it saved. The path project() returns goes to runHost(), whose fixed arguments send the
 * values to values.json; valuesByLabel() reads that same file, so it is of use only after a run.
 */
#include "gateway_e2e.h"

#include <QJsonDocument>

namespace gateway_e2e {

std::string jsonText(const QJsonValue& v) {
    if (v.isArray()) return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact).toStdString();
    if (v.isObject()) return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact).toStdString();
    // A scalar: wrapped in an array and unwrapped again.
    const QByteArray a = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    // QJsonDocument takes only an array or an object: 5 becomes [5], and dropping the first and
    // last byte leaves 5.
    return a.mid(1, a.size() - 2).toStdString();
}

Workspace::Workspace() = default;

QString Workspace::project(const QString& name, const QJsonArray& variables, const QJsonObject& settings) {
    QJsonObject root{{"variables", variables}};
    if (!settings.isEmpty()) root["settings"] = settings;
    const QString file = path(name);
    e2e::writeFile(file, QJsonDocument(root).toJson());
    return file;
}

QStringList Workspace::hostArgs(const QString& project, const QString& port) const {
    return {"--library", DRIVER_LIBRARY_PATH, "--project", project, "--port", port,
            "--values-out", path("values.json"), "--quiet", "--timeout-ms", "1000"};
}

RunResult Workspace::runHost(const QString& project, const QString& port, const QStringList& extra,
                             int timeoutMs) {
    return e2e::run(HOST_PATH, hostArgs(project, port) + extra, timeoutMs);
}

QJsonObject Workspace::valuesByLabel() const {
    QJsonObject out;
    const QJsonObject root = e2e::readJsonFile(path("values.json"));
    // Of two variables with the same label, the later one is kept.
    for (const QJsonValue& v : root["variables"].toArray())
        out[v.toObject()["label"].toString()] = v.toObject();
    return out;
}

}  // namespace gateway_e2e
