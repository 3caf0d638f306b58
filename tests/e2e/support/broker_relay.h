// SPDX-License-Identifier: MIT
// A relay on a loopback port of its own in front of a broker: a host connects through it while
// the test's subscribers connect to the broker itself, so that the test can take the broker
// away from the host alone (cut: every connection through it closed, new ones closed at once)
// and give it back (restore), and see everything the host publishes before, during and after.
// In front of a cluster it plays the site's load balancer: new connections go to the node
// setUpstream names.
#pragma once

#include "loopback_listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace gateway_e2e {

class BrokerRelay {
public:
    explicit BrokerRelay(int upstreamPort) : upstreamPort_(upstreamPort) {
        listener_ = gwtest::listenOnLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~BrokerRelay() {
        stop_ = true;
        thread_.join();
        for (auto& p : pairs_) closePair(p);
        ::close(listener_);
    }
    BrokerRelay(const BrokerRelay&) = delete;
    BrokerRelay& operator=(const BrokerRelay&) = delete;

    int port() const { return port_; }
    // The broker is gone for the host: its connections end, new ones are closed at once.
    void cut() { cut_ = true; }
    void restore() { cut_ = false; }
    // Where connections made from now on go.
    void setUpstream(int port) { upstreamPort_ = port; }
    // Connections that got through to the broker so far.
    int connections() const { return connections_; }

private:
    void closePair(std::pair<int, int>& p) {
        if (p.first >= 0) ::close(p.first);
        if (p.second >= 0) ::close(p.second);
        p = {-1, -1};
    }
    int connectUpstream() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(upstreamPort_.load()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Copies what is there from one side to the other; false once either side closed.
    static bool pass(int from, int to) {
        char buf[16384];
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) return false;
        for (ssize_t done = 0; done < n;) {
            const ssize_t k = ::write(to, buf + done, size_t(n - done));
            if (k <= 0) return false;
            done += k;
        }
        return true;
    }
    void run() {
        while (!stop_) {
            if (cut_)
                for (auto& p : pairs_) closePair(p);
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const auto& p : pairs_) {
                fds.push_back({p.first, POLLIN, 0});
                fds.push_back({p.second, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept(listener_, nullptr, nullptr);
                const int upstream = client >= 0 && !cut_ ? connectUpstream() : -1;
                if (upstream < 0) {
                    if (client >= 0) ::close(client);
                } else {
                    pairs_.push_back({client, upstream});
                    ++connections_;
                }
            }
            for (size_t k = 0; k + 1 < fds.size(); k += 2) {
                auto& p = pairs_[k / 2];
                const bool ok = (!(fds[k + 1].revents & (POLLIN | POLLHUP | POLLERR)) ||
                                 pass(p.first, p.second)) &&
                                (!(fds[k + 2].revents & (POLLIN | POLLHUP | POLLERR)) ||
                                 pass(p.second, p.first));
                if (!ok) closePair(p);
            }
            std::vector<std::pair<int, int>> open;
            for (const auto& p : pairs_)
                if (p.first >= 0) open.push_back(p);
            pairs_.swap(open);
        }
    }

    std::atomic<int> upstreamPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<int> connections_{0};
    std::vector<std::pair<int, int>> pairs_;  // the relay's thread only: client, upstream
    std::thread thread_;
};

}  // namespace gateway_e2e
