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
#include "engine/project_options.h"
#include "line/rtu_line.h"
#include "cli/service_notify.h"
#include "cli/stop_signal.h"
#include "cli/values_file.h"
#include "cli/write_option.h"
#include "engine/write_queue.h"
#include "line/port_factory.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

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

const char kEpilogTemplate[] = R"(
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

  Optional sections carry the rest of the command line, so that one file describes one line:
    { "line": { "port": "/dev/ttyUSB0", "baud": 19200, "parity": "even", "interval": 1000 },
      "broker": { "url": "mqtt://broker:1883/site/line1", "passwordFile": "line1.password" },
      "settings": { ... }, "variables": [ ... ] }
  Each key stands for the option named beside it; an option given on the command line
  overrides the file. Files named in the project are relative to the project's folder; a
  password is never kept in the project (broker.password is refused).
%1
  A variable's "interval" (milliseconds, default 0: every pass) reads it less often: a
  variable whose interval is longer than --interval (any interval without --interval) is
  read through the driver's one-shot list at the first pass that starts its interval after
  its last read, so that the cyclic read list keeps the fast variables and their pace.

Scan rate:
  --interval MS starts a pass at most every MS milliseconds, on a fixed schedule; the line is
  quiet between passes, but for writes, which go out at once. A pass that takes longer than
  MS starts the next one at once and is counted as an overrun ("overruns" in --values-out).
  A paced pass sends one request per block of the read list (the first pass one more: the
  host learns the list's length), plus the slower groups when due, retries and writes.
  Without --interval the passes follow each other back to back.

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
  time-out. A whole reply is handed on once the line has stayed with it for the guard: the
  inter-frame silence, grown to cover the delays at which the line delivered copies or late
  frames behind replies (up to the time-out; back to the gap after 100 exchanges and 30 s with
  nothing behind any reply). A copy in it is a repeat, dropped; two different replies of its
  shape are neither taken, and the request is sent again. A reply that is a copy of another
  request's, or comes sooner than its station ever answered, and the reply after it, are kept
  for twice the station's slowest turnaround. A frame of the last reply's shape after it makes
  the values of that read uncertain until read again. After a time-out or an exchange that did not end cleanly, the
  line must stay quiet for --quiet-ms (default: the time-out) before the next request, so that
  a late reply is drained instead of taken for the next one; bytes waiting when a request is
  about to go out are drained first, with --silence-ms 0 too. The echo of a 2-wire RS-485
  adapter (the request's own bytes first) is recognised and dropped with or without --echo,
  and said once. Waits are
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
  strays N, late replies N, echoes N (and ", repeats N, guard X ms" once the line repeated
  replies or the guard grew)
  --values-out FILE writes {"variables":[{"label","area","address","station","count",
  "values":[...],"quality",...}],"stats":{"framesSent","repliesGood","retries","failures",
  "strays","lateReplies","echoes","repeats","guardMs","passes","overruns","seconds"}} (seconds:
  the time spent polling). A regular file is replaced atomically, unless its user may not
  write it (a read-only file stays, exit 4); a device, FIFO or /dev/stdout is written straight
  into.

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
    bool repeatGuard = true;
    int passes = 0;
    int intervalMs = 0;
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

// Where each option's value comes from: the command line, or the project's "line" and
// "broker" sections (engine/project_options.h), which are put before the command line's own
// arguments so that the command line wins.
class OptionOrigins {
public:
    void set(const QString& projectFile, const QVector<host::ProjectOption>& fromFile,
             const QStringList& onCommandLine) {
        projectFile_ = projectFile;
        fromFile_ = fromFile;
        onCommandLine_ = onCommandLine;
    }
    // " (line.baud in line1.json)" when the value of --NAME came from the project file.
    QString of(const QString& name) const {
        if (onCommandLine_.contains(name)) return QString();
        for (const host::ProjectOption& o : fromFile_)
            if (o.option == name && o.given)
                return QStringLiteral(" (%1 in %2)").arg(o.where, projectFile_);
        return QString();
    }
    // The message, with the origin of the first option it names.
    QString explain(const QString& message) const {
        static const QRegularExpression option(QStringLiteral("--([a-z][a-z0-9-]*)"));
        const QRegularExpressionMatch m = option.match(message);
        return m.hasMatch() ? message + of(m.captured(1)) : message;
    }

private:
    QString projectFile_;
    QVector<host::ProjectOption> fromFile_;
    QStringList onCommandLine_;
};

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

QString epilog() {
#if defined(NT_HOST_MQTT)
    QString keys = host::projectOptionsHelp(true);
#else
    QString keys = host::projectOptionsHelp(false);
#endif
    keys.chop(1);  // the template's line ends it
    return QString::fromLatin1(kEpilogTemplate).arg(keys);
}

void addOptions(QCommandLineParser& p, const QCommandLineOption& help) {
    p.setApplicationDescription(QStringLiteral(
        "Polls a PLC through the Norvad-Tessal driver over a serial line (Modbus RTU or record\n"
        "frames), shows every variable's value live, and writes values on request."));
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
        {QStringLiteral("repeat-guard"),
         QStringLiteral(
             "on: learn the line's repeated and late replies and wait after each reply as "
             "long as they come behind it (default); off: keep only the inter-frame "
             "gap, as hosts do that do not learn it (for comparisons)."),
         QStringLiteral("on|off")},
        {QStringLiteral("shared-retry-count"),
         QStringLiteral("Let the driver count failures against retryLimit across "
                        "requests, as it does by itself (default: the count starts "
                        "afresh for every request).")},
        {QStringLiteral("passes"),
         QStringLiteral("Number of polling passes; 0 = until interrupted (default 0)."),
         QStringLiteral("N")},
        {QStringLiteral("interval"),
         QStringLiteral("Start a polling pass at most every MS milliseconds, the line quiet in "
                        "between; a pass that runs longer starts the next at once and is "
                        "counted as an overrun (default 0: passes back to back)."),
         QStringLiteral("MS")},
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
}

int readOptions(const QCommandLineParser& p, const OptionOrigins& origins, Options* o);

// Parses the command line, with the options of the project's "line" and "broker" sections
// before it, into *o, and loads the project into *project. Returns -1 to go on, or an exit code.
int parseOptions(const QCoreApplication& app, Options* o, host::Project* project) {
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    QCommandLineParser first;
    addOptions(first, help);
    if (!first.parse(app.arguments())) return usageError(first.errorText());
    if (first.isSet(help)) {
        std::fputs(first.helpText().toLocal8Bit().constData(), stdout);
        std::fputs(epilog().toLocal8Bit().constData(), stdout);
        std::fputs(host::gatewayHelp(), stdout);
        return kExitOk;
    }
    if (first.isSet(QStringLiteral("version"))) {
        first.showVersion();  // exits
    }
    if (!first.positionalArguments().isEmpty())
        return usageError(
            QStringLiteral("unexpected argument \"%1\"").arg(first.positionalArguments().first()));
    o->project = first.value(QStringLiteral("project"));
    if (o->project.isEmpty()) return usageError(QStringLiteral("--project FILE is required"));
    QString error;
    if (!host::loadProject(o->project, project, &error)) return usageError(error);

    // The project's options go first: the command line's own come after them and win.
    const QStringList args =
        QStringList{app.arguments().value(0)} +
        host::projectOptionArguments(project->options, QFileInfo(o->project).path()) +
        app.arguments().mid(1);
    OptionOrigins origins;
    origins.set(o->project, project->options, first.optionNames());
    QCommandLineParser p;
    addOptions(p, help);
    if (!p.parse(args)) {
        for (const QString& name : p.unknownOptionNames())
            for (const host::ProjectOption& opt : project->options)
                if (opt.option == name)
                    return usageError(QStringLiteral("%1: %2: this tessal-host has no --%3 (it "
                                                     "was built without it)")
                                          .arg(o->project, opt.where, name));
        return usageError(origins.explain(p.errorText()));
    }
    return readOptions(p, origins, o);
}

// The options of the parsed command line (the project's options included) into *o.
int readOptions(const QCommandLineParser& p, const OptionOrigins& origins, Options* o) {
    o->port = p.value(QStringLiteral("port"));
    if (o->port.isEmpty())
        return usageError(QStringLiteral(
            "--port DEVICE is required (or \"port\" in the project's \"line\" section)"));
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
        !intOption(p, QStringLiteral("passes"), 0, 2000000000, &o->passes, &error) ||
        !intOption(p, QStringLiteral("interval"), 0, host::kMaxIntervalMs, &o->intervalMs, &error))
        return usageError(origins.explain(error));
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
            return usageError(
                origins.explain(QStringLiteral("--parity must be none, even or odd, not \"%1\"")
                                    .arg(p.value(QStringLiteral("parity")))));
    }
    if (p.isSet(QStringLiteral("silence-ms"))) {
        bool ok = false;
        const double ms = p.value(QStringLiteral("silence-ms")).toDouble(&ok);
        if (!ok || !(ms >= 0) || ms > 60000)
            return usageError(origins.explain(
                QStringLiteral(
                    "--silence-ms must be a number of milliseconds, 0 or more, not \"%1\"")
                    .arg(p.value(QStringLiteral("silence-ms")))));
        o->silenceUs = static_cast<qint64>(ms * 1000.0 + 0.5);
    }
    if (p.isSet(QStringLiteral("repeat-guard"))) {
        const QString g = p.value(QStringLiteral("repeat-guard"));
        if (g != QLatin1String("on") && g != QLatin1String("off"))
            return usageError(origins.explain(
                QStringLiteral("--repeat-guard must be on or off, not \"%1\"").arg(g)));
        o->repeatGuard = g == QLatin1String("on");
    }
    o->echo = p.isSet(QStringLiteral("echo"));
    o->sharedRetryCount = p.isSet(QStringLiteral("shared-retry-count"));
    o->writes = p.values(QStringLiteral("write"));
    o->trace = p.isSet(QStringLiteral("trace"));
    o->plain = p.isSet(QStringLiteral("plain"));
    o->quiet = p.isSet(QStringLiteral("quiet"));
    o->valuesOut = p.value(QStringLiteral("values-out"));
    if (!host::readGatewayOptions(p, &o->gateway, &error))
        return usageError(origins.explain(error));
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
    // First of all: a stop signal that comes while the host is still starting (reading its files,
    // loading the driver) is a stop request too, taken when the run begins.
    host::installStopSignals();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessal-host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NT_VERSION));

    Options o;
    host::Project project;
    const int parsed = parseOptions(app, &o, &project);
    if (parsed >= 0) return parsed;

    QString error;
    host::PollOptions poll;
    poll.passes = o.passes;
    poll.intervalMs = o.intervalMs;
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
    if (!linePort) return usageError(QStringLiteral("--port %1: %2").arg(o.port, error));
    host::RtuLine line(lineSettings, std::move(linePort));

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
    if (!gateway.start(
            o.gateway, project, writes,
            [](const QString& m) {
                std::fprintf(stderr, "tessal-host: %s\n", m.toLocal8Bit().constData());
            },
            &error))
        return usageError(error);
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
