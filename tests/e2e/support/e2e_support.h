// SPDX-License-Identifier: MIT
// Helpers of the end-to-end suites: the simulator and the host as child processes, a raw view of the
// pseudo-terminal, and the simulator's documented initial values.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <vector>

namespace e2e {

using Bytes = std::vector<uint8_t>;

// The QProcess of every child a suite starts (simulator, host, broker, clients). The child ends
// with the test process, however that ends: the kernel sends it SIGKILL when the test dies, so a
// crashed or killed test leaves no simulator, host or broker running. And the child inherits no
// descriptor of the test beyond its standard three: a socket or pseudo-terminal that the test
// closes is closed, and not held open by a simulator started in the meantime.
// The death signal follows the thread that starts the child: start children from the test's own
// thread, not from a thread that ends before them.
class ChildProcess : public QProcess {
public:
    ChildProcess();

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
protected:
    void setupChildProcess() override;
#endif

private:
    qint64 parent_;
};

// The simulator's initial values (as its --help documents them), by Modbus data address.
int initialInputRegister(int station, int dataAddress);
int initialDiscreteInput(int station, int dataAddress);
// The same seen through the driver's map: area 0..2 bit b, area 3 word w.
int initialBit(int station, int area, int bit);
int initialWord(int station, int word);

uint16_t crc16(const Bytes& bytes);
Bytes withCrc(Bytes frame);
bool crcOk(const Bytes& frame);
QString hex(const Bytes& bytes);

// A record frame of the driver's second variant, sum byte included.
struct Record {
    int hostType = 0, direction = 0, linkId = 0, station = 1, area = 0;
    int32_t address = 0;
    int count = 1;
    int32_t param1 = 0, param2 = 0;
    Bytes value;
};
Bytes recordFrame(const Record& r);

// tessal-plcsim as a child process; started in the constructor, stopped (SIGTERM) by stop() or the
// destructor. `device()` is the slave side of the pseudo-terminal it created: without a --link of
// the test's own, a link to it in a folder of this simulator's own, since the serial port's lock file
// is named after the port's name, and a bare /dev/pts/N, which the system hands out again as soon as
// it is free, could still be locked by the host of an earlier test on its way out. With --listen,
// `listenUrl()` is the address it printed (tcp://HOST:PORT) and `port()` its port.
class Sim {
public:
    explicit Sim(const QStringList& args);
    ~Sim();
    bool ready() const { return ready_; }
    const QString& device() const { return device_; }
    const QString& listenUrl() const { return listen_; }
    int port() const;
    // Sends SIGTERM and waits (bounded); returns the exit code, or -1 when it had to be killed.
    int stop();
    QString output() const { return stderr_; }
    qint64 pid() const { return process_ ? process_->processId() : 0; }
    // Waits (bounded) until the simulator's stderr contains `text`.
    bool waitForOutput(const QString& text, int timeoutMs);

private:
    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
    QString device_;
    std::unique_ptr<QTemporaryDir> linkDir_;  // where the link to the pty lives, unless given
    QString listen_;
    QString stderr_;
};

struct RunResult {
    int exitCode = -1;  // -1: crashed or killed after the time limit
    QString out;
    QString err;
};
// Runs a program to its end, killing it after `timeoutMs`.
RunResult run(const QString& program, const QStringList& args, int timeoutMs = 30000);

// A byte-level view of the simulator's line: the slave side of its pseudo-terminal opened raw
// (RawPort), or a TCP connection to its --listen address (TcpClient).
class ByteLine {
public:
    virtual ~ByteLine();
    bool isOpen() const { return fd_ >= 0; }
    void write(const Bytes& bytes);
    // Reads until `expected` bytes have arrived, `timeoutMs` passed or the other side closed; returns
    // what came.
    Bytes read(std::size_t expected, int timeoutMs);
    Bytes transact(const Bytes& request, std::size_t expected, int timeoutMs = 3000) {
        write(request);
        return read(expected, timeoutMs);
    }
    void close();

protected:
    int fd_ = -1;
};

class RawPort : public ByteLine {
public:
    explicit RawPort(const QString& device);
};

class TcpClient : public ByteLine {
public:
    TcpClient(const char* host, int port);
    // True once the other side has closed the connection (waits at most `timeoutMs`).
    bool closedByPeer(int timeoutMs);
};

QJsonObject readJsonFile(const QString& path);
QStringList readLines(const QString& path);
bool writeFile(const QString& path, const QByteArray& content);

}  // namespace e2e
