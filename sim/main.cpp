// SPDX-License-Identifier: MIT
// tessal-plcsim: a simulated PLC that answers the Norvad-Tessal driver's requests over a
// pseudo-terminal or TCP, with libmodbus as the Modbus RTU server.
#include "address_map.h"
#include "output_file.h"
#include "server.h"
#include "socket_pair.h"
#include "tcp_listener.h"

#ifndef _WIN32
#    include "pty.h"
#endif

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QUrl>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <set>

namespace {

// Turns the command line into options, opens one line (a pseudo-terminal or a TCP listener),
// builds the address map and the server on it, and then hands control to the server until the time
// is up or a signal arrives. After that the map and the server's statistics are written out. The
// parse helpers print their own error messages, so main only has to return: 2 for wrong usage, 1
// for a failure while setting up or writing the dump. The flag below is the one thing the signal
// handler shares with the rest.
volatile std::sig_atomic_t stopRequested = 0;

// Only sets the flag, because little else is allowed inside a signal handler: output or memory
// allocation there could interrupt the same work in the main flow. The server gets the flag's
// address in run() and main does the closing work after run() returns.
void onSignal(int) { stopRequested = 1; }

// The parser prints this text for --help. It is a raw string, so line breaks and column spacing
// appear as typed, and a closing parenthesis directly followed by a double quote would end it
// early.
const char* kDescription =
    R"(A simulated PLC for the Norvad-Tessal driver. It creates a pseudo-terminal pair, prints
"PTY <slave device>" and then "READY" on stdout, and answers Modbus RTU requests (functions 1, 2, 3,
4, 5, 6, 15, 16, served by libmodbus) and the driver's record frames on it, for every station in
--stations. Requests for other stations are ignored; station 0 is the broadcast address (writes are
executed on every station, nothing is answered). It ends on SIGTERM/SIGINT or after --max-seconds.

Every other function gets exception 01 (illegal function), and a request of a served function whose
length does not fit its fields (byte count, quantity) gets exception 03 (illegal data value), both
answered by the simulator itself. Bytes that form no request are dropped; a request that follows
them is still found and answered.

With --listen tcp://HOST:PORT it serves the same PLC over TCP instead (RTU frames as raw bytes over
one connection, not Modbus TCP): it prints "LISTEN tcp://<address>:<port>" (the port it bound,
also for port 0, which picks a free one) and then "READY". One master at a time: a second
connection waits, unserved, until the first one closes; the bytes of a master that goes away in
the middle of a frame are dropped.

Address map (raw 16-bit data addresses in the frames):
  area 0 bit b   discrete inputs 10001 + b (read, function 2)
  area 1 bit b   coils 1 + b (read function 1, write function 5)
  area 2 bit b   discrete inputs 10321 + b (read, function 2); write: coil 321 + b (function 5)
  area 3 word w  input registers 30101 + w (read, function 4); write: holding 40101 + w (6, 16)

Initial values for station s, data address A:
  input register   (s * 1000 + o) mod 65536, o = (A - 30101) mod 65536
  discrete input   1 if (o * 7 + s) mod 3 == 0 else 0, o = A - 10001 for 10001 <= A <= 10320,
                   otherwise o = (A - 10321) mod 65536
  holding register 0, coil 0 (until written)
Written holding register H also sets input register H - 10000 (40101 + o -> 30101 + o). Written
coil C >= 321 also sets discrete input C + 10000 (coil 321 + b -> discrete 10321 + b, so area 2
reads back what was written to it); coils 1..320 change only the coils.

Live values (--live; without it every value keeps its initial value until written): a few inputs
of every station follow the clock, t = milliseconds since READY (div: integer division; round: to
the nearest integer, halves away from zero):
  input register 30111 (area 3 word 10)  triangle 0..1000, period 20 s: p = t mod 20000,
                                         p < 10000 ? p div 10 : (20000 - p) div 10
  input register 30112 (area 3 word 11)  round(250 + 50 sin(2 pi (t mod 30000) / 30000)): 200..300
  input register 30113 (area 3 word 12)  round(1000 + 200 sin(2 pi (t mod 12000) / 12000)): 800..1200
  input registers 30151, 30152 (area 3 words 50, 51)  n = t div 1000 as 32 bits, high word first:
                                         counts up once per second
  discrete input 10001 (area 0 bit 0)    1 when (t div 2000) is even, else 0 (toggles every 2 s)
  discrete input 10002 (area 0 bit 1)    1 when (t div 3000) is even, else 0 (toggles every 3 s)
