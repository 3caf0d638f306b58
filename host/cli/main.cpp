// SPDX-License-Identifier: MIT
// tessal-host: polls a PLC through the Norvad-Tessal driver over a serial line, as an HMI
// runtime does, and shows the values live.
//
// Exit codes: 0 success; 1 the PLC could not be reached (no good reply at all, a --write that
// was not confirmed, or the port could not be opened while --passes was given); 2 usage errors;
// 3 stopped by SIGINT/SIGTERM before the --passes were done; 4 --values-out could not be written.

#include "cli/console_observer.h"
#include "cli/gateway.h"
#include "cli/host_options.h"
#include "cli/live_view.h"
#include "cli/service_notify.h"
#include "cli/stop_signal.h"
#include "cli/values_file.h"
#include "cli/write_option.h"
#include "engine/driver_api.h"
#include "engine/poller.h"
#include "engine/project_file.h"
#include "engine/write_queue.h"
#include "line/port_factory.h"
#include "line/rtu_line.h"

#include <QCoreApplication>

#include <algorithm>
#include <limits>

#include <cstdio>

#if defined(Q_OS_UNIX)
#    include <unistd.h>
#endif

namespace {

bool stdoutIsTerminal() {
#if defined(Q_OS_UNIX)
    return isatty(STDOUT_FILENO) == 1;
#else
    return false;
#endif
}

// The driver converts the address texts itself; it must agree with the project's reading.
bool checkAddressesWithDriver(const host::DriverApi& api, const host::Project& project,
                              const QString& fileName, QString* error) {
    for (int i = 0; i < project.variables.size(); ++i) {
        const host::ProjectVariable& v = project.variables[i];
        const int converted = api.PLCAddressChangeIntef(v.area, &v.address);
        if (converted != v.bitOrWord) {
            *error = QStringLiteral(
                         "%1: variables[%2] (\"%3\"): the driver reads address \"%4\" as %5, "
                         "not %6")
                         .arg(fileName)
                         .arg(i)
                         .arg(v.label, v.address)
                         .arg(converted)
                         .arg(v.bitOrWord);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a stop signal that comes while the host is still starting (reading its files,
    // loading the driver) is a stop request too, taken when the run begins.
    host::installStopSignals();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessal-host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NT_VERSION));

    host::HostOptions o;
    host::Project project;
    const int parsed = host::parseHostOptions(app, &o, &project);
    if (parsed >= 0) return parsed;

    QString error;
    host::PollOptions poll;
    poll.passes = o.passes;
    poll.intervalMs = o.intervalMs;
    poll.writeMaxAgeMs = o.writeMaxAgeMs;
    poll.trace = o.trace;
    poll.sharedRetryCount = o.sharedRetryCount;
    for (const QString& w : o.writes) {
        host::WriteAnswer req;
        if (!host::parseWrite(w, project, &req, &error)) return host::usageError(error);
        const int variable = req.request().variable;
        for (const host::WriteAnswer& earlier : poll.writes)
            if (earlier.request().variable == variable)
                return host::usageError(QStringLiteral("--write %1: \"%2\" is written twice")
                                            .arg(w, project.variables[variable].label));
        poll.writes.append(req);
    }
    if (!host::checkWritesFit(poll.writes, project, &error)) return host::usageError(error);

    host::DriverLibrary driver;
    if (!driver.load(o.library, &error)) return host::usageError(error);
    if (!checkAddressesWithDriver(driver.api(), project, o.project, &error))
        return host::usageError(error);

    if (o.format.dataBits == 7)
        std::fprintf(stderr,
                     "tessal-host: warning: 7 data bits cannot carry the 8-bit bytes of the "
                     "frames; expect failed replies\n");
    if (o.quietMs >= 0 && o.quietMs < o.timeoutMs)
        std::fprintf(stderr,
                     "tessal-host: warning: --quiet-ms %d is shorter than the time-out (%d ms): a "
                     "reply that comes more than %d ms after its time-out is taken for the next "
                     "request's reply when both have the same shape; --quiet-ms %d (the default) "
                     "holds off replies up to a time-out late\n",
                     o.quietMs, o.timeoutMs, o.quietMs, o.timeoutMs);

    host::LineSettings lineSettings;
    lineSettings.portName = o.port;
    lineSettings.format = o.format;
    lineSettings.timeoutMs = o.timeoutMs;
    lineSettings.silenceUs = o.silenceUs;
    lineSettings.turnaroundMs = o.turnaroundMs;
    lineSettings.echo = o.echo;
    lineSettings.quietMs = o.quietMs;
    lineSettings.repeatGuard = o.repeatGuard;
    std::unique_ptr<host::LinePort> linePort = host::makeLinePort(&lineSettings, &error);
    if (!linePort) return host::usageError(QStringLiteral("--port %1: %2").arg(o.port, error));
    host::RtuLine line(lineSettings, std::move(linePort));

    line.setWakeFd(host::stopWakeFd());
    line.setStopCheck([] { return host::stopRequested(); });

    if (!line.open(&error) && o.passes > 0) {
        std::fprintf(stderr, "tessal-host: %s\n", error.toLocal8Bit().constData());
        std::printf("%s\n", host::statsLine(host::PollStats()).toLocal8Bit().constData());
        return host::kExitUnreachable;
    }

    const host::ViewMode mode = o.quiet ? host::ViewMode::Quiet
                                : (o.plain || o.trace || !stdoutIsTerminal())
                                    ? host::ViewMode::Plain
                                    : host::ViewMode::Terminal;
    // The silence that ends a reply, as the line waits it (over TCP and with --silence-ms 0 no gap
    // is kept between frames).
    const QString title =
        QStringLiteral("tessal-host  %1  %2 %3%4%5  silence %6 ms%7  time-out %8 ms%9")
            .arg(o.port)
            .arg(o.format.baud)
            .arg(o.format.dataBits)
            .arg(QLatin1Char(o.format.parity))
            .arg(o.format.stopBits)
            .arg(line.replySilenceUs() / 1000.0, 0, 'f', 2)
            .arg(line.silenceUs() == 0 ? QStringLiteral(", no gap between frames") : QString())
            .arg(o.timeoutMs)
            .arg(o.passes == 0 ? QStringLiteral("  (Ctrl-C ends)") : QString());
    host::LiveView view(mode, title);
    if (mode == host::ViewMode::Plain) view.note(title);

    host::WriteQueue writes;
    host::Gateway gateway;
    // The page waits for a write's outcome longer than the write may wait for the line and its
    // tries take: a write still open when it answers "pending" can no longer be executed.
    {
        const qint64 tries = qint64(std::max(0, project.settings.retryLimit)) + 1;
        const qint64 quiet = o.quietMs >= 0 ? o.quietMs : o.timeoutMs;
        o.gateway.page.writeWaitMs = int(std::min<qint64>(
            std::max<qint64>(10000, o.writeMaxAgeMs + tries * (o.timeoutMs + quiet) + 1000),
            std::numeric_limits<int>::max()));
    }
    if (!gateway.start(
            o.gateway, project, writes,
            [](const QString& m) {
                std::fprintf(stderr, "tessal-host: %s\n", m.toLocal8Bit().constData());
            },
            &error))
        return host::usageError(error);
    host::ConsoleObserver console(view);
    poll.observers.append(&console);
    for (host::PassObserver* o : gateway.observers()) poll.observers.append(o);
    poll.queue = &writes;

    // Under a service manager (systemd, Type=notify): ready once the line is open and the first
    // pass is done; the watchdog is kept alive while the loop makes progress.
    host::ServiceNotifier service;
    const int quietMs = o.quietMs >= 0 ? o.quietMs : o.timeoutMs;
    if (service.watchdogUs() > 0 &&
        2 * (qint64(o.timeoutMs) + quietMs + 1000) * 1000 > service.watchdogUs())
        std::fprintf(stderr,
                     "tessal-host: warning: the watchdog (%lld ms) is short for one exchange "
                     "(time-out %d ms, quiet time %d ms): raise WatchdogSec=\n",
                     static_cast<long long>(service.watchdogUs() / 1000), o.timeoutMs, quietMs);
    host::ServiceObserver serviceObserver(
        service, QStringLiteral("polling %1: %2 variable%3, %4")
                     .arg(o.port)
                     .arg(project.variables.size())
                     .arg(project.variables.size() == 1 ? QString() : QStringLiteral("s"))
                     .arg(o.intervalMs > 0 ? QStringLiteral("a pass every %1 ms").arg(o.intervalMs)
                                           : QStringLiteral("passes back to back")));
    if (service.supervised()) poll.observers.append(&serviceObserver);

    host::Poller poller(driver.api(), line, project, poll);
    const host::PollEnd end = poller.run([] { return host::stopRequested(); });
    service.stopping();
    line.close();
    gateway.stop();

    const QVector<host::ValueRow> rows = poller.readValues();
    view.finish(rows);
    int code = host::kExitOk;
    if (!o.valuesOut.isEmpty() &&
        !host::writeValuesFile(o.valuesOut, rows, poller.stats(), &error)) {
        std::fprintf(stderr, "tessal-host: %s\n", error.toLocal8Bit().constData());
        code = host::kExitValuesOut;
    }
    for (const host::WriteTracker::Entry& e : poller.writes().entries())
        if (!e.resolved())
            std::fprintf(stderr, "tessal-host: write %s = %s was not confirmed by the PLC\n",
                         e.label.toLocal8Bit().constData(), e.valueText.toLocal8Bit().constData());
    if (poller.stats().repliesGood == 0) {
        std::fprintf(stderr, "tessal-host: the PLC could not be reached: no good reply\n");
        if (code < host::kExitUnreachable) code = host::kExitUnreachable;
    }
    if ((!poller.writes().allConfirmed() || end == host::PollEnd::PortGone) &&
        code < host::kExitUnreachable)
        code = host::kExitUnreachable;
    if (end == host::PollEnd::Stopped && o.passes > 0 && code < host::kExitStopped)
        code = host::kExitStopped;
    std::printf("%s\n", host::statsLine(poller.stats()).toLocal8Bit().constData());
    std::fflush(stdout);
    return code;
}
