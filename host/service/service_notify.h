// SPDX-License-Identifier: MIT
// What tessal-host tells the service manager when it runs as a systemd service (Type=notify,
// WatchdogSec=; host/service/tessal-host@.service): READY=1 once the line is open and the first
// pass is done, WATCHDOG=1 while the polling loop makes progress, a STATUS= line, STOPPING=1.
// The messages go through libsystemd's sd_notify; outside a service manager (no NOTIFY_SOCKET),
// or in a build without libsystemd, every call does nothing.
#pragma once

#include <QString>

#include <chrono>

namespace host {

class ServiceNotifier {
public:
    // Reads NOTIFY_SOCKET and the watchdog the manager asked of this process (WATCHDOG_USEC,
    // WATCHDOG_PID) once.
    ServiceNotifier();

    // A service manager listens.
    bool supervised() const { return supervised_; }
    // The watchdog interval in microseconds; 0 when there is no watchdog for this process.
    qint64 watchdogUs() const { return watchdogUs_; }

    // The service is up: READY=1 with `status`, sent once; later calls only set the status.
    void ready(const QString& status);
    bool isReady() const { return ready_; }
    void status(const QString& text);
    // The polling loop made progress. Pings the watchdog, at most every quarter of its interval,
    // so that a loop of many passes a second sends a few messages, and a loop that stops (a hung
    // line or poller) sends none and is restarted by the manager.
    void alive();
    // The service is shutting down.
    void stopping();

private:
    bool send(const QByteArray& message);

    bool supervised_ = false;
    bool ready_ = false;
    qint64 watchdogUs_ = 0;
    std::chrono::steady_clock::time_point lastPing_;
    bool pinged_ = false;
};

}  // namespace host