An animated input register whose holding register (40111, 40112, 40113, 40151, 40152) has been
written keeps the written value from then on. The dump leaves out animated inputs not written.

Record frames (length byte L = frame length, 21-byte header, value bytes, sum byte) are executed
as the equivalent Modbus request through the same map and answered in RTU reply form.

Faults count the requests for served stations (k = 1, 2, ...): --drop-every N ignores request k
when N divides k; else --exception-every N answers exception 06 (server busy) without executing;
else --corrupt-every N executes and inverts one answer byte so the CRC fails. --copy-every N puts a
copy of the answer sent before in front of answer k, in one piece with it, when N divides k; with
--copy-gap-ms D the copy goes out alone and the answer D ms after it. --delay-ms D sends every
answer D ms after its request. --exception-at LIST answers exception 06 to, and --silent-at LIST
ignores, every request whose first data address (as the frame carries it: 30101 + word for an
input register read) is in LIST.

A line that repeats replies (a radio modem, a repeater, some device servers): --repeat-ms D sends
every answer a second time, whole, D ms after it went out; with --repeat-every N only answer k when
N divides k. The PLC goes on serving requests meanwhile, so a repeat may come after the next
request, before its answer or behind it. Repeats are counted in the dump ("repeats").)";

// Returns true without touching *out when the option was not given, so the value the caller put
// there stays: without --max-seconds, maxSeconds remains 600. The default text declared with the
// option is not read here, so a changed default has to be changed in the variable as well.
bool parseCount(const QCommandLineParser& p, const QCommandLineOption& o, int* out, int minimum) {
    if (!p.isSet(o)) return true;
    bool ok = false;
    // toInt clears ok for an empty text, for trailing characters and for numbers beyond int, so
    // "2x" and "3000000000" are refused here and not cut down to something that fits.
    const int v = p.value(o).toInt(&ok);
    if (!ok || v < minimum) {
        std::cerr << "tessal-plcsim: --" << o.names().first().toStdString()
                  << " needs a whole number of at least " << minimum << ", got \""
                  << p.value(o).toStdString() << "\"\n";
        return false;
    }
    *out = v;
    return true;
}

// Appends the addresses in the order given and keeps duplicates. On a bad entry the ones before it
// are already in *out, so the list must not be used after false; main ends in that case. When the
// option is given several times, value() returns the last one, so the lists are not joined.
bool parseAddresses(const QCommandLineParser& p, const QCommandLineOption& o,
                    std::vector<int>* out) {
    if (!p.isSet(o)) return true;
    // split keeps empty parts, so "30101,,30102" or a comma at the end yields an empty part, which
    // toInt refuses. Blanks around a number are allowed because of trimmed().
    for (const QString& part : p.value(o).split(',')) {
        bool ok = false;
        const int a = part.trimmed().toInt(&ok);
        if (!ok || a < 0 || a > 65535) {
            std::cerr << "tessal-plcsim: --" << o.names().first().toStdString() << ": \""
                      << part.toStdString() << "\" is not a data address 0..65535\n";
            return false;
        }
        out->push_back(a);
    }
    return true;
}

// Takes the text and not the option, so that the default "1" of --stations goes through the same
// check as a given list. Station 0 is refused because it is the broadcast address.
bool parseStations(const QString& text, std::vector<int>* stations) {
    std::set<int> seen;
    for (const QString& part : text.split(',')) {
        bool ok = false;
        const int s = part.trimmed().toInt(&ok);
        if (!ok || s < 1 || s > 255) {
            std::cerr << "tessal-plcsim: --stations: \"" << part.toStdString()
                      << "\" is not a station number 1..255\n";
            return false;
        }
        // insert().second is true only for a number not seen before, so each station is served
        // once and the order of first mention is kept: "3,1,3" gives 3, 1.
        if (seen.insert(s).second) stations->push_back(s);
    }
    return !stations->empty();
}

}  // namespace

