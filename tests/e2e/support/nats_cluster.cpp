// SPDX-License-Identifier: MIT
#include "nats_cluster.h"

#include "gateway_e2e.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>

namespace gateway_e2e {

// Picks the ports of all nodes before writing any file, since every configuration lists the route
// ports of the whole cluster, the node's own included. Nothing is started here. The files are
// written once and used again by each launch, so a restarted node comes back on the same ports and
// store folder.
NatsCluster::NatsCluster(const QString& dir, int nodes) : dir_(dir), nodes_(size_t(nodes)) {
    for (Node& n : nodes_) {
        n.clientPort = freePort();
        n.routePort = freePort();
        n.mqttPort = freePort();
    }
    QStringList routes;
    for (const Node& n : nodes_) routes << QStringLiteral("nats://127.0.0.1:%1").arg(n.routePort);
    // The index is 0-based but the name counts from 1: node 0 is n1, with n1.conf, n1.log and the
    // store folder n1 in dir_.
    for (size_t k = 0; k < nodes_.size(); ++k) {
        Node& n = nodes_[k];
        const QString name = QStringLiteral("n%1").arg(k + 1);
        n.config = QDir(dir_).filePath(name + QStringLiteral(".conf"));
        n.logFile = QDir(dir_).filePath(name + QStringLiteral(".log"));
        e2e::writeFile(n.config, QStringLiteral("server_name: %1\n"
                                                "listen: 127.0.0.1:%2\n"
                                                "jetstream { store_dir: \"%3\" }\n"
                                                "cluster {\n"
                                                "  name: tessal\n"
                                                "  listen: 127.0.0.1:%4\n"
                                                "  routes: [%5]\n"
                                                "}\n"
                                                "mqtt { listen: 127.0.0.1:%6 }\n")
                                     .arg(name)
                                     .arg(n.clientPort)
                                     .arg(QDir(dir_).filePath(name))
                                     .arg(n.routePort)
                                     .arg(routes.join(QStringLiteral(", ")))
                                     .arg(n.mqttPort)
                                     .toUtf8());
    }
}

// Nodes that were never launched or have already ended are skipped. The others are stopped one
// after another, each with up to 5 s to end on SIGTERM and a further 2 s after SIGKILL.
NatsCluster::~NatsCluster() {
    for (Node& n : nodes_) {
        if (!n.process || n.process->state() == QProcess::NotRunning) continue;
        n.process->terminate();
        if (!n.process->waitForFinished(5000)) {
            n.process->kill();
            n.process->waitForFinished(2000);
        }
    }
}

bool NatsCluster::available() {
    return !QStandardPaths::findExecutable(QStringLiteral("nats-server")).isEmpty();
}

bool NatsCluster::launch(int k) {
    Node& n = nodes_[size_t(k)];
    // Replacing the QProcess destroys the former one, which kills its server if that still runs.
    n.process.reset(new QProcess);
    // Both streams append to one file, so the log of a restarted node still holds what it wrote
    // before it was killed.
    n.process->setStandardOutputFile(n.logFile, QIODevice::Append);
    n.process->setStandardErrorFile(n.logFile, QIODevice::Append);
    n.process->start(QStringLiteral("nats-server"), {QStringLiteral("-c"), n.config});
    // True means only that the program was started; takesMqtt() tells whether the node serves.
    return n.process->waitForStarted(5000);
}

bool NatsCluster::takesMqtt(int k, int timeoutMs) {
    // A QoS 1 message through the node: the CONNACK and the PUBACK need the cluster's JetStream
    // (a leader, and the streams of the MQTT sessions).
    QElapsedTimer t;
    t.start();
    // The limit is checked only before an attempt, so one begun just in time can overrun it by the
    // 10 s given to the publisher.
    while (t.elapsed() < timeoutMs) {
        if (waitForListener(mqttPort(k), 1000)) {
            QProcess pub;
            pub.start(QStringLiteral("mosquitto_pub"),
                      {"-h", "127.0.0.1", "-p", QString::number(mqttPort(k)), "-q", "1", "-t",
                       QStringLiteral("probe/n%1").arg(k + 1), "-m", "ready"});
            // The exit code counts only after a normal exit. A publisher that cannot be started
            // also fails here, and is tried again until the time is up.
            if (pub.waitForFinished(10000) && pub.exitStatus() == QProcess::NormalExit &&
                pub.exitCode() == 0)
                return true;
        }
        QThread::msleep(200);
    }
    return false;
}

bool NatsCluster::start() {
    // All nodes are launched before the first is probed: JetStream needs a majority to elect its
    // leader, 2 of 3 nodes, so probing n1 while it is alone would use up its 60 s.
    for (int k = 0; k < size(); ++k)
        if (!launch(k)) return false;
    for (int k = 0; k < size(); ++k)
        if (!takesMqtt(k, 60000)) return false;
    return true;
}

void NatsCluster::kill(int k) {
    Node& n = nodes_[size_t(k)];
    if (!n.process) return;
    n.process->kill();
    // Waits for the end, so that the ports are free for restart() and the destructor finds the
    // node not running.
    n.process->waitForFinished(5000);
}

bool NatsCluster::restart(int k) { return launch(k) && takesMqtt(k, 60000); }

QString NatsCluster::log(int k) const {
    QFile f(nodes_[size_t(k)].logFile);
    // Gives an empty text when the file cannot be opened, as before the first launch.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace gateway_e2e
