// SPDX-License-Identifier: MIT
// tessal-host: polls a PLC through the Norvad-Tessal driver over a serial line, as an HMI
// runtime does, and shows the values live.
//
// Exit codes: 0 success; 1 the PLC could not be reached (no good reply at all, a --write that
// was not confirmed, or the port could not be opened while --passes was given); 2 usage errors;
// 3 stopped by SIGINT/SIGTERM before the --passes were done; 4 --values-out could not be written.

#include "engine/driver_api.h"
#include "line/frame_timing.h"
#include "cli/console_observer.h"
#include "cli/gateway_cli.h"
#include "cli/live_view.h"
#include "engine/poller.h"
#include "engine/project_file.h"
#include "line/rtu_line.h"
#include "cli/stop_signal.h"
#include "cli/values_file.h"
#include "cli/write_option.h"
#include "engine/write_queue.h"
#include "line/port_factory.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>

#if defined(Q_OS_UNIX)
#    include <unistd.h>
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUnreachable = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStopped = 3;
constexpr int kExitValuesOut = 4;

const char kEpilog[] = R"(
Project file (JSON):
  { "settings": { "maxBlockLength": 16, "defaultStation": 1, "retryLimit": 2,
                  "multiStation": 0, "frameVariant": 0, "linkId": 0, "writeMode": 2 },
    "variables": [ { "label": "Pump1.Run", "area": 1, "address": "0.0", "count": 1 },
                   { "label": "Tank.Level", "area": 3, "address": "20", "count": 2,
                     "station": 1 } ] }
  Every setting is optional (defaults shown). maxBlockLength 1..123 is the most bytes (bit
  areas) or words (area 3) one request covers. Variables: label (unique), area 0..3, address
  "byte.bit" in areas 0-2 or an even decimal byte number in area 3 (word = byte / 2), count
  (bits in areas 0-2, words in area 3), station 0..247 (default defaultStation; used when
  multiStation is not 0; station 0 is the broadcast address: written, never polled).
  Areas as the driver maps them: 0 discrete inputs from 10001 (read only), 1 coils from 1,
  2 read as discrete inputs from 10321 and written as coils from 321, 3 read as input
  registers from 30101 and written as holding registers from 40101.

Polling:
  The driver's read list is polled over and over; a pass ends when the driver reports it
  (cycleFinished), or, after a failed reply (retried or given up), once every read block was
  served. After each pass the table shows every value, and the pass line its requests,
  retries (result 0), failures (given-up requests) and time. A value never read, or written and
  not acknowledged by the PLC, shows as "?" (null in --values-out), a value written and not read
  back since with a "*"; a station that never answered says so. --write values are queued
  after the first pass, all at once: writes that need more requests than the driver's write list
  holds (1024) are refused before anything is sent. A run with --passes N ends after N passes
  once every write was confirmed or failed (at most one pass more, and one per write request).
  A broadcast write is "sent"; two writes the driver merges at one address are said to be.

Line timing:
  Frames are kept apart by the inter-frame silence (3.5 character times; above 19200 baud at
  least 1.75 ms). A reply ends when the expected number of bytes has arrived, else when the
  line stays silent for --silence-ms after the last byte (a short or exception reply is
  handed on at once), else at --timeout-ms, counted from the end of the request's transmit
  time. The silence between frames is measured from the last byte on the line. Every reply is
  matched to its request (station, function or its exception, byte count, the address a write
  reply repeats, CRC); bytes that cannot be its reply (a late or repeated reply to an earlier
  request, noise) are strays: counted, shown with --trace, dropped, and the wait goes on to the
  time-out. After a time-out or an exchange that did not end cleanly, the line must stay quiet
  for --quiet-ms (default: the time-out) before the next request, so that a late reply is
  drained instead of taken for the next one. The echo of a 2-wire RS-485 adapter (the request's
  own bytes first) is recognised and dropped with or without --echo, and said once. Waits are
  exact to the microsecond. Raise --silence-ms for USB adapters that deliver a reply in
  pieces with gaps; --silence-ms 0 keeps no gap at all. A broadcast (station 0) waits for no
  reply and keeps --turnaround-ms. A port that fails is reopened with back-off (with
  --passes, for 30 s).
  Over tcp://HOST:PORT the same frames, time-outs, retries and reply matching; the device server
  keeps the character timing, so no gap is kept between frames, and a short reply ends after
  --silence-ms without bytes (default 50 ms: TCP delivers a reply in pieces). A dropped
  connection is reopened with back-off while the values go stale; each connection is new, so
  bytes of a closed one never count.

