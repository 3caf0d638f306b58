// SPDX-License-Identifier: MIT
#include "cli/service_notify.h"

#if defined(NT_HOST_SYSTEMD)
#    include <systemd/sd-daemon.h>
#endif

#include <QByteArray>

#include <cstdlib>

namespace host {

ServiceNotifier::ServiceNotifier() {
#if defined(NT_HOST_SYSTEMD)
    const char* socket = std::getenv("NOTIFY_SOCKET");
    supervised_ = socket != nullptr && socket[0] != '\0';
    uint64_t usec = 0;
    // 0 keeps WATCHDOG_USEC and WATCHDOG_PID in the environment: they are read here once.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdogUs_ = static_cast<qint64>(usec);
#endif
}

bool ServiceNotifier::send(const QByteArray& message) {
#if defined(NT_HOST_SYSTEMD)
    if (!supervised_) return false;
    return sd_notify(0, message.constData()) > 0;
#else
    (void)message;
    return false;
#endif
}

namespace {

// A STATUS= line: one line of text, as systemctl status shows it.
QByteArray statusLine(const QString& text) {
    QByteArray line = text.toUtf8();
    line.replace('\n', ' ');
    return "STATUS=" + line;
}

}  // namespace

void ServiceNotifier::ready(const QString& status) {
    if (!supervised_) return;
    if (ready_) {
        this->status(status);
        return;
    }
    ready_ = true;
    send("READY=1\n" + statusLine(status));
}

void ServiceNotifier::status(const QString& text) {
    if (supervised_) send(statusLine(text));
}

void ServiceNotifier::alive() {
    if (!supervised_ || watchdogUs_ <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (pinged_ && now - lastPing_ < std::chrono::microseconds(watchdogUs_ / 4)) return;
    pinged_ = true;
    lastPing_ = now;
    send("WATCHDOG=1");
}

void ServiceNotifier::stopping() {
    if (supervised_) send("STOPPING=1");
}

}  // namespace host
