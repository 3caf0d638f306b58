// SPDX-License-Identifier: MIT
#include "e2e_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace e2e {

namespace {

// Runs in the child between fork and exec: async-signal-safe calls only.
void prepareChild(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after it is set. If the parent died before
    // that, the child has already been handed to another process, so its parent id no longer
    // matches the recorded one and it leaves before exec.
    if (::getppid() != parent) ::_exit(127);  // the test ended before the line above
    // Every descriptor above stderr closes at exec (QProcess's own channels are in 0 to 2 by now).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3, end = int(::sysconf(_SC_OPEN_MAX)); fd < end; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

// The process id is taken here, in the test process; after the fork getpid() would give the
// child's own. Qt 6 gets the hook as a modifier, Qt 5 through the setupChildProcess override.
ChildProcess::ChildProcess() : parent_(::getpid()) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    setChildProcessModifier([parent = pid_t(parent_)] { prepareChild(parent); });
#endif
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
void ChildProcess::setupChildProcess() { prepareChild(pid_t(parent_)); }
#endif

int initialInputRegister(int station, int dataAddress) {
    // The remainder is taken twice because % keeps the sign in C++. Address 30001 gives -100, then
    // 65436, so station 1 starts there with (1000 + 65436) % 65536 = 900.
    const int offset = ((dataAddress - 30101) % 65536 + 65536) % 65536;
    return (station * 1000 + offset) % 65536;
}

int initialDiscreteInput(int station, int dataAddress) {
    int offset;
    // Two ranges each count from zero: 10001 to 10320 give offsets 0 to 319, and 10321 starts
    // again at 0, with the addresses below 10001 wrapping round to the end of that second range.
    if (dataAddress >= 10001 && dataAddress <= 10320)
        offset = dataAddress - 10001;
    else
        offset = ((dataAddress - 10321) % 65536 + 65536) % 65536;
    // One input in three starts on, shifted by the station: at station 1, address 10003 has offset
    // 2 and 2 * 7 + 1 = 15, so it is on.
    return (offset * 7 + station) % 3 == 0 ? 1 : 0;
}

int initialBit(int station, int area, int bit) {
    switch (area) {
    case 0: return initialDiscreteInput(station, (10001 + bit) % 65536);
    case 2: return initialDiscreteInput(station, (10321 + bit) % 65536);
    default: return 0;  // coils start off
    }
}

int initialWord(int station, int word) {
    return initialInputRegister(station, (30101 + word) % 65536);
}

// The reflected CRC-16 of Modbus RTU: start value 0xFFFF, low bit first. No bytes at all give
// 0xFFFF.
uint16_t crc16(const Bytes& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

Bytes withCrc(Bytes frame) {
    const uint16_t crc = crc16(frame);
    frame.push_back(uint8_t(crc));
    // Low byte first, as Modbus RTU sends it: 0x1234 goes out as 34 12.
    frame.push_back(uint8_t(crc >> 8));
    return frame;
}

bool crcOk(const Bytes& frame) {
    // Shorter input has no room for one byte and its CRC, and the check keeps end() - 2 inside the
    // frame.
    if (frame.size() < 3) return false;
    return withCrc(Bytes(frame.begin(), frame.end() - 2)) == frame;
}

QString hex(const Bytes& bytes) {
    QString s;
    for (uint8_t b : bytes) s += QString::asprintf("%02X ", b);
    return s.trimmed();
}

Bytes recordFrame(const Record& r) {
    auto put32 = [](Bytes& f, int32_t v) {
        // Most significant byte first; -2 becomes FF FF FF FE.
        for (int shift = 24; shift >= 0; shift -= 8) f.push_back(uint8_t(uint32_t(v) >> shift));
    };
    Bytes f{0,
            uint8_t(r.hostType),
            uint8_t(r.direction),
            uint8_t(r.linkId),
            uint8_t(r.station),
            uint8_t(r.area >> 8),
            uint8_t(r.area)};
    put32(f, r.address);
    f.push_back(uint8_t(r.count >> 8));
    f.push_back(uint8_t(r.count));
    put32(f, r.param1);
    put32(f, r.param2);
    f.insert(f.end(), r.value.begin(), r.value.end());
    // The length counts the whole frame, including the checksum not yet appended: 21 fixed bytes
    // without a value give 22. It must be set before the sum, which covers it. One byte holds it
    // for values of up to 233 bytes.
    f[0] = uint8_t(f.size() + 1);
    unsigned sum = 0;
    for (uint8_t b : f) sum += b;
    f.push_back(uint8_t(sum));
    return f;
}

// Blocks until the simulator prints READY, ends, or 15 seconds pass. Callers have to check
// ready(), as a failed start throws nothing.
Sim::Sim(const QStringList& args) : process_(new ChildProcess) {
    QStringList all = args;
    QString link;
    if (!args.contains(QStringLiteral("--link")) && !args.contains(QStringLiteral("--listen"))) {
        linkDir_.reset(new QTemporaryDir);
        link = linkDir_->filePath(QStringLiteral("plc"));
        all << QStringLiteral("--link") << link;
    }
    process_->setProgram(QStringLiteral(PLCSIM_PATH));
    process_->setArguments(all);
    process_->start();
    if (!process_->waitForStarted(10000)) return;
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 15000 && !out.contains("READY\n")) {
        if (!process_->waitForReadyRead(500) && process_->state() != QProcess::Running) break;
        out += process_->readAllStandardOutput();
    }
    for (const QByteArray& line : out.split('\n')) {
        if (line.startsWith("PTY ")) device_ = QString::fromLocal8Bit(line.mid(4));
        if (line.startsWith("LISTEN ")) listen_ = QString::fromLocal8Bit(line.mid(7));
    }
    // The link replaces the announced terminal name only when a PTY line came, so a missing line
    // still leaves the simulator not ready.
    if (!device_.isEmpty() && !link.isEmpty()) device_ = link;
    ready_ = out.contains("READY\n") && (!device_.isEmpty() || !listen_.isEmpty());
}

int Sim::port() const { return listen_.mid(listen_.lastIndexOf(':') + 1).toInt(); }

Sim::~Sim() { stop(); }

// Gives the exit code, or -1 after a crash, a kill or an earlier stop(). The process is released
// at the end, so the destructor may call this again.
int Sim::stop() {
    if (!process_) return -1;
    int code = -1;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(10000)) {
            process_->kill();
            process_->waitForFinished(5000);
        } else if (process_->exitStatus() == QProcess::NormalExit) {
            code = process_->exitCode();
        }
    } else if (process_->exitStatus() == QProcess::NormalExit) {
        code = process_->exitCode();
    }
    // Taken before the process is released, so waitForOutput can still search the text after a
    // stop.
    stderr_ += QString::fromLocal8Bit(process_->readAllStandardError());
    process_.reset();
    return code;
}