Retries:
  A request that fails is sent again up to retryLimit times, then given up; a give-up makes
  the driver drop the queued writes (in multi-station mode those of that station). The host
  starts the failure count afresh after every good reply, so that retryLimit holds for each
  request on its own; --shared-retry-count keeps the driver's own count, which runs on across
  requests until one is given up.

Output:
  stdout ends with: stats: frames sent N, replies good N, retries N, failures N, loss X.X%,
  strays N, late replies N, echoes N
  --values-out FILE writes {"variables":[{"label","area","address","station","count",
  "values":[...]}],"stats":{"framesSent","repliesGood","retries","failures","strays",
  "lateReplies","echoes","passes","seconds"}} (seconds: the time spent polling). A regular
  file is replaced atomically; a device, FIFO or /dev/stdout is written straight into.

Exit codes:
  0  success
  1  the PLC could not be reached: no good reply at all, a --write not confirmed, or the
     port could not be opened (or did not come back) while --passes was given
  2  usage error: bad option, project file, --write value or driver library
  3  stopped by SIGINT or SIGTERM before the --passes were done (a run without --passes
     ends this way normally and keeps the codes above)
  4  --values-out could not be written
  When several apply, the highest is returned. SIGINT and SIGTERM end the run within 100 ms,
  whatever the time-outs, and the statistics line is printed.
)";

struct Options {
    QString library;
    QString project;
    QString port;
    host::LineFormat format;
    int timeoutMs = 300;
    qint64 silenceUs = -1;  // the default of the line format
    int turnaroundMs = 100;
    int quietMs = -1;  // the time-out
    bool sharedRetryCount = false;
    bool echo = false;
    int passes = 0;
    QStringList writes;
    bool trace = false;
    bool plain = false;
    bool quiet = false;
    QString valuesOut;
    host::GatewayOptions gateway;
};

int usageError(const QString& message) {
    std::fprintf(stderr, "tessal-host: %s\n", message.toLocal8Bit().constData());
    std::fprintf(stderr, "Try 'tessal-host --help' for more information.\n");
    return kExitUsage;
}

bool intOption(const QCommandLineParser& p, const QString& name, int min, int max, int* out,
               QString* error) {
    if (!p.isSet(name)) return true;
    bool ok = false;
    const int v = p.value(name).toInt(&ok);
    if (!ok || v < min || v > max) {
        *error = QStringLiteral("--%1 must be an integer %2..%3, not \"%4\"")
                     .arg(name)
                     .arg(min)
                     .arg(max)
                     .arg(p.value(name));
        return false;
    }
    *out = v;
    return true;
}

