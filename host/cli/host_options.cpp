// SPDX-License-Identifier: MIT
#include "cli/host_options.h"

#include "engine/driver_api.h"
#include "engine/project_options.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>

namespace host {

// Turns the command line and the project into one HostOptions, or into an exit code with its
// message. parseHostOptions parses twice: the first pass sees the command line alone and finds
// --help, --version and the project; the second sees the project's options followed by the command
// line's. readOptions then checks the merged values and hands the gateway's to readGatewayOptions.
// OptionOrigins remembers which side gave an option, so that a message can point to the key in the
// project. Bad input ends in usageError, whose result the callers return as it is.
int usageError(const QString& message) {
    std::fprintf(stderr, "tessal-host: %s\n", message.toLocal8Bit().constData());
    std::fprintf(stderr, "Try 'tessal-host --help' for more information.\n");
    return kExitUsage;
}

namespace {

// epilog fills this text with QString::arg: %1 takes the list of project keys and %2 the example
// port. A percent sign followed by a digit would be taken for another placeholder, so write none;
// the one in "X.X%," is followed by a comma and stays. The text is read as Latin-1, so other
// characters would come out wrong.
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
    { "line": { "port": "%2", "baud": 19200, "parity": "even", "interval": 1000 },
      "broker": { "url": "mqtt://broker:1883/site/line1", "passwordFile": "line1.password" },
      "http": { "address": "0.0.0.0:8080", "tokenFile": "line1.token" },
      "settings": { ... }, "variables": [ ... ] }
  Each key stands for the option named beside it; an option given on the command line
  overrides the file. Files named in the project are relative to the project's folder; a
  password or token is never kept in the project (broker.password and http.token are
  refused).
%1
  A variable's "interval" (milliseconds, default 0: every pass) reads it less often: a
  variable whose interval is longer than --interval (any interval without --interval) is
  read through the driver's one-shot list at the first pass that starts its interval after
  its last read, one such read at a time, so that the cyclic read list keeps the fast
  variables and their pace, and a slow read that fails takes no other one with it.

Scan rate:
  --interval MS starts a pass at most every MS milliseconds, on a fixed schedule; the line is
  quiet between passes, but for writes, which go out at once, and the slow reads that fit
  before the next pass (one that does not is counted, "slowDeferred" in --values-out, and
  waits for a later gap). A pass that takes longer than MS, or starts a whole MS late, is
  counted as an overrun ("overruns" in --values-out); the next starts at once. A paced pass
  sends one request per block of the read list (the first pass one more: the host learns the
  list's length), plus retries and writes. Without --interval the passes follow each other
  back to back, and slow reads go between the blocks.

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
  the values of that read uncertain until read again. After a time-out or an exchange that did
  not end cleanly, the line must stay quiet for --quiet-ms (default: the time-out) before the
  next request, so that a late reply is drained instead of taken for the next one; bytes
  waiting when a request is about to go out are drained first, with --silence-ms 0 too. The
  echo of a 2-wire RS-485 adapter (the request's own bytes first) is recognised and dropped
  with or without --echo, and said once. Waits are exact to the microsecond. Raise --silence-ms for USB adapters that deliver a reply in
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
  "strays","lateReplies","echoes","repeats","guardMs","passes","overruns","slowDeferred","openFailures","downSeconds",
  "seconds"}} (seconds: the time spent polling; openFailures, downSeconds: the failed attempts
  to open the port and the time without it). A regular file is replaced atomically, unless
  its user may not write it (a read-only file stays, exit 4); a device, FIFO or /dev/stdout is
  written straight into.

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

// Where each option's value comes from: the command line, or the project's "line", "broker"
// and "http" sections (engine/project_options.h), which are put before the command line's own
// arguments so that the command line wins.
class OptionOrigins {
public:
    // Must be called before of or explain can name an origin; until then both lists are empty and
    // messages stay as they are.
    void set(const QString& projectFile, const QVector<ProjectOption>& fromFile,
             const QStringList& onCommandLine) {
        projectFile_ = projectFile;
        fromFile_ = fromFile;
        onCommandLine_ = onCommandLine;
    }
    // " (line.baud in line1.json)" when the value of --NAME came from the project file.
    QString of(const QString& name) const {
        // An option given on both sides has its value from the command line, so the project must
        // not be blamed: with line.baud in the project and --baud typed as well, the result is
        // empty.
        if (onCommandLine_.contains(name)) return QString();
        for (const ProjectOption& o : fromFile_)
            if (o.option == name && o.given)
                return QStringLiteral(" (%1 in %2)").arg(o.where, projectFile_);
        return QString();
    }
    // The message, with the origin of the first option it names.
    QString explain(const QString& message) const {
        // Finds the first "--name" in the message, so a message about two options must name the
        // one at fault first. "--baud must be an integer 50..100000000, not "5"" yields "baud",
        // and " (line.baud in line1.json)" is added if the project gave it. The expression is
        // static, so it is built once.
        static const QRegularExpression option(QStringLiteral("--([a-z][a-z0-9-]*)"));
        const QRegularExpressionMatch m = option.match(message);
        return m.hasMatch() ? message + of(m.captured(1)) : message;
    }

private:
    QString projectFile_;
    QVector<ProjectOption> fromFile_;
    QStringList onCommandLine_;
};

// An option that is not set counts as success and leaves *out alone, so the default already there
// holds. Both limits are allowed values. On false, *error is set and *out is unchanged.
bool intOption(const QCommandLineParser& p, const QString& name, int min, int max, int* out,
               QString* error) {
    if (!p.isSet(name)) return true;
    bool ok = false;
    // value returns the last one given, which is how the command line overrides the project. toInt
    // reads decimal here: "0x10", "1e3", an empty text and a number too large for an int all leave
    // ok false and are refused below.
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
    // Which front ends the build has decides which keys are listed, so the help follows the build.
    QString keys = projectOptionsHelp(gatewayHas(FeatureId::Mqtt), gatewayHas(FeatureId::Page));
    keys.chop(1);  // the template's line ends it
#if defined(Q_OS_WIN)
    const QString port = QStringLiteral("COM3");
#else
    const QString port = QStringLiteral("/dev/ttyUSB0");
#endif
    // Both texts go in with one arg call, so a percent sign within the key list is not taken for a
    // placeholder when the port is filled in.
    return QString::fromLatin1(kEpilogTemplate).arg(keys, port);
}

// Called for both parsers of parseHostOptions, which must know the same options: one missing from
// the first would be refused there as unknown before the project is even read. Add a new option
// here, not to one parser.
void addOptions(QCommandLineParser& p, const QCommandLineOption& help) {
    p.setApplicationDescription(QStringLiteral(
        "Polls a PLC through the Norvad-Tessal driver over a serial line (Modbus RTU or record\n"
        "frames), shows every variable's value live, and writes values on request."));
    // Added as a plain option instead of through addHelpOption, and looked up by the caller,
    // because the help is printed in three parts: Qt's list, the epilog and the gateway's section.
    p.addOption(help);
    p.addVersionOption();
    // An entry with a value name at its end, such as "N", takes a value; one without, such as echo
    // or trace, is a switch. Most defaults in these texts are written out by hand, so a changed
    // default must be changed here too; write-max-age takes its own from the constant.
    p.addOptions({
        {QStringLiteral("library"),
         QStringLiteral("Driver library to load (default: %1 next to this program, else the "
                        "library of this program's installation, else the system's).")
             .arg(driverFileName()),
         QStringLiteral("PATH")},
        {QStringLiteral("project"), QStringLiteral("Project file (JSON, see below). Required."),
         QStringLiteral("FILE")},
        {QStringLiteral("port"),
#if defined(Q_OS_WIN)
         QStringLiteral("Serial port, e.g. COM3 (or \\\\.\\COM12), or tcp://HOST:PORT for a serial "
                        "device server in raw mode (RTU frames over TCP). Required."),
#else
         QStringLiteral(
             "Serial device, e.g. /dev/ttyUSB0 or a pseudo-terminal, or tcp://HOST:PORT for a "
             "serial device server in raw mode (RTU frames over TCP). Required."),
#endif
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
        {QStringLiteral("write-max-age"),
         QStringLiteral("A write (--write, MQTT, Sparkplug, the page) that cannot go out on the "
                        "line within MS milliseconds of coming in (a --write: of the end of the "
                        "first pass) ends failed and is never executed afterwards (default %1).")
             .arg(kDefaultWriteMaxAgeMs),
         QStringLiteral("MS")},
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

    // Part of this function so that the gateway's options are known to both parsers as well.
    addGatewayOptions(&p);
}

// Declared ahead because parseHostOptions calls it and its body comes later. The unnamed namespace
// opened again below is the same one, so this and the definition are one function.
int readOptions(const QCommandLineParser& p, const OptionOrigins& origins, HostOptions* o);

}  // namespace

// Parses the command line, with the options of the project's "line", "broker" and "http"
// sections before it, into *o, and loads the project into *project. Returns -1 to go on, or an exit code.
int parseHostOptions(const QCoreApplication& app, HostOptions* o, Project* project) {
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    QCommandLineParser first;
    addOptions(first, help);
    // parse reports a failure and returns, where process would print and end the program by
    // itself. A bad option is found before --help is looked at, so "--help --bogus" is a usage
    // error.
    if (!first.parse(app.arguments())) return usageError(first.errorText());
    // Answered before the project is asked for, so that the help works without one. It goes to
    // stdout with the exit code for success, whereas usage errors go to stderr.
    if (first.isSet(help)) {
        std::fputs(first.helpText().toLocal8Bit().constData(), stdout);
        std::fputs(epilog().toLocal8Bit().constData(), stdout);
        std::fputs(gatewayHelp(), stdout);
        return kExitOk;
    }
    if (first.isSet(QStringLiteral("version"))) {
        // Not QCommandLineParser::showVersion: on Windows it shows a message box instead when the
        // program has no console window and was handed no standard handles (under Wine, started
        // from a Unix shell), and nothing reaches stdout.
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        std::fflush(stdout);
        return kExitOk;
    }
    // Nothing is taken by position: "tessal-host line1.json", without --project, ends here with
    // the name in the message.
    if (!first.positionalArguments().isEmpty())
        return usageError(
            QStringLiteral("unexpected argument \"%1\"").arg(first.positionalArguments().first()));
    // Taken from the first parse, thus from the command line alone; the project's own options
    // cannot point to another project.
    o->project = first.value(QStringLiteral("project"));
    if (o->project.isEmpty()) return usageError(QStringLiteral("--project FILE is required"));
    QString error;
    // Has to come before the second parse, which needs project->options. The error is passed on
    // without explain, since origins are not known yet.
    if (!loadProject(o->project, project, &error)) return usageError(error);

    // The project's options go first: the command line's own come after them and win.
    const QStringList args =
        QStringList{app.arguments().value(0)} +
        projectOptionArguments(project->options, QFileInfo(o->project).path()) +
        app.arguments().mid(1);
    OptionOrigins origins;
    // The names must come from the first parser. The second one's would include the project's
    // options, and each of them would then look as if it had been typed.
    origins.set(o->project, project->options, first.optionNames());
    QCommandLineParser p;
    addOptions(p, help);
    // With line.baud 9600 in the project and "--baud 19200" typed, the arguments hold --baud
    // twice, 9600 first, and value returns the last, 19200. The program's name stays in front
    // because parse skips the first argument. The typed options have passed the first parser, so a
    // failure here comes from what the project added.
    if (!p.parse(args)) {
        // An unknown name that stems from the project is reported by its key there, since the user
        // never typed the option and would not find it on the command line. The first match ends
        // the search; other failures go on to the parser's own text below.
        for (const QString& name : p.unknownOptionNames())
            for (const ProjectOption& opt : project->options)
                if (opt.option == name)
                    return usageError(QStringLiteral("%1: %2: this tessal-host has no --%3 (it "
                                                     "was built without it)")
                                          .arg(o->project, opt.where, name));
        return usageError(origins.explain(p.errorText()));
    }
    return readOptions(p, origins, o);
}

namespace {

// The options of the parsed command line (the project's options included) into *o.
int readOptions(const QCommandLineParser& p, const OptionOrigins& origins, HostOptions* o) {
    // Read from the merged arguments, so either side may give it. An option left out and one given
    // as an empty text both end up empty and are refused alike.
    o->port = p.value(QStringLiteral("port"));
    if (o->port.isEmpty())
        return usageError(QStringLiteral(
            "--port DEVICE is required (or \"port\" in the project's \"line\" section)"));
    o->library = p.isSet(QStringLiteral("library"))
                     ? p.value(QStringLiteral("library"))
                     : defaultDriverPath(QCoreApplication::applicationDirPath());

    QString error;
    // These two go through local ints and are copied to the format once all numbers have passed.
    // The values 8 and 1 are therefore the defaults in force, whatever the format held before.
    int dataBits = 8, stopBits = 1;
    // The chain stops at the first bad number, so one error is reported at a time. Options before
    // it are already stored, so *o is partly filled after a usage error and must not be used.
    // Where 0 is allowed it may have a meaning of its own: passes 0 runs until interrupted and
    // interval 0 runs passes back to back, while write-max-age starts at 1.
    if (!intOption(p, QStringLiteral("baud"), 50, 100000000, &o->format.baud, &error) ||
        !intOption(p, QStringLiteral("data-bits"), 7, 8, &dataBits, &error) ||
        !intOption(p, QStringLiteral("stop-bits"), 1, 2, &stopBits, &error) ||
        !intOption(p, QStringLiteral("timeout-ms"), 1, 600000, &o->timeoutMs, &error) ||
        !intOption(p, QStringLiteral("turnaround-ms"), 0, 600000, &o->turnaroundMs, &error) ||
        !intOption(p, QStringLiteral("quiet-ms"), 0, 600000, &o->quietMs, &error) ||
        !intOption(p, QStringLiteral("passes"), 0, 2000000000, &o->passes, &error) ||
        !intOption(p, QStringLiteral("interval"), 0, kMaxIntervalMs, &o->intervalMs, &error) ||
        !intOption(p, QStringLiteral("write-max-age"), 1, kMaxIntervalMs, &o->writeMaxAgeMs,
                   &error))
        return usageError(origins.explain(error));
    o->format.dataBits = dataBits;
    o->format.stopBits = stopBits;

    if (p.isSet(QStringLiteral("parity"))) {
        // Lower-cased first, so "Even" is accepted; --repeat-guard below takes just the exact
        // words. The message quotes the value as it was typed.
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
        // Kept in whole microseconds, rounded to the nearest by adding one half before the cast
        // cuts off: 1.75 gives 1750, and 1.2346 gives 1234.6, then 1235. A given 0 stores 0, which
        // differs from leaving the option out, where the field is not touched.
        o->silenceUs = static_cast<qint64>(ms * 1000.0 + 0.5);
    }
    if (p.isSet(QStringLiteral("repeat-guard"))) {
        const QString g = p.value(QStringLiteral("repeat-guard"));
        if (g != QLatin1String("on") && g != QLatin1String("off"))
            return usageError(origins.explain(
                QStringLiteral("--repeat-guard must be on or off, not \"%1\"").arg(g)));
        o->repeatGuard = g == QLatin1String("on");
    }
    // The switches are assigned whether given or not, so a default set in HostOptions earlier is
    // overwritten with false. They have no "off" form: one that the project adds cannot be taken
    // back on the command line.
    o->echo = p.isSet(QStringLiteral("echo"));
    o->sharedRetryCount = p.isSet(QStringLiteral("shared-retry-count"));
    // values returns every --write in the order given, where value would keep the last alone.
    // Labels and values are not checked here.
    o->writes = p.values(QStringLiteral("write"));
    o->trace = p.isSet(QStringLiteral("trace"));
    o->plain = p.isSet(QStringLiteral("plain"));
    o->quiet = p.isSet(QStringLiteral("quiet"));
    o->valuesOut = p.value(QStringLiteral("values-out"));
    // Comes last, so a mistake in the line's own options is reported before one in the gateway's.
    // Its messages go through explain too, so they should name the option at fault first.
    if (!readGatewayOptions(p, &o->gateway, &error)) return usageError(origins.explain(error));
    // Outside the range of the exit codes, 0 to 4, so the caller can tell "go on" from a
    // successful end such as --help.
    return -1;
}

}  // namespace

}  // namespace host