bool Sim::waitForOutput(const QString& text, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (process_ && !stderr_.contains(text) && timer.elapsed() < timeoutMs) {
        process_->waitForReadyRead(100);
        stderr_ += QString::fromLocal8Bit(process_->readAllStandardError());
    }
    return stderr_.contains(text);
}

RunResult run(const QString& program, const QStringList& args, int timeoutMs) {
    RunResult r;
    ChildProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000)) return r;
    // A timeout or a crash leaves exitCode at its initial value, while the output produced so far
    // is still returned.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
    } else if (p.exitStatus() == QProcess::NormalExit) {
        r.exitCode = p.exitCode();
    }
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

RawPort::RawPort(const QString& device) {
    fd_ = ::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return;
    termios tio{};
    tcgetattr(fd_, &tio);
    // Raw mode stops the terminal from echoing, translating or acting on bytes, so binary frames
    // pass unchanged.
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
}

TcpClient::TcpClient(const char* host, int port) {
    std::signal(SIGPIPE, SIG_IGN);  // a write after the simulator went away fails instead
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host, &address.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close();
        return;
    }
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // every write its own segment
    // Set only after connect, which therefore blocks until its result is known; read and write
    // then wait with poll.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

bool TcpClient::closedByPeer(int timeoutMs) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return false;
    uint8_t byte;
    // Peeking leaves the data for read. Only an orderly close gives 0, so bytes still unread make
    // the answer false.
    return recv(fd_, &byte, 1, MSG_PEEK) == 0;
}

ByteLine::~ByteLine() { close(); }

void ByteLine::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void ByteLine::write(const Bytes& bytes) {
    std::size_t done = 0;
    // Bounded to 100 attempts with waits of up to 10 ms, so a full line holds the test for about a
    // second at most.
    for (int tries = 0; done < bytes.size() && tries < 100; ++tries) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += std::size_t(n);
        } else {
            pollfd pfd{fd_, POLLOUT, 0};
            poll(&pfd, 1, 10);
        }
    }
}

Bytes ByteLine::read(std::size_t expected, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Bytes got;
    while (got.size() < expected) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, int(left)) <= 0) continue;
        uint8_t buf[512];
        // Never takes more than was asked for; bytes of a following frame stay for the next read.
        const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, expected - got.size()));
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
        else if (n == 0)
            break;  // closed by the other side
    }
    return got;
}

QJsonObject readJsonFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

QStringList readLines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

bool writeFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    // A short write counts as failure too.
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

}  // namespace e2e
