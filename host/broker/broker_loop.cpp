// SPDX-License-Identifier: MIT
// The broker client's network loop and the life of its connection: the attempts, the back-off,
// the fall-back to MQTT 3.1.1, the log of failures, and the rounds that read and write.
#include "broker/broker_client.h"

#include <QElapsedTimer>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#if defined(__GLIBC__)
#    include <malloc.h>
#endif

namespace host {

namespace {

constexpr int kKeepAliveS = 30;
// The longest wait of the network loop with nothing to do: the keep-alive is kept from there.
constexpr int kIdleWaitMs = 1000;
// How long the loop waits, once acknowledgements start to come in, for the rest of them.
constexpr int kAckLingerMs = 1;
// The most reads of one round: a broker that never stops sending still lets the queue out.
constexpr int kReadRounds = 256;

// Holds the socket's segments back while a batch of messages is written (true), then sends
// what was held in as few as fit (false).
void cork(int sock, bool on) {
    const int flag = on ? 1 : 0;
    ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &flag, sizeof flag);
}

// Under a flood of messages (the /result of a /set flood, say) the client library holds them
// until the broker acknowledges them, by the thousand, a few hundred bytes each, among
// allocations that stay. Freed, that memory stays with the process (glibc returns only the top
// of the heap on its own): the host would keep the size of its largest backlog for good.
void returnFreedHeap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace

void BrokerClient::firstConnect() {
    const QByteArray host = options_.connection.host.toUtf8();
    int rc = MOSQ_ERR_SUCCESS;
    if (v5_.load() && options_.session == BrokerSession::Persistent) {
        // An MQTT 5 session outlives the connection only with a session expiry: the session (and
        // what arrives for the client while it is away) is kept as long as the broker allows, as
        // with MQTT 3.1.1's persistent session. The client library takes the connect
        // properties only with its blocking connect, which keeps them for every reconnection,
        // asynchronous ones included, before it checks the port: given no port, it keeps them
        // and connects nowhere, and the connection is then made as in 3.1.1, so that a broker
        // that never answers holds up no stop.
        mosquitto_property* props = nullptr;
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 0xFFFFFFFFu);
        rc = mosquitto_connect_bind_v5(mosq_, host.constData(), -1, kKeepAliveS, nullptr, props);
        mosquitto_property_free_all(&props);
        if (rc != MOSQ_ERR_INVAL) {
            // Not the refusal looked for: the library keeps them otherwise than expected.
            log_(line(
                QStringLiteral("cannot set the MQTT 5 session expiry (%1)").arg(errorText(rc))));
        }
    }
    rc = mosquitto_connect_async(mosq_, host.constData(), options_.connection.port, kKeepAliveS);
    if (rc != MOSQ_ERR_SUCCESS) connectionFailed(errorText(rc));
}

bool BrokerClient::setUpAfresh(QString* error) {
    bool ok = false;
    {
        // Every call into the library from another thread holds lock_: none may run while the
        // client is set up again.
        std::lock_guard<std::recursive_mutex> lock(lock_);
        ok = mosquitto_reinitialise(mosq_, options_.connection.clientId.toUtf8().constData(),
                                    options_.session == BrokerSession::Clean,
                                    this) == MOSQ_ERR_SUCCESS &&
             configure(error);
        unsent_.store(0);  // the client's queue went with it
        subscriptions_.clear();
    }
    // Outside lock_: the library holds its callback lock while it calls back, and the callbacks
    // take lock_ (they publish). Nothing calls back before this thread reads or writes again.
    if (ok) setCallbacks();
    lostNow_.store(false);
    return ok;
}

bool BrokerClient::fallBackTo311() {
    // The client is set up afresh (an MQTT 5 session expiry stays with it otherwise) to speak
    // 3.1.1 from the next connection on, which follows at once.
    mosquitto_disconnect(mosq_);
    QString error;
    const bool ok = setUpAfresh(&error);
    if (!ok) {
        log_(line(QStringLiteral("cannot set the client up again; no MQTT %1").arg(error)));
        return false;
    }
    firstConnect();
    return true;
}

QString BrokerClient::errorText(int rc) {
    const QString text =
        rc == MOSQ_ERR_ERRNO ? errnoText() : QString::fromLocal8Bit(mosquitto_strerror(rc));
    return rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_REFUSED
               ? QStringLiteral("not reachable yet (%1)").arg(text)
               : text;
}