// Parses the command line into *o. Returns -1 to go on, or an exit code.
int parseOptions(const QCoreApplication& app, Options* o) {
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Polls a PLC through the Norvad-Tessal driver over a serial line (Modbus RTU or record\n"
        "frames), shows every variable's value live, and writes values on request."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    p.addOption(help);
    p.addVersionOption();
    p.addOptions({
        {QStringLiteral("library"),
         QStringLiteral("Driver library to load (default: %1 next to this program, else the "
                        "installed library).")
             .arg(host::driverFileName()),
         QStringLiteral("PATH")},
        {QStringLiteral("project"), QStringLiteral("Project file (JSON, see below). Required."),
         QStringLiteral("FILE")},
        {QStringLiteral("port"),
         QStringLiteral(
             "Serial device, e.g. /dev/ttyUSB0 or a pseudo-terminal, or tcp://HOST:PORT for a "
             "serial device server in raw mode (RTU frames over TCP). Required."),
         QStringLiteral("DEVICE")},
        {QStringLiteral("baud"), QStringLiteral("Baud rate (default 19200)."), QStringLiteral("N")},
        {QStringLiteral("parity"), QStringLiteral("none, even or odd (default none)."),
         QStringLiteral("PARITY")},
        {QStringLiteral("data-bits"), QStringLiteral("7 or 8 (default 8; RTU frames need 8)."),
         QStringLiteral("N")},
        {QStringLiteral("stop-bits"), QStringLiteral("1 or 2 (default 1)."), QStringLiteral("N")},
        {QStringLiteral("timeout-ms"),
         QStringLiteral(
             "Time-out for the first reply byte, from the end of the request (default 300)."),
         QStringLiteral("N")},
        {QStringLiteral("silence-ms"),
         QStringLiteral("Silence after the last byte that ends a reply early, and gap kept between "
                        "frames (default 3.5 character times, at least 1.75 ms above 19200 baud). "
                        "0 keeps no gap between frames, for pseudo-terminals and adapters that "
                        "deliver frames whole; a short reply then ends after 1.5 character "
                        "times (0.75 ms above 19200 baud)."),
         QStringLiteral("X")},
        {QStringLiteral("turnaround-ms"),
         QStringLiteral("Delay after a broadcast to station 0 (default 100)."),
         QStringLiteral("N")},
        {QStringLiteral("quiet-ms"),
         QStringLiteral(
             "Quiet time the line must keep after a time-out or an exchange that did not "
             "end cleanly, before the next request, so that a late reply is drained "
             "(default: the time-out)."),
         QStringLiteral("N")},
        {QStringLiteral("echo"),
         QStringLiteral(
             "The adapter echoes (2-wire RS-485): drop the request's echo before its reply from "
             "the first request on. Without it an echo is recognised when seen.")},
        {QStringLiteral("shared-retry-count"),
         QStringLiteral("Let the driver count failures against retryLimit across "
                        "requests, as it does by itself (default: the count starts "
                        "afresh for every request).")},
        {QStringLiteral("passes"),
         QStringLiteral("Number of polling passes; 0 = until interrupted (default 0)."),
         QStringLiteral("N")},
        {QStringLiteral("write"),
         QStringLiteral("Write VALUE (decimal, 0x hex or true/false; comma-separated for several "
                        "elements) to the variable LABEL after the first pass. Repeatable."),
         QStringLiteral("LABEL=VALUE")},
        {QStringLiteral("trace"),
         QStringLiteral("Print every frame sent and received in hex to stderr (implies --plain).")},
        {QStringLiteral("plain"),
         QStringLiteral("Plain lines instead of a table refreshed in place (automatic when stdout "
                        "is not a terminal).")},
        {QStringLiteral("values-out"),
         QStringLiteral("At exit, write every value and the statistics to FILE as JSON."),
         QStringLiteral("FILE")},
        {QStringLiteral("quiet"),
         QStringLiteral("No live table; only errors and the closing statistics line.")},
    });

    host::addGatewayOptions(&p);

    if (!p.parse(app.arguments())) return usageError(p.errorText());
    if (p.isSet(help)) {
        std::fputs(p.helpText().toLocal8Bit().constData(), stdout);
        std::fputs(kEpilog, stdout);
        std::fputs(host::gatewayHelp(), stdout);
        return kExitOk;
    }
    if (p.isSet(QStringLiteral("version"))) {
        p.showVersion();  // exits
    }
    if (!p.positionalArguments().isEmpty())
        return usageError(
            QStringLiteral("unexpected argument \"%1\"").arg(p.positionalArguments().first()));

    o->project = p.value(QStringLiteral("project"));
    o->port = p.value(QStringLiteral("port"));
    if (o->project.isEmpty()) return usageError(QStringLiteral("--project FILE is required"));
    if (o->port.isEmpty()) return usageError(QStringLiteral("--port DEVICE is required"));
    o->library = p.isSet(QStringLiteral("library"))
                     ? p.value(QStringLiteral("library"))
                     : host::defaultDriverPath(QCoreApplication::applicationDirPath());

    QString error;
    int dataBits = 8, stopBits = 1;
    if (!intOption(p, QStringLiteral("baud"), 50, 100000000, &o->format.baud, &error) ||
        !intOption(p, QStringLiteral("data-bits"), 7, 8, &dataBits, &error) ||
        !intOption(p, QStringLiteral("stop-bits"), 1, 2, &stopBits, &error) ||
        !intOption(p, QStringLiteral("timeout-ms"), 1, 600000, &o->timeoutMs, &error) ||
        !intOption(p, QStringLiteral("turnaround-ms"), 0, 600000, &o->turnaroundMs, &error) ||
        !intOption(p, QStringLiteral("quiet-ms"), 0, 600000, &o->quietMs, &error) ||
        !intOption(p, QStringLiteral("passes"), 0, 2000000000, &o->passes, &error))
        return usageError(error);
    o->format.dataBits = dataBits;
    o->format.stopBits = stopBits;

    if (p.isSet(QStringLiteral("parity"))) {
        const QString parity = p.value(QStringLiteral("parity")).toLower();
        if (parity == QLatin1String("none"))
            o->format.parity = 'N';
        else if (parity == QLatin1String("even"))
            o->format.parity = 'E';
        else if (parity == QLatin1String("odd"))
            o->format.parity = 'O';
        else
            return usageError(QStringLiteral("--parity must be none, even or odd, not \"%1\"")
                                  .arg(p.value(QStringLiteral("parity"))));
    }
    if (p.isSet(QStringLiteral("silence-ms"))) {
        bool ok = false;
        const double ms = p.value(QStringLiteral("silence-ms")).toDouble(&ok);
        if (!ok || !(ms >= 0) || ms > 60000)
            return usageError(
                QStringLiteral(
                    "--silence-ms must be a number of milliseconds, 0 or more, not \"%1\"")
                    .arg(p.value(QStringLiteral("silence-ms"))));
        o->silenceUs = static_cast<qint64>(ms * 1000.0 + 0.5);
    }
    o->echo = p.isSet(QStringLiteral("echo"));
    o->sharedRetryCount = p.isSet(QStringLiteral("shared-retry-count"));
    o->writes = p.values(QStringLiteral("write"));
    o->trace = p.isSet(QStringLiteral("trace"));
    o->plain = p.isSet(QStringLiteral("plain"));
    o->quiet = p.isSet(QStringLiteral("quiet"));
    o->valuesOut = p.value(QStringLiteral("values-out"));
    if (!host::readGatewayOptions(p, &o->gateway, &error)) return usageError(error);
    return -1;
}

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
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessal-host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NT_VERSION));

    Options o;
    const int parsed = parseOptions(app, &o);
    if (parsed >= 0) return parsed;

    QString error;
    host::Project project;
    if (!host::loadProject(o.project, &project, &error)) return usageError(error);

    host::PollOptions poll;
    poll.passes = o.passes;
    poll.trace = o.trace;
    poll.sharedRetryCount = o.sharedRetryCount;
    for (const QString& w : o.writes) {
        host::WriteRequest req;
        if (!host::parseWrite(w, project, &req, &error)) return usageError(error);
        for (const host::WriteRequest& earlier : poll.writes)
            if (earlier.variable == req.variable)
                return usageError(QStringLiteral("--write %1: \"%2\" is written twice")
                                      .arg(w, project.variables[req.variable].label));
        poll.writes.append(req);
    }
    if (!host::checkWritesFit(poll.writes, project, &error)) return usageError(error);

    host::DriverLibrary driver;
    if (!driver.load(o.library, &error)) return usageError(error);
    if (!checkAddressesWithDriver(driver.api(), project, o.project, &error))
        return usageError(error);

    if (o.format.dataBits == 7)
        std::fprintf(stderr,
                     "tessal-host: warning: 7 data bits cannot carry the 8-bit bytes of the "
                     "frames; expect failed replies\n");

    host::LineSettings lineSettings;
    lineSettings.portName = o.port;
    lineSettings.format = o.format;
    lineSettings.timeoutMs = o.timeoutMs;
    lineSettings.silenceUs = o.silenceUs;
    lineSettings.turnaroundMs = o.turnaroundMs;
    lineSettings.echo = o.echo;
    lineSettings.quietMs = o.quietMs;
    std::unique_ptr<host::LinePort> linePort = host::makeLinePort(&lineSettings, &error);
    if (!linePort) return usageError(QStringLiteral("--port %1: %2").arg(o.port, error));
    host::RtuLine line(lineSettings, std::move(linePort));

    host::installStopSignals();
    line.setWakeFd(host::stopWakeFd());
    line.setStopCheck([] { return host::stopRequested(); });

    if (!line.open(&error) && o.passes > 0) {
        std::fprintf(stderr, "tessal-host: %s\n", error.toLocal8Bit().constData());
        std::printf("%s\n", host::statsLine(host::PollStats()).toLocal8Bit().constData());
        return kExitUnreachable;
    }

    const host::ViewMode mode = o.quiet ? host::ViewMode::Quiet
                                : (o.plain || o.trace || !stdoutIsTerminal())
                                    ? host::ViewMode::Plain
                                    : host::ViewMode::Terminal;
    const QString title =
        QStringLiteral("tessal-host  %1  %2 %3%4%5  silence %6 ms  time-out %7 ms%8")
            .arg(o.port)
            .arg(o.format.baud)
            .arg(o.format.dataBits)
            .arg(QLatin1Char(o.format.parity))
            .arg(o.format.stopBits)
            .arg(line.silenceUs() / 1000.0, 0, 'f', 2)
            .arg(o.timeoutMs)
            .arg(o.passes == 0 ? QStringLiteral("  (Ctrl-C ends)") : QString());
    host::LiveView view(mode, title);
    if (mode == host::ViewMode::Plain) view.note(title);

    host::WriteQueue writes;
    host::Gateway gateway;
    if (!gateway.start(
            o.gateway, project, writes,
            [](const QString& m) {
                std::fprintf(stderr, "tessal-host: %s\n", m.toLocal8Bit().constData());
            },
            &error))
        return usageError(error);
    host::ConsoleObserver console(view);
    poll.observers.append(&console);
    if (gateway.observer()) poll.observers.append(gateway.observer());
    poll.queue = &writes;

    host::Poller poller(driver.api(), line, project, poll);
    const host::PollEnd end = poller.run([] { return host::stopRequested(); });
    line.close();
    gateway.stop();

    const QVector<host::ValueRow> rows = poller.readValues();
    view.finish(rows);
    int code = kExitOk;
    if (!o.valuesOut.isEmpty() &&
        !host::writeValuesFile(o.valuesOut, rows, poller.stats(), &error)) {
        std::fprintf(stderr, "tessal-host: %s\n", error.toLocal8Bit().constData());
        code = kExitValuesOut;
    }
    for (const host::WriteTracker::Entry& e : poller.writes().entries())
        if (!e.resolved())
            std::fprintf(stderr, "tessal-host: write %s = %s was not confirmed by the PLC\n",
                         e.label.toLocal8Bit().constData(), e.valueText.toLocal8Bit().constData());
    if (poller.stats().repliesGood == 0) {
        std::fprintf(stderr, "tessal-host: the PLC could not be reached: no good reply\n");
        if (code < kExitUnreachable) code = kExitUnreachable;
    }
    if ((!poller.writes().allConfirmed() || end == host::PollEnd::PortGone) &&
        code < kExitUnreachable)
        code = kExitUnreachable;
    if (end == host::PollEnd::Stopped && o.passes > 0 && code < kExitStopped) code = kExitStopped;
    std::printf("%s\n", host::statsLine(poller.stats()).toLocal8Bit().constData());
    std::fflush(stdout);
    return code;
}
