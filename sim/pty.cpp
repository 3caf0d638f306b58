// SPDX-License-Identifier: MIT
#include "pty.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace plcsim {

// Also works after an open() that failed half way: descriptors still at -1 and an empty link path
// are skipped.
Pty::~Pty() {
    if (!linkPath_.empty()) {
        // remove the link only while it still points to this simulator's device
        char target[4096];
        // readlink does not terminate the text, so the string is built from the returned length; a
        // failed call returns -1 and then nothing is removed.
        const ssize_t n = readlink(linkPath_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, std::size_t(n)) == slavePath_) unlink(linkPath_.c_str());
    }
    if (slaveKeeper_ >= 0) close(slaveKeeper_);
    if (master_ >= 0) close(master_);
}

bool Pty::open(std::string* error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    // The name sits in storage that a later ptsname call may overwrite, so it is copied into
    // slavePath_, which link() and the destructor use.
    const char* name = ptsname(master_);
    if (!name) {
        *error = std::string("no slave device for the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    slavePath_ = name;
    slaveKeeper_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
    if (slaveKeeper_ < 0) {
        *error = "cannot open " + slavePath_ + ": " + std::strerror(errno);
        return false;
    }
    termios tio{};
    if (tcgetattr(slaveKeeper_, &tio) == 0) {
        // Without raw mode the terminal layer would echo requests back and translate bytes such as
        // 0x0D.
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&tio, B19200);
        cfsetospeed(&tio, B19200);
        tcsetattr(slaveKeeper_, TCSANOW, &tio);
    }
    // send() relies on this: with a full buffer write must fail with EAGAIN, so that its bounded
    // wait runs instead of a blocking call.
    const int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    return true;
}

bool Pty::link(const std::string& linkPath, std::string* error) {
    struct stat st {};
    // lstat looks at the link itself, so a dangling link is found and replaced, and a link to a
    // directory is not taken for a directory.
    if (lstat(linkPath.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = linkPath + " is a directory";
            return false;
        }
        unlink(linkPath.c_str());
    }
    if (symlink(slavePath_.c_str(), linkPath.c_str()) != 0) {
        *error = "cannot make the link " + linkPath + ": " + std::strerror(errno);
        return false;
    }
    // Set only after symlink succeeded, so the destructor has no path to remove when the link was
    // not made.
    linkPath_ = linkPath;
    return true;
}

std::size_t Pty::receive(uint8_t* buffer, std::size_t capacity, int timeoutMs,
                         bool* /*masterChanged*/) {
    // A host closing and reopening the port is not noticed (the slave is kept open), so the master
    // never changes here.
    pollfd pfd{master_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return 0;  // time-out, or a signal
    const ssize_t n = read(master_, buffer, capacity);
    if (n > 0) return std::size_t(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // e.g. EIO: no slave open
    return 0;
}

void Pty::send(const uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    // Counts failed attempts over the whole call and is not reset by progress: 50 polls of up to
    // 20 ms bound the waiting to about a second, after which the remaining bytes are dropped.
    int waits = 0;
    while (done < count) {
        const ssize_t n = write(master_, bytes + done, count - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (++waits > 50) return;  // nobody reads the line; give up on this answer
        pollfd pfd{master_, POLLOUT, 0};
        poll(&pfd, 1, 20);
    }
}

}  // namespace plcsim
