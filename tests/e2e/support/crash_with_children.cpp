// SPDX-License-Identifier: MIT
// A test process that dies with its children running, for e2e_children: it starts a simulator, a
// broker, tessal-host polling the one and publishing to the other, and a subscriber, prints their
// process ids and kills itself with the signal it is given.
//
//   e2e_crash_with_children SIGNAL DIR      DIR: a scratch directory for the project and the broker
#include "gateway_e2e.h"

#include <QCoreApplication>
#include <QDir>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SIGNAL DIR\n", argv[0]);
        return 2;
    }
    const int signal = std::atoi(argv[1]);
    const QDir dir(QString::fromLocal8Bit(argv[2]));

    e2e::Sim sim({"--quiet"});
    gateway_e2e::Broker broker(dir.path());
    if (!sim.ready() || !broker.ready()) {
        std::fprintf(stderr, "the simulator or the broker did not start\n");
        return 1;
    }
    const QString project = dir.filePath(QStringLiteral("project.json"));
    e2e::writeFile(project,
                   R"({"variables": [{"label": "W", "area": 3, "address": "0", "count": 1}]})");
    gateway_e2e::HostProcess host({"--library", DRIVER_LIBRARY_PATH, "--project", project, "--port",
                                   sim.device(), "--quiet", "--passes", "0", "--mqtt",
                                   QStringLiteral("mqtt://127.0.0.1:%1/crash").arg(broker.port())});
    gateway_e2e::Subscriber sub(broker.port(), QStringLiteral("crash/#"));
    // Each one running when the test dies: the host's first value has reached the subscriber.
    if (sub.waitFor(QStringLiteral("crash/W "), QString(), 30000).isEmpty()) {
        std::fprintf(stderr, "no value from the host: %s\n", qPrintable(host.errors()));
        return 1;
    }
    std::printf("tessal-plcsim %lld\nmosquitto %lld\ntessal-host %lld\nmosquitto_sub %lld\n",
                sim.pid(), broker.pid(), host.pid(), sub.pid());
    std::fflush(stdout);
    std::raise(signal);
    return 1;
}
