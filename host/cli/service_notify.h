// SPDX-License-Identifier: MIT
// What tessal-host tells the service manager when it runs as a systemd service (Type=notify,
// WatchdogSec=; host/service/tessal-host@.service): READY=1 once the line is open and the first
// pass is done, WATCHDOG=1 while the polling loop makes progress, a STATUS= line, STOPPING=1.
// ServiceObserver is the poller's side of it: an observer of the passes.
// The messages go through libsystemd's sd_notify; outside a service manager (no NOTIFY_SOCKET),
// or in a build without libsystemd, every call does nothing.
#pragma once

#include "engine/pass_observer.h"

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

// Hands the poller's progress to the notifier: ready after the first pass (a pass needs the line
// open), the watchdog kept alive by the loop's progress. It reads no values.
class ServiceObserver : public PassObserver {
public:
    ServiceObserver(ServiceNotifier& notifier, const QString& status)
        : notifier_(notifier), status_(status) {}
    bool wantsRows() const override { return false; }
    void passEnded(const PassModel& pass) override {
        if (pass.kind == PassKind::Pass && !notifier_.isReady()) notifier_.ready(status_);
        notifier_.alive();
    }
    void alive() override { notifier_.alive(); }

private:
    ServiceNotifier& notifier_;
    QString status_;
};

}  // namespace host