int main(int argc, char** argv) {
    // Needed for arguments() below. main does not start Qt's event loop; server.run() is the loop
    // of this program.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("tessal-plcsim");
    QCoreApplication::setApplicationVersion(NT_VERSION);

    QCommandLineParser parser;
    parser.setApplicationDescription(kDescription);
    parser.addHelpOption();
    parser.addVersionOption();
    // Options with a value name such as PATH expect a value; echo, live and quiet have none and
    // are plain switches. A fourth argument is the default that value() returns when the option is
    // absent, and only --stations relies on it, since parseCount returns before reading the value
    // of an option that is not set.
    const QCommandLineOption linkOpt("link", "Make a symlink at PATH to the slave device.", "PATH");
    const QCommandLineOption listenOpt(
        "listen",
        "Serve over TCP instead of a pseudo-terminal, on HOST (a name or an "
        "address; IPv6 in brackets) and PORT (0: a free port, printed on the "
        "LISTEN line).",
        "tcp://HOST:PORT");
    const QCommandLineOption stationsOpt(
        "stations", "Comma-separated station numbers to serve (default 1).", "LIST", "1");
    const QCommandLineOption dropOpt("drop-every", "Ignore every Nth request (0 = never).", "N",
                                     "0");
    const QCommandLineOption corruptOpt(
        "corrupt-every", "Corrupt every Nth answer so its CRC fails (0 = never).", "N", "0");
    const QCommandLineOption exceptionOpt(
        "exception-every", "Answer every Nth request with exception 06, server busy (0 = never).",
        "N", "0");
    const QCommandLineOption copyOpt(
        "copy-every",
        "Send a copy of the answer before in front of every Nth answer, in one "
        "piece with it (a repeated reply the line delivered late; 0 = never).",
        "N", "0");
    const QCommandLineOption exceptionAtOpt(
        "exception-at",
        "Answer every request that starts at one of these data addresses (comma-separated, as "
        "the frame carries them) with exception 06.",
        "LIST");
    const QCommandLineOption silentAtOpt(
        "silent-at",
        "Ignore every request that starts at one of these data addresses (comma-separated).",
        "LIST");
    const QCommandLineOption copyGapOpt(
        "copy-gap-ms",
        "With --copy-every: send the copy alone and the answer D ms after it (0 = in one piece).",
        "D", "0");
    const QCommandLineOption repeatOpt(
        "repeat-ms",
        "Send every answer again, whole, D ms after it went out (a line that delivers each reply "
        "twice; 0 = never).",
        "D", "0");
    const QCommandLineOption repeatEveryOpt(
        "repeat-every", "With --repeat-ms: repeat only every Nth answer (default 1: every one).",
        "N", "1");
    const QCommandLineOption delayOpt(
        "delay-ms", "Send every answer D ms after its request (0 = at once).", "D", "0");
    const QCommandLineOption maxOpt("max-seconds", "End by itself after S seconds (default 600).",
                                    "S", "600");
    const QCommandLineOption logOpt(
        "write-log",
        "Write one line per executed write, in arrival order, at once:\n"
        "<station> <function> <address> <values...> (decimal; coils 0/1).",
        "FILE");
    const QCommandLineOption dumpOpt(
        "dump",
        "At exit write every value that differs from its initial value, per "
        "station and table, and the request statistics, as JSON (a regular "
        "file is replaced atomically; a device or FIFO is written straight "
        "into, never replaced).",
        "FILE");
    const QCommandLineOption echoOpt(
        "echo",
        "Send every request back before its answer (the local echo of a "
        "2-wire RS-485 adapter).");
    const QCommandLineOption splitOpt(
        "split-ms",
        "Send every answer in two parts, the second D ms after the first "
        "(a USB adapter delivering a frame in pieces; 0 = whole).",
        "D", "0");
    const QCommandLineOption liveOpt(
        "live",
        "Let a few inputs change over time like a plant's measurements, a "
        "counter and two switches (see \"Live values\" above; default: "
        "every value keeps its initial value until written).");
    const QCommandLineOption quietOpt("quiet",
                                      "Print nothing but errors (default: one line per request on "
                                      "stderr).");
    // An option has to be in this list to be recognised; parse() reports one that is not as
    // unknown.
    parser.addOptions({linkOpt,      listenOpt,      stationsOpt,    dropOpt,     corruptOpt,
                       exceptionOpt, copyOpt,        exceptionAtOpt, silentAtOpt, copyGapOpt,
                       repeatOpt,    repeatEveryOpt, delayOpt,       maxOpt,      logOpt,
                       dumpOpt,      echoOpt,        splitOpt,       liveOpt,     quietOpt});
    // parse() neither prints nor exits, unlike process(), so main can choose exit code 2 for wrong
    // usage and has to answer --help and --version itself.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::cerr << "tessal-plcsim: " << parser.errorText().toStdString() << "\n(see --help)\n";
        return 2;
    }
    // Handled before any value is checked, so --help still prints the help next to a bad value
    // such as --drop-every x. An unknown option has already ended the program above.
    if (parser.isSet("help")) {
        std::cout << parser.helpText().toStdString();
        return 0;
    }
    if (parser.isSet("version")) {
        // The literals are joined at compile time, so NT_VERSION must be a macro that expands to a
        // string literal.
        std::cout << "tessal-plcsim " NT_VERSION "\n";
        return 0;
    }
    // Also catches a value given to a plain switch: in "--echo 5" the 5 is left over as a
    // positional argument.
    if (!parser.positionalArguments().isEmpty()) {
        std::cerr << "tessal-plcsim: unexpected argument \""
                  << parser.positionalArguments().first().toStdString() << "\"\n";
        return 2;
    }

    QString listenHost;
    // -1 means that --listen was not given, and the code below chooses the kind of line by this
    // sign. 0 cannot serve as the mark, because it is a valid request for a free port.
    int listenPort = -1;
    if (parser.isSet(listenOpt)) {
        const QUrl url(parser.value(listenOpt), QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != "tcp" || url.host().isEmpty() || url.port() < 0 ||
            !url.path().isEmpty() || url.hasQuery() || url.hasFragment() ||
            !url.userInfo().isEmpty()) {
            std::cerr << "tessal-plcsim: --listen needs tcp://HOST:PORT, got \""
                      << parser.value(listenOpt).toStdString() << "\"\n";
            return 2;
        }
        if (parser.isSet(linkOpt)) {
            std::cerr
                << "tessal-plcsim: --link is for the pseudo-terminal; it cannot go with --listen\n";
            return 2;
        }
        // host() returns an IPv6 address without its brackets, so [::1] reaches listen() as ::1.
        listenHost = url.host();
        listenPort = url.port();
    }

    plcsim::ServerOptions options;
    int maxSeconds = 600;
    std::vector<int> stations;
    // The chain stops at the first bad option, so one message is printed per run. The minimum is 0
    // where 0 switches a feature off; --repeat-every starts at 1 because repeating is switched off
    // through --repeat-ms.
    if (!parseCount(parser, dropOpt, &options.faults.dropEvery, 0) ||
        !parseCount(parser, corruptOpt, &options.faults.corruptEvery, 0) ||
        !parseCount(parser, exceptionOpt, &options.faults.exceptionEvery, 0) ||
        !parseCount(parser, copyOpt, &options.faults.copyEvery, 0) ||
        !parseCount(parser, copyGapOpt, &options.faults.copyGapMs, 0) ||
        !parseCount(parser, repeatOpt, &options.faults.repeatMs, 0) ||
        !parseCount(parser, repeatEveryOpt, &options.faults.repeatEvery, 1) ||
        !parseCount(parser, delayOpt, &options.faults.delayMs, 0) ||
        !parseCount(parser, splitOpt, &options.splitMs, 0) ||
        !parseAddresses(parser, exceptionAtOpt, &options.faults.exceptionAt) ||
        !parseAddresses(parser, silentAtOpt, &options.faults.silentAt) ||
        !parseCount(parser, maxOpt, &maxSeconds, 1) ||
        !parseStations(parser.value(stationsOpt), &stations))
        return 2;
    // Brings the two repeat options into one state: repeatEvery is 0 exactly when nothing is
    // repeated. --repeat-every 3 alone gives 0, --repeat-ms 50 alone gives 1, and both together
    // give 3. The 1 is set here because parseCount leaves the field alone when the option is
    // absent.
    if (options.faults.repeatMs == 0)
        options.faults.repeatEvery = 0;
    else if (!parser.isSet(repeatEveryOpt))
        options.faults.repeatEvery = 1;
    options.quiet = parser.isSet(quietOpt);
    options.echo = parser.isSet(echoOpt);
    options.writeLogPath = parser.value(logOpt).toStdString();
    const QString dumpPath = parser.value(dumpOpt);

