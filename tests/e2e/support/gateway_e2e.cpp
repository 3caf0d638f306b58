// SPDX-License-Identifier: MIT
#include "gateway_e2e.h"

#include <QJsonDocument>

namespace gateway_e2e {

// Runs the MQTT and host programs of the gateway tests as child processes and turns their files
// and output into values a test can compare. Workspace writes a project file, has the host run on
// it and reads back values.json from the same scratch directory. For MQTT, a Broker is started
// first, on a loopback port, and the Subscriber and the publish functions are given that port.
// Subscriber and HostProcess collect output only when a test calls them, so their text grows with
// each call. The free functions at the end take a collected line or log apart.
std::string jsonText(const QJsonValue& v) {
    if (v.isArray()) return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact).toStdString();
    if (v.isObject())
        return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact).toStdString();
    // A scalar: wrapped in an array and unwrapped again.
    const QByteArray a = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    // The brackets are cut off again: the number 5 becomes "[5]", three characters, and one
    // character from index 1 leaves "5".
    return a.mid(1, a.size() - 2).toStdString();
}

Workspace::Workspace() = default;

QString Workspace::project(const QString& name, const QJsonArray& variables,
                           const QJsonObject& settings) {
    QJsonObject root{{"variables", variables}};
    // With empty settings the key is left out of the file altogether, rather than written as an
    // empty object.
    if (!settings.isEmpty()) root["settings"] = settings;
    const QString file = path(name);
    e2e::writeFile(file, QJsonDocument(root).toJson());
    return file;
}

QStringList Workspace::hostArgs(const QString& project, const QString& port) const {
    return {"--library",    DRIVER_LIBRARY_PATH, "--project", project,        "--port", port,
            "--values-out", path("values.json"), "--quiet",   "--timeout-ms", "1000"};
}

RunResult Workspace::runHost(const QString& project, const QString& port, const QStringList& extra,
                             int timeoutMs) {
    // The arguments in `extra` come after the standard ones.
    return e2e::run(HOST_PATH, hostArgs(project, port) + extra, timeoutMs);
}

QJsonObject Workspace::valuesByLabel() const {
    QJsonObject out;
    const QJsonObject root = e2e::readJsonFile(path("values.json"));
    // Two variables with the same label leave one entry, the later one's.
    for (const QJsonValue& v : root["variables"].toArray())
        out[v.toObject()["label"].toString()] = v.toObject();
    return out;
}

}  // namespace gateway_e2e

#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gateway_e2e {

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the system choose an unused port, which getsockname then reads back. The number
    // is held only while this socket is open. If either call fails, the result is 0.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool waitForListener(int port, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        // Each attempt takes a fresh socket, closed before the result is looked at. A successful
        // probe is a real connection to the listener, so one that counts its connections counts
        // this one too.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        QThread::msleep(20);
    }
    return false;
}

Broker::Broker(const QString& dir, int port, const QString& extra)
    : dir_(dir), port_(port ? port : freePort()), extra_(extra) {
    start();
}
Broker::~Broker() { stop(); }

bool Broker::start() {
    // Ends a broker still running from an earlier start, since the new one listens on the same
    // port_ and uses the same configuration file name.
    stop();
    const QString conf = dir_ + QStringLiteral("/mosquitto-%1.conf").arg(port_);
    const QString access = extra_.isEmpty() ? QStringLiteral("allow_anonymous true\n") : extra_;
    // No bound on a client's queue: a subscriber that falls behind on a loaded machine would
    // otherwise lose messages beyond the broker's default 1000, which the tests count.
    // The broker keeps the test's user: started as root it would change to its own, and a change
    // of user clears the signal that ends it with the test (e2e::ChildProcess).
    const passwd* user = ::getpwuid(::geteuid());
    // The access lines are filled in last, so a percent sign in them is not taken for a
    // placeholder.
    e2e::writeFile(conf, QStringLiteral("listener %1 127.0.0.1\npersistence false\n"
                                        "max_queued_messages 0\nuser %2\n%3")
                             .arg(port_)
                             .arg(QString::fromLocal8Bit(user ? user->pw_name : "root"))
                             .arg(access)
                             .toUtf8());
    process_.reset(new e2e::ChildProcess);
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->setStandardErrorFile(QProcess::nullDevice());
    process_->start(QStringLiteral("mosquitto"), {"-c", conf});
    // A started process may not be listening yet, so ready_ also needs a connection to succeed.
    ready_ = process_->waitForStarted(5000) && waitForListener(port_, 10000);
    return ready_;
}

void Broker::stop() {
    if (!process_) return;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(2000);
        }
    }
    // With the process gone, pid() gives 0 and a second stop() returns at once, as when the
    // destructor follows an explicit stop.
    process_.reset();
    ready_ = false;
}

Subscriber::Subscriber(int port, const QString& topic, const QStringList& extra)
    : process_(new e2e::ChildProcess) {
    process_->start(
        QStringLiteral("mosquitto_sub"),
        QStringList{"-h", "127.0.0.1", "-p", QString::number(port), "-q", "1", "-v", "-t", topic} +
            extra);
    ready_ = process_->waitForStarted(5000);
    // mosquitto_sub has no "subscribed" line; a connection shows up as soon as it is made.
    QThread::msleep(200);
}

Subscriber::~Subscriber() {
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(3000)) process_->kill();
        process_->waitForFinished(2000);
    }
}

