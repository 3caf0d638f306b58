// SPDX-License-Identifier: MIT
// The mosquitto broker that a gateway benchmark starts: on a free loopback port, anonymous,
// without persistence, its output dropped; `extra` adds lines to its configuration.
#pragma once

#include "free_port.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>

// Starts `broker` with a configuration written into `work`; *port is where it listens. False
// (with a line on stderr) when it did not start.
inline bool startBenchBroker(const QTemporaryDir& work, QProcess* broker, int* port,
                             const QString& extra = QString()) {
    *port = freeLoopbackPort();
    const QString conf = work.filePath(QStringLiteral("mosquitto.conf"));
    QFile f(conf);
    if (!f.open(QIODevice::WriteOnly) ||
        f.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\n%2")
                    .arg(*port)
                    .arg(extra)
                    .toUtf8()) < 0) {
        std::fprintf(stderr, "cannot write the broker's configuration\n");
        return false;
    }
    f.close();
    broker->setStandardOutputFile(QProcess::nullDevice());
    broker->setStandardErrorFile(QProcess::nullDevice());
    broker->start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), conf});
    if (!broker->waitForStarted(5000)) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return false;
    }
    return true;
}