#ifdef _WIN32
    if (listenPort < 0) {  // no pseudo-terminals on Windows
        std::cerr << "tessal-plcsim: on Windows the simulator serves TCP only: give --listen "
                     "tcp://HOST:PORT\n";
        return 2;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);  // Ctrl-C, Ctrl-Break
    std::signal(SIGBREAK, onSignal);
#else
    // Installed before the line is opened, so that a signal during the set-up already sets the
    // flag and does not kill the process.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a signal ends the wait at once
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A terminal that is closed ends the run like SIGTERM, so the dump is still written.
    sigaction(SIGHUP, &sa, nullptr);
    // Writing to a connection or pipe whose reader has gone would otherwise kill the process
    // before the dump; with the signal ignored the write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    std::string error;
    if (!plcsim::startSockets(&error)) {
        std::cerr << "tessal-plcsim: " << error << "\n";
        return 1;
    }
    plcsim::TcpListener tcp;
    // Both line objects live in main and are declared before the server, so they are destroyed
    // after it. Pointing at the listener first gives Windows builds, which have no Pty, a valid
    // line.
    plcsim::Line* line = &tcp;
#ifndef _WIN32
    plcsim::Pty pty;
    if (listenPort < 0) line = &pty;
#endif
    if (listenPort >= 0) {
        if (!tcp.listen(listenHost.toStdString(), listenPort, &error)) {
            std::cerr << "tessal-plcsim: " << error << "\n";
            return 1;
        }
        line = &tcp;
        // Printed only after listen() succeeded, so that the URL can carry the port actually
        // bound. std::endl flushes; through a pipe the text would otherwise stay in the buffer and
        // a waiting program would not see it.
        std::cout << "LISTEN " << tcp.url() << std::endl;
    }