QStringList Subscriber::lines() {
    // A wait of 0 ms takes in what has already arrived, without an event loop and without
    // blocking.
    process_->waitForReadyRead(0);
    buffer_ += QString::fromUtf8(process_->readAllStandardOutput());
    int nl;
    // Only whole lines move to lines_. A last piece without its newline stays in buffer_ until a
    // later call completes it.
    while ((nl = buffer_.indexOf(QLatin1Char('\n'))) >= 0) {
        lines_ << buffer_.left(nl);
        buffer_.remove(0, nl + 1);
    }
    return lines_;
}

QStringList Subscriber::linesFor(const QString& start) {
    QStringList out;
    for (const QString& l : lines())
        if (l.startsWith(start)) out << l;
    return out;
}

QString Subscriber::waitFor(const QString& start, const QString& part, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    // The search starts with the lines already collected, so a message that came before the call
    // is found at once, and repeated calls with the same arguments return the same first match.
    // Later rounds look only at new lines.
    int from = 0;
    do {
        const QStringList all = lines();
        for (int i = from; i < all.size(); ++i)
            if (all[i].startsWith(start) && (part.isEmpty() || all[i].contains(part)))
                return all[i];
        from = all.size();
        process_->waitForReadyRead(50);
    } while (t.elapsed() < timeoutMs);
    return QString();
}

bool publish(int port, const QString& topic, const QByteArray& payload, bool retain) {
    QStringList args{"-h", "127.0.0.1", "-p", QString::number(port), "-q", "1", "-t", topic};
    // A long payload goes by file: the command line has a limit.
    QTemporaryDir dir;
    // A payload of 4096 bytes still goes on the command line, one of 4097 by file. The directory
    // is removed when the function returns, by which time run() has seen the client end.
    if (payload.size() > 4096 && dir.isValid()) {
        e2e::writeFile(dir.filePath("payload"), payload);
        args << "-f" << dir.filePath("payload");
    } else {
        args << "-m" << QString::fromUtf8(payload);
    }
    if (retain) args << "-r";
    return e2e::run(QStringLiteral("mosquitto_pub"), args, 10000).exitCode == 0;
}

bool publishAll(int port, const QString& topic, const QList<QByteArray>& payloads) {
    e2e::ChildProcess p;
    p.start(QStringLiteral("mosquitto_pub"),
            {"-h", "127.0.0.1", "-p", QString::number(port), "-q", "1", "-t", topic, "-l"});
    if (!p.waitForStarted(5000)) return false;
    // With -l the client sends one message per input line, so a payload must not contain a newline
    // itself.
    for (const QByteArray& m : payloads) p.write(m + '\n');
    // The end of input is what makes the client finish; without it the wait below would run into
    // its limit.
    p.closeWriteChannel();
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

HostProcess::HostProcess(const QStringList& args) : process_(new e2e::ChildProcess) {
    process_->start(HOST_PATH, args);
    process_->waitForStarted(5000);
}

HostProcess::~HostProcess() { stop(); }

int HostProcess::stop() {
    // A host that has already ended, by itself or by an earlier stop(), still reports its exit
    // code; a crashed one gives -1.
    if (!process_ || process_->state() == QProcess::NotRunning)
        return process_ && process_->exitStatus() == QProcess::NormalExit ? process_->exitCode()
                                                                          : -1;
    process_->terminate();
    if (!process_->waitForFinished(10000)) {
        process_->kill();
        process_->waitForFinished(2000);
        return -1;
    }
    // Collects what the host wrote while shutting down, so that a later errors() includes it.
    errors();
    return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
}

void HostProcess::kill() {
    if (!process_ || process_->state() == QProcess::NotRunning) return;
    errors();
    process_->kill();
    process_->waitForFinished(5000);
}

QString HostProcess::errors() {
    // Drains the pipe: a host whose log is not read would stop at a full pipe.
    process_->setReadChannel(QProcess::StandardError);
    while (process_->state() == QProcess::Running && process_->waitForReadyRead(0)) {}
    process_->setReadChannel(QProcess::StandardOutput);
    stderr_ += QString::fromLocal8Bit(process_->readAllStandardError());
    return stderr_;
}

bool HostProcess::waitForError(const QString& text, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!errors().contains(text)) {
        // Once the host has ended or time is up, one last look catches text written just before.
        if (t.elapsed() > timeoutMs || process_->state() == QProcess::NotRunning)
            return errors().contains(text);
        process_->waitForReadyRead(50);
    }
    return true;
}

QJsonObject payloadObject(const QString& line) {
    // Splits at the first space, so the topic must have none; spaces in the payload do no harm.
    const int space = line.indexOf(QLatin1Char(' '));
    if (space < 0) return QJsonObject();
    return QJsonDocument::fromJson(line.mid(space + 1).toUtf8()).object();
}

QStringList logLinesWith(const QString& stderrText, const QString& part) {
    QStringList lines;
    for (const QString& l : stderrText.split(QLatin1Char('\n')))
        if (l.contains(part)) lines << l;
    return lines;
}

int linesStoodFor(const QStringList& lines) {
    static const QString more = QStringLiteral(" ... and ");
    int n = 0;
    for (const QString& l : lines) {
        // The last occurrence counts, so the same words earlier in the message are passed over. A
        // line ending in " ... and 4 more like it" adds 1 + 4 = 5, a line without the phrase 1.
        const int at = l.lastIndexOf(more);
        n += 1 + (at < 0 ? 0 : l.mid(at + more.size()).section(QLatin1Char(' '), 0, 0).toInt());
    }
    return n;
}

}  // namespace gateway_e2e
