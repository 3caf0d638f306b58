// SPDX-License-Identifier: MIT
// Helpers of the gateway's end-to-end tests: a scratch directory with project files, tessal-host
// runs against it, and the broker and subscribers of the MQTT tests.
#pragma once

#include "e2e_support.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QTemporaryDir>

#include <memory>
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

namespace gateway_e2e {

// A loopback TCP port that nothing listens on just now.
int freePort();
// True once something accepts connections on 127.0.0.1:`port`, within `timeoutMs`.
bool waitForListener(int port, int timeoutMs);

// A mosquitto broker of the test's own, on a loopback port of its own (config file in `dir`).
class Broker {
public:
    // `extra`: more lines of configuration (password file, say), in place of anonymous access.
    explicit Broker(const QString& dir, int port = 0, const QString& extra = QString());
    ~Broker();
    bool start();  // (again) on the same port
    void stop();
    bool ready() const { return ready_; }
    int port() const { return port_; }
    qint64 pid() const { return process_ ? process_->processId() : 0; }

private:
    QString dir_;
    int port_;
    QString extra_;
    bool ready_ = false;
    std::unique_ptr<e2e::ChildProcess> process_;
};

// mosquitto_sub -v on `topic`: every message as one "TOPIC PAYLOAD" line.
class Subscriber {
public:
    // `extra`: more mosquitto_sub options (TLS, user and password).
    Subscriber(int port, const QString& topic, const QStringList& extra = {});
    ~Subscriber();
    bool ready() const { return ready_; }
    // All lines so far.
    QStringList lines();
    // Waits until a line starts with `start` (and contains `part`); returns it, or an empty text.
    QString waitFor(const QString& start, const QString& part = QString(), int timeoutMs = 10000);
    // Lines that start with `start`.
    QStringList linesFor(const QString& start);
    qint64 pid() const { return process_->processId(); }

private:
    std::unique_ptr<e2e::ChildProcess> process_;
    QString buffer_;
    QStringList lines_;
    bool ready_ = false;
};

// mosquitto_pub, QoS 1; true when it ran through.
bool publish(int port, const QString& topic, const QByteArray& payload, bool retain = false);
// mosquitto_pub -l, QoS 1: every payload as one message on `topic`, as fast as the client sends.
bool publishAll(int port, const QString& topic, const QList<QByteArray>& payloads);

// tessal-host as a background process, stopped with SIGTERM.
class HostProcess {
public:
    explicit HostProcess(const QStringList& args);
    ~HostProcess();
    // Sends SIGTERM and waits; returns the exit code (-1 when it had to be killed).
    int stop();
    // Ends it with SIGKILL, as a crash would, and waits.
    void kill();
    QString errors();  // stderr so far
    bool waitForError(const QString& text, int timeoutMs);
    qint64 pid() const { return process_->processId(); }

private:
    std::unique_ptr<e2e::ChildProcess> process_;
    QString stderr_;
};

// The payload of a "TOPIC PAYLOAD" line as a JSON object (empty when it is none).
QJsonObject payloadObject(const QString& line);

// The host's lines of `stderr` that contain `part`, and how many lines of the log they stand
// for: each one, and N more for a line the log limiter ends with "... and N more like it".
QStringList logLinesWith(const QString& stderrText, const QString& part);
int linesStoodFor(const QStringList& lines);

}  // namespace gateway_e2e
