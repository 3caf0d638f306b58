// SPDX-License-Identifier: MIT
// The driver's polling loop with the least host around it, for the side-by-side comparison.
//
// It loads nothing at run time: it links libNorvad-Tessal and calls its exports as a host does
// (SetComInfo, ReCreatReadVarList, ComCommunication, DataCom). The line handling is what a lean
// master does, the same as the libmodbus master's: raw termios, send the request, read until
// the reply's expected length (replyLength) has arrived or the time-out has passed, then go on.
// With --silence-us it keeps that silence after each reply before the next request, measured
// from the last byte with a sub-millisecond clock, which is what a Modbus RTU line needs.
//
// Usage: tessal-driver-poll --project FILE --port DEVICE [--passes N] [--timeout-ms T]
//                           [--silence-us U]
// Prints one line: driver: blocks B, passes N, transactions T, good G, failures F, seconds S,
//                  transactions/s X
#include "norvad_tessal.h"
#include "realistic_project.h"

#include <QByteArray>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int openRaw(const char* path) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B19200);
        cfsetospeed(&tio, B19200);
        tio.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &tio);
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
}

bool writeAll(int fd, const char* data, int size, Clock::time_point deadline) {
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n > 0) {
            done += int(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1);
    }
    return true;
}

// Reads until `expected` bytes are there (any count when expected is -1, ended by the deadline)
// or the deadline passes.
QByteArray readReply(int fd, int expected, Clock::time_point deadline) {
    QByteArray reply;
    char buf[512];
    while (expected < 0 || reply.size() < expected) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        timespec ts{time_t(left / 1000000), long(left % 1000000) * 1000};
        const int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            reply.append(buf, int(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    return reply;
}

void sleepUntil(Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - Clock::now()).count();
    if (ns <= 0) return;
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

}  // namespace

int main(int argc, char** argv) {
    long silenceUs = 0;
    bench::PollArgs args;
    const auto extra = [&](char** v, int i, int argc) {
        if (std::strcmp(v[i], "--silence-us") != 0 || i + 1 >= argc) return 0;
        silenceUs = std::atol(v[i + 1]);
        return 2;
    };
    if (!bench::parsePollArgs(argc, argv, "[--silence-us U]", extra, &args)) return 2;
    const bench::Project& project = args.project;
    const char* port = args.port;
    const int passes = args.passes;
    const int timeoutMs = args.timeoutMs;
    static ComInfo info = bench::settingsOf(project);
    SetComInfo(&info);
    const QList<PlcVarDef> defs = bench::definitions(project);
    // Multi-station mode answers with the number of blocks; single-station mode answers 0, and
    // the loop counts the blocks of the first pass instead (until the first frame comes again).
    int blocks = ReCreatReadVarList(&defs);

    const int fd = openRaw(port);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", port, std::strerror(errno));
        return 1;
    }

    long transactions = 0, good = 0, failures = 0, served = 0;
    QByteArray firstFrame;
    const auto timeout = std::chrono::milliseconds(timeoutMs);
    const auto silence = std::chrono::microseconds(silenceUs);
    const auto start = Clock::now();
    auto quietFrom = start;
    int idle = 0;
    int32_t lastCode = 1;
    for (;;) {
        if (blocks > 0 && served >= long(passes) * blocks) break;
        PendingRequest* req = ComCommunication();
        if (!req) {
            // A pass has ended and the next call starts the next one; a driver that keeps
            // giving nothing has nothing to send.
            if (++idle > 2) break;
            continue;
        }
        idle = 0;
        // Resends after a failed reply do not count as blocks served.
        const bool fresh = transactions == 0 || lastCode != 0;
        if (fresh && blocks == 0) {
            if (firstFrame.isEmpty())
                firstFrame = req->frame;
            else if (req->frame == firstFrame)
                blocks = int(served);
        }
        if (fresh) ++served;
        if (blocks > 0 && served > long(passes) * blocks) break;
        sleepUntil(quietFrom + silence);
        ++transactions;
        QByteArray reply;
        if (writeAll(fd, req->frame.constData(), req->frameLength, Clock::now() + timeout))
            reply = readReply(fd, req->replyLength, Clock::now() + timeout);
        quietFrom = Clock::now();
        const PlcVar* result = DataCom(&reply, reply.size());
        lastCode = result->resultCode;
        if (result->resultCode == 1 || result->resultCode == 100)
            ++good;
        else if (result->resultCode != 0)
            ++failures;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);

    std::printf(
        "driver: blocks %d, passes %d, transactions %ld, good %ld, failures %ld, "
        "seconds %.3f, transactions/s %.1f\n",
        blocks, passes, transactions, good, failures, seconds, seconds > 0 ? good / seconds : 0.0);
    return good > 0 ? 0 : 1;
}
