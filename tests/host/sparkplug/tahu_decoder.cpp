// SPDX-License-Identifier: MIT
#include "tahu_decoder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace tahu {

namespace {

QString modulesDir() {
    const QString env = qEnvironmentVariable("NT_SPARKPLUG_NODE_MODULES");
    return env.isEmpty() ? QStringLiteral(NT_SPARKPLUG_NODE_MODULES) : env;
}

QString nodePath() { return QStandardPaths::findExecutable(QStringLiteral("node")); }

QByteArray runNode(const QStringList& args, const QByteArray& input, bool* ok) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NODE_PATH"), modulesDir());
    p.setProcessEnvironment(env);
    p.start(nodePath(), QStringList{QStringLiteral(NT_SPARKPLUG_DECODER)} + args);
    *ok = p.waitForStarted(10000);
    if (*ok) {
        p.write(input);
        p.closeWriteChannel();
        *ok =
            p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    if (!*ok)
        ADD_FAILURE() << "node " << NT_SPARKPLUG_DECODER << ": "
                      << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput();
}

}  // namespace

bool nodeAvailable(QString* why) {
    if (!nodePath().isEmpty()) return true;
    *why = QStringLiteral(
        "node is not installed: the checks against Eclipse Tahu's Sparkplug decoder are skipped "
        "(./run test installs Debian's nodejs and npm)");
    return false;
}

bool packageAvailable(QString* why) {
    const QString dir = modulesDir();
    if (QFileInfo::exists(dir + QStringLiteral("/sparkplug-payload/package.json"))) return true;
    *why = QStringLiteral(
               "the sparkplug-payload package is not in \"%1\": install it with ./run test, or "
               "point NT_SPARKPLUG_NODE_MODULES at a node_modules folder that has it")
               .arg(dir);
    return false;
}

namespace {

bool writeFile(const QString& name, const QByteArray& bytes) {
    QFile f(name);
    if (f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size()) return true;
    ADD_FAILURE() << "cannot write " << name.toStdString();
    return false;
}

QVector<QJsonObject> linesOf(const QByteArray& text) {
    QVector<QJsonObject> out;
    for (const QByteArray& line : text.split('\n'))
        if (!line.isEmpty()) out.append(QJsonDocument::fromJson(line).object());
    return out;
}

}  // namespace

QVector<QJsonObject> decode(const QVector<QByteArray>& payloads) {
    QTemporaryDir dir;
    QStringList files;
    for (int k = 0; k < payloads.size(); ++k) {
        const QString name = dir.filePath(QStringLiteral("p%1.bin").arg(k));
        if (!writeFile(name, payloads[k])) return {};
        files << name;
    }
    if (files.isEmpty()) return {};
    bool ok = false;
    const QVector<QJsonObject> out = linesOf(runNode(files, QByteArray(), &ok));
    if (ok && out.size() != payloads.size())
        ADD_FAILURE() << "the decoder printed " << out.size() << " payloads of " << payloads.size();
    return out;
}

QVector<QJsonObject> Stream::decode(const QVector<QPair<QString, QByteArray>>& messages) {
    if (messages.isEmpty()) return {};
    QTemporaryDir dir;
    const QString aliases = dir.filePath(QStringLiteral("aliases.json"));
    if (!writeFile(aliases, aliases_)) return {};
    QStringList args{QStringLiteral("--stream"), aliases};
    for (int k = 0; k < messages.size(); ++k) {
        const QString name = dir.filePath(QStringLiteral("p%1.bin").arg(k));
        if (!writeFile(name, messages[k].second)) return {};
        args << messages[k].first << name;
    }
    bool ok = false;
    QVector<QJsonObject> out = linesOf(runNode(args, QByteArray(), &ok));
    if (!ok || out.size() != messages.size() + 1) {
        ADD_FAILURE() << "the decoder printed " << out.size() << " lines for " << messages.size()
                      << " payloads";
        return {};
    }
    aliases_ = QJsonDocument(out.takeLast().value(QStringLiteral("aliases")).toObject())
                   .toJson(QJsonDocument::Compact);
    return out;
}

QJsonObject decode(const QByteArray& payload) {
    const QVector<QJsonObject> all = decode(QVector<QByteArray>{payload});
    return all.isEmpty() ? QJsonObject() : all.first();
}

QByteArray encode(const QByteArray& json) {
    bool ok = false;
    return runNode(QStringList{QStringLiteral("--encode")}, json, &ok);
}

}  // namespace tahu
