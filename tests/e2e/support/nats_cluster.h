// SPDX-License-Identifier: MIT
// A clustered MQTT broker of the test's own: nats-server (Debian's 2.9) nodes on loopback ports,
// joined in one cluster by routes to each other, each with JetStream (which keeps the MQTT
// sessions, QoS 1 messages and retained messages, replicated across the nodes) and an MQTT
// listener. Started and stopped by the test; a node can be killed (SIGKILL) and started again.
//
// Each node's configuration, as a site would write it (docs/GATEWAY.md has the same):
//
//   server_name: n1
//   listen: 127.0.0.1:CLIENT_PORT
//   jetstream { store_dir: "DIR/n1" }
//   cluster { name: tessal, listen: 127.0.0.1:ROUTE_PORT, routes: [nats://127.0.0.1:ROUTE_1, ...] }
//   mqtt { listen: 127.0.0.1:MQTT_PORT }
#pragma once

#include <QProcess>
#include <QString>

#include <memory>
#include <vector>

namespace gateway_e2e {

class NatsCluster {
public:
    // `dir` holds the nodes' configurations, JetStream folders and logs.
    NatsCluster(const QString& dir, int nodes = 3);
    ~NatsCluster();
    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;

    // Whether nats-server is installed (a test without it is skipped).
    static bool available();
    // Starts every node; true once each node's MQTT listener takes a QoS 1 message (the
    // cluster has its JetStream leader and the MQTT streams).
    bool start();
    // Kills node `n` (0-based) with SIGKILL, as a crash or a power cut would.
    void kill(int n);
    // Starts node `n` again, with its configuration and JetStream folder; true once it takes
    // MQTT again.
    bool restart(int n);
    int mqttPort(int n) const { return nodes_[size_t(n)].mqttPort; }
    int size() const { return int(nodes_.size()); }
    // A node's log so far (for a failure's message).
    QString log(int n) const;

private:
    struct Node {
        int clientPort = 0;
        int routePort = 0;
        int mqttPort = 0;
        QString config;
        QString logFile;
        std::unique_ptr<QProcess> process;
    };
    bool launch(int n);
    bool takesMqtt(int n, int timeoutMs);

    QString dir_;
    std::vector<Node> nodes_;
};

}  // namespace gateway_e2e
