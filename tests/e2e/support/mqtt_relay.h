// SPDX-License-Identifier: MIT
// Between tessal-host and a broker of the test's own, on the loopback: relays the MQTT packets
// of one connection at a time both ways, whole, and lets a test do to them what a network or a
// broker in trouble does: hold the broker's acknowledgements back, or let them through at a
// slow pace (a broker that takes messages slowly), end the connection now (a lost network), or
// swallow one packet and end it (a rule of the test's: an acknowledgement lost with the
// connection).
#pragma once

#include "loopback_listener.h"

#include <QByteArray>

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace gateway_e2e {

class MqttRelay {
public:
    // One whole packet: its first byte (type and flags) and what follows its length.
    struct Packet {
        bool toHost;  // from the broker to the host
        quint8 type;  // the packet type (the first byte's high four bits)
        quint8 flags;
        const QByteArray& body;
        // The 16-bit number at `at` of the body (a packet id), or -1 beyond its end.
        int word(int at) const {
            return at + 1 < body.size() ? (quint8(body[at]) << 8) | quint8(body[at + 1]) : -1;
        }
    };
    // What becomes of a packet: relayed, or swallowed and the connection ended.
    enum class Verdict { Relay, SwallowAndCut };
    using Rule = std::function<Verdict(const Packet&)>;

    explicit MqttRelay(int brokerPort, Rule rule = Rule()) : brokerPort_(brokerPort), rule_(rule) {
        listen_ = gwtest::listenOnLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~MqttRelay() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    // While on, the broker's PUBACKs to the host wait in the relay, in order; off sends them.
    void holdAcks(bool on) { holdAcks_ = on; }
    // While `everyMs` > 0, the broker's PUBACKs to the host wait in the relay and go on one every
    // `everyMs`, in order (a broker that takes 1000 / everyMs messages a second); 0 ends it.
    void paceAcks(int everyMs) { ackEveryMs_ = everyMs; }
    // Ends the connection being relayed now, as a lost network does (the next one is relayed).
    void cut() { cut_ = true; }
    // Connections relayed so far (the one going on included).
    int connections() const { return connections_; }

private:
    static bool takePacket(QByteArray* buffer, QByteArray* packet, quint8* first,
                           QByteArray* body) {
        qint64 length = 0;
        int at = 1, shift = 0;
        for (;; ++at, shift += 7) {
            if (at >= buffer->size() || at > 4) return false;
            length |= qint64(quint8(buffer->at(at)) & 0x7F) << shift;
            if (!(quint8(buffer->at(at)) & 0x80)) break;
        }
        const qint64 total = at + 1 + length;
        if (buffer->size() < total) return false;
        *packet = buffer->left(int(total));
        *first = quint8(buffer->at(0));
        *body = packet->mid(at + 1);
        buffer->remove(0, int(total));
        return true;
    }
    static int connectTo(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(quint16(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    static bool sendAll(int fd, const QByteArray& bytes) {
        return bytes.isEmpty() ||
               ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    void run() {
        while (!stop_) {
            if (gwtest::pollSocket(listen_, POLLIN, 20) <= 0) continue;
            const int host = ::accept(listen_, nullptr, nullptr);
            if (host < 0) continue;
            const int broker = connectTo(brokerPort_);
            ++connections_;
            cut_ = false;
            if (broker >= 0) relay(host, broker);
            ::close(host);
            if (broker >= 0) ::close(broker);
        }
    }
    void relay(int host, int broker) {
        QByteArray fromHost, fromBroker;
        std::deque<QByteArray> held;  // PUBACKs to the host, in order
        QElapsedTimer sincePaced;
        sincePaced.start();
        while (!stop_ && !cut_) {
            const int pace = ackEveryMs_;
            if (!holdAcks_ && pace == 0) {
                for (; !held.empty(); held.pop_front())
                    if (!sendAll(host, held.front())) return;
            } else if (pace > 0 && !held.empty() && sincePaced.elapsed() >= pace) {
                if (!sendAll(host, held.front())) return;
                held.pop_front();
                sincePaced.restart();
            }
            pollfd fds[2] = {{host, POLLIN, 0}, {broker, POLLIN, 0}};
            if (::poll(fds, 2, pace > 0 ? std::min(pace, 20) : 20) < 0) return;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[8192];
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                QByteArray& in = i == 0 ? fromHost : fromBroker;
                in.append(buf, int(n));
                QByteArray packet, body;
                quint8 first = 0;
                QByteArray out;
                while (takePacket(&in, &packet, &first, &body)) {
                    const Packet p{i == 1, quint8(first >> 4), quint8(first & 0x0F), body};
                    if (rule_ && rule_(p) == Verdict::SwallowAndCut) {
                        sendAll(i == 0 ? broker : host, out);
                        return;
                    }
                    if (p.toHost && p.type == 4 && (holdAcks_ || ackEveryMs_ > 0))
                        held.push_back(packet);
                    else
                        out += packet;
                }
                if (!sendAll(i == 0 ? broker : host, out)) return;
            }
        }
    }

    int brokerPort_;
    Rule rule_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> holdAcks_{false};
    std::atomic<int> ackEveryMs_{0};
    std::atomic<bool> cut_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace gateway_e2e
