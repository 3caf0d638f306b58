// SPDX-License-Identifier: MIT
// What the end-to-end benchmarks do with the processes they start: a tessal-plcsim that is ready
// to serve, and the CPU time a process has used.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

// Starts BUILD/tessal-plcsim with `args` (its stderr dropped) and waits for its READY line.
// False when it never came.
inline bool startBenchSim(QProcess* sim, const QString& build, const QStringList& args) {
    sim->setStandardErrorFile(QProcess::nullDevice());
    sim->start(build + QStringLiteral("/tessal-plcsim"), args);
    QByteArray out;
    while (sim->waitForReadyRead(10000)) {
        out += sim->readAllStandardOutput();
        if (out.contains("READY\n")) return true;
    }
    return false;
}

// CPU seconds of a process so far, all its threads (the MQTT client's network thread too): the
// nanoseconds on a CPU of every task in /proc/PID/task/*/schedstat (clock ticks of
// /proc/PID/stat are too coarse for a process that sleeps most of the time). -1: it is gone.
inline double processCpuSeconds(qint64 pid) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    double ns = 0;
    bool any = false;
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (!f.open(QIODevice::ReadOnly)) continue;
        ns += f.readAll().split(' ').value(0).toDouble();
        any = true;
    }
    return any ? ns / 1e9 : -1;
}