void BrokerClient::wakeNetwork() {
    if (wakeAsked_.exchange(true)) return;
    const quint64 one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // Full (it never is, at 2^64 - 2) or gone: the loop looks again within kIdleWaitMs.
    }
}

int BrokerClient::serviceOnce(int timeoutMs) {
    const int sock = mosquitto_socket(mosq_);
    if (sock < 0) return MOSQ_ERR_NO_CONN;
    pollfd fds[2] = {{sock, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (mosquitto_want_write(mosq_)) fds[0].events |= POLLOUT;
    if (::poll(fds, 2, timeoutMs) < 0) return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
    bool write = (fds[0].revents & POLLOUT) != 0;
    if ((fds[0].revents & POLLIN) && !(fds[1].revents & POLLIN) && unsent_.load() > 0) {
        // Messages wait for their acknowledgement: the broker sends them one by one as it takes
        // the messages in, so the loop waits a moment for the rest before it reads (a new
        // batch to send ends the wait).
        pollfd wake{wakeFd_, POLLIN, 0};
        if (::poll(&wake, 1, kAckLingerMs) > 0) fds[1].revents = wake.revents;
    }
    if (fds[1].revents & POLLIN) {
        quint64 count = 0;
        if (::read(wakeFd_, &count, sizeof count) < 0) {
            // Emptied already by an earlier round.
        }
        // Cleared once read: a wake-up asked for from now on is written (and wakes the next
        // round). One asked for since it was read found it still set, but its message was
        // queued under lock_, which is taken here: that message goes out in this round.
        wakeAsked_.store(false);
        // Every publication holds lock_: a batch still being queued (the messages of a pass) is
        // finished first, and then goes out whole.
        std::lock_guard<std::recursive_mutex> batch(lock_);
        write = true;
    }
    // A read also takes a TLS handshake a step further, which may wait for the socket to take
    // more as well as for the broker's answer.
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) ||
        (options_.connection.tls && (fds[0].revents & POLLOUT))) {
        // The client library's read goes on to the next packet only while errno does not say
        // EAGAIN, which it may say from earlier (a message that an acknowledgement let go found
        // the library's own wake-up pipe full, say): it is cleared, and the read is repeated
        // while it handed something on (a read that found nothing costs one call; a packet
        // that is called back for nothing, a PINGRESP, leaves the rest to the next round).
        for (int round = 0; round < kReadRounds; ++round) {
            errno = 0;
            const quint64 before = packetsRead_;
            const int rc = mosquitto_loop_read(mosq_, 1);
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) != sock) return rc;
            if (packetsRead_ == before) break;
        }
        write = true;  // what the messages read released (queued QoS 1 messages, say)
    }
    if (endAsked_.exchange(false)) {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (connected()) endConnectionLocked();
        write = true;
    }
    if (write && mosquitto_want_write(mosq_)) {
        // A batch goes out corked; a lone message (a Sparkplug pass of one station, say) is one
        // write and one segment anyway, and is spared the two calls.
        const bool batch = unsent_.load() > 1;
        if (batch) cork(sock, true);
        const int rc = mosquitto_loop_write(mosq_, 1);
        if (mosquitto_socket(mosq_) != sock) return rc;
        if (batch) cork(sock, false);
        if (rc != MOSQ_ERR_SUCCESS) return rc;
    }
    return mosquitto_loop_misc(mosq_);
}