#ifndef _WIN32
    else {
        // Reached only without --listen. On Windows this branch is left out, because a run without
        // --listen has already ended above.
        if (!pty.open(&error)) {
            std::cerr << "tessal-plcsim: " << error << "\n";
            return 1;
        }
        // The link needs the slave device, so it comes after open(). It is made before the PTY
        // line is printed, so whoever reads that line can use the link at once.
        if (parser.isSet(linkOpt) && !pty.link(parser.value(linkOpt).toStdString(), &error)) {
            std::cerr << "tessal-plcsim: " << error << "\n";
            return 1;
        }
        std::cout << "PTY " << pty.slavePath() << std::endl;
    }
#endif

    plcsim::AddressMap map(stations);
    plcsim::Server server(*line, map, options);
    // Must succeed before READY is printed: a program that waits for READY sees the exit code 1
    // instead when the server cannot start.
    if (!server.init(&error)) {
        std::cerr << "tessal-plcsim: " << error << "\n";
        return 1;
    }
    // The clock of the live values starts here, after the set-up, so that their time runs from
    // READY: register 30152 reads 5 about five seconds after that line.
    if (parser.isSet(liveOpt)) map.enableLive(std::chrono::steady_clock::now());
    std::cout << "READY" << std::endl;

    // Counted from READY, not from the program start. steady_clock does not jump when the system
    // time is set, so the run keeps its length.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    server.run(deadline, &stopRequested);

    // Comes after run() has returned, so the dump shows the final values. A stop by signal passes
    // through here too, since the handler only sets the flag.
    if (!dumpPath.isEmpty()) {
        QJsonObject root = map.dump();
        // Added beside the members from map.dump(); a member of that name there would be
        // overwritten.
        root["stats"] = server.statsJson();
        QString why;
        if (!nt::writeOutputFile(dumpPath, QJsonDocument(root).toJson(), &why)) {
            std::cerr << "tessal-plcsim: cannot write the dump: " << why.toStdString() << "\n";
            // Returns before the summary, so a missing dump shows in the exit code even when the
            // run itself went well.
            return 1;
        }
    }
    const plcsim::ServerStats& st = server.stats();
    // Goes to stderr, which keeps stdout to the start-up lines that other programs read. The casts
    // make the arguments fit %llu whatever integer type the counters have.
    if (!options.quiet)
        std::fprintf(
            stderr,
            "plcsim: %llu requests, %llu answered, %llu dropped, %llu exceptions, %llu rejected, "
            "%llu corrupted, %llu copies, %llu repeats, %llu writes\n",
            (unsigned long long)st.requests, (unsigned long long)st.answered,
            (unsigned long long)st.dropped, (unsigned long long)st.exceptions,
            (unsigned long long)st.rejected, (unsigned long long)st.corrupted,
            (unsigned long long)st.copies, (unsigned long long)st.repeats,
            (unsigned long long)st.writes);
    return 0;
}
