// SPDX-License-Identifier: MIT
// The listening side of a service manager's notification socket, for the tests: an AF_UNIX
// datagram socket that NOTIFY_SOCKET names while the object lives.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A datagram socket in the working directory (the build tree), or an abstract one where that
// path is too long for sockaddr_un; NOTIFY_SOCKET names it while the object lives.
class NotifySocket {
public:
    NotifySocket() {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        char cwd[4096];
        const std::string name = "notify-" + std::to_string(getpid()) + ".sock";
        std::string path = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + name : std::string();
        socklen_t len = 0;
        if (!path.empty() && path.size() < sizeof addr.sun_path) {
            unlink(path.c_str());
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
            path_ = path;
            env_ = path;
        } else {
            const std::string abstract = "nt-" + name;
            std::memcpy(addr.sun_path + 1, abstract.data(), abstract.size());
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
            env_ = "@" + abstract;
        }
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        setenv("NOTIFY_SOCKET", env_.c_str(), 1);
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        if (fd_ >= 0) close(fd_);
        if (!path_.empty()) unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }

    // The messages waiting now. sd_notify has sent its datagram when it returns, so whatever a
    // call sent is here by then.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }

    // The next message, waiting at most `timeoutMs`; empty when none came.
    std::string next(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::string();
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // Every message of the next `ms` milliseconds.
    std::vector<std::string> during(int ms) {
        std::vector<std::string> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            std::string m = next(static_cast<int>(left.count()));
            if (!m.empty()) out.push_back(m);
        }
        return out;
    }
    // Waits (at most `timeoutMs`) for a message that starts with `start`; the messages before
    // it are dropped.
    std::string waitFor(const std::string& start, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::string();
            const std::string m = next(static_cast<int>(left.count()));
            if (m.compare(0, start.size(), start) == 0) return m;
        }
    }

private:
    int fd_ = -1;
    std::string path_;
    std::string env_;
};

inline int countOf(const std::vector<std::string>& messages, const std::string& m) {
    int n = 0;
    for (const std::string& x : messages) n += x == m;
    return n;
}