void BrokerClient::networkLoop() {
    if (!stopping_.load()) firstConnect();
    QElapsedTimer stopping;
    long backlog = 0;  // the most messages queued with the client since the heap was returned
    while (true) {
        const int rc = serviceOnce(stopping_.load() ? int(kStopDrainMs) : kIdleWaitMs);
        // Not down to 0: QoS 0 messages that a lost connection takes away are never called
        // back, and so stay counted.
        const long unsent = unsent_.load();
        backlog = std::max(backlog, unsent);
        if (unsent < kTrimAfterBacklog / 10 && backlog >= kTrimAfterBacklog) {
            returnFreedHeap();
            backlog = 0;
        }
        if (stopping_.load()) {
            // The last messages get a moment to go out.
            if (!stopping.isValid()) stopping.start();
            if (rc != MOSQ_ERR_SUCCESS || stopping.elapsed() >= kStopDrainMs ||
                (!mosquitto_want_write(mosq_) && !endAsked_.load()))
                break;
            continue;
        }
        if (fallback_.exchange(false)) {
            if (fallBackTo311()) {
                backoff_.reset();
                continue;
            }
            // Without a client there is nothing more to do than to wait for the stop.
            std::unique_lock<std::mutex> lock(stopMutex_);
            stopCv_.wait(lock, [this] { return stopping_.load(); });
            break;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            if (connected()) backoff_.reset();
            continue;
        }
        endAsked_.store(false);  // the connection ended before it was ended
        if (reconnectNow_.exchange(false)) {
            // The caller ended the connection to make the next at once.
            lostNow_.store(false);
            backoff_.reset();
            awaitBrokerClose(kCloseWaitMs, true);
        } else {
            // Lost (said by onDisconnect), or an attempt failed below MQTT: TLS, the protocol, a
            // peer that closed.
            if (!lostNow_.exchange(false) && rc != MOSQ_ERR_NO_CONN)
                connectionFailed(errorText(rc));
            std::unique_lock<std::mutex> lock(stopMutex_);
            stopCv_.wait_for(lock, std::chrono::milliseconds(backoff_.nextWaitMs()),
                             [this] { return stopping_.load() || reconnectNow_.load(); });
            reconnectNow_.store(false);  // asked for while waiting: it only cut the wait short
        }
        if (stopping_.load()) break;
        changeState(State::Connecting);
        if (options_.session == BrokerSession::Clean) {
            // A clean session starts with nothing on the client's side too (MQTT: both discard
            // the last session's state). The client library would send a QoS 1 message again
            // that the broker had not acknowledged when the connection ended (the NDEATH before
            // a deliberate disconnect, say), on the new session, as a new message: the client
            // is set up afresh instead, its will the one set for this connection.
            QString error;
            if (setUpAfresh(&error))
                firstConnect();
            else
                connectionFailed(error);
            continue;
        }
        const int again = mosquitto_reconnect_async(mosq_);
        if (again != MOSQ_ERR_SUCCESS) connectionFailed(errorText(again));
    }
}

void BrokerClient::awaitBrokerClose(int limitMs, bool untilStop) {
    int fd = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        std::swap(fd, closingFd_);
    }
    if (fd < 0) return;
    // The broker closes the connection once it has read the DISCONNECT: from then on a new one
    // with the same client id is no take-over. Our end is shut for writing at once (the DISCONNECT
    // and then the end of the stream, in order, however long the broker takes to read them), and
    // what comes before the broker's close (acknowledgements) is read and dropped, all of it: a
    // socket closed with bytes unread is reset, and a reset broker drops what it had not read of
    // the connection, the DISCONNECT among it, and publishes the will.
    ::shutdown(fd, SHUT_WR);
    QElapsedTimer waited;
    waited.start();
    char buf[4096];
    bool closed = false;
    while (!closed && !(untilStop && stopping_.load()) && waited.elapsed() < limitMs) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, 50);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        const ssize_t got = ::read(fd, buf, sizeof buf);
        closed = got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
    }
    while (!closed && ::read(fd, buf, sizeof buf) > 0) {
        // What came since the last look.
    }
    ::close(fd);
}

void BrokerClient::sayFailuresAlike() {
    if (failuresAlike_ > 0)
        log_(line(QStringLiteral("%1 more attempt(s) failed alike").arg(failuresAlike_)));
    failuresAlike_ = 0;
}

void BrokerClient::connectionFailed(const QString& why) {
    if (state_.load() != State::Stopped) changeState(State::Down);
    QString text = why;
    const QString detail = takeLibraryError();
    if (!detail.isEmpty()) text += QStringLiteral(" (%1)").arg(detail);
    if (text == lastFailure_) {
        ++failuresAlike_;
        return;
    }
    sayFailuresAlike();
    lastFailure_ = text;
    log_(line(QStringLiteral("broker %1:%2%3%4; trying again with back-off")
                  .arg(options_.connection.host)
                  .arg(options_.connection.port)
                  .arg(text.startsWith(QLatin1String("not reachable")) ? QStringLiteral(" ")
                                                                       : QStringLiteral(": "))
                  .arg(text)));
}

}  // namespace host
