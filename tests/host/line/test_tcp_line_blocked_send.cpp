// SPDX-License-Identifier: MIT
// The line over TCP when the device server goes away in the middle of a send that waits for it
// to take the bytes: the send ends at once with the line lost, for the reason every other close
// by the other side is logged with, and does not wait out its give-up time.
#include "line/tcp_line.h"
#include "loopback_listener.h"

#include "qt_app.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <thread>

namespace {

// Bytes waiting unread in the receive queue of `fd`.
int unread(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

TEST(TcpLine, APeerThatClosesWhileASendWaitsLosesTheLine) {
    ensureQtApp();
    int port = 0;
    const gwtest::Socket listener = gwtest::listenOnLoopback(&port);
    // A small receive window (taken over by the accepted connection), read by nobody.
    const int small = 4096;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::thread peer([listener] {
        const gwtest::Socket fd = ::accept(listener, nullptr, nullptr);
        // Once nothing more comes in for a while the sender is waiting: close under it.
        int before = -1;
        for (int i = 0; i < 1000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const int now = unread(fd);
            if (now > 0 && now == before) break;
            before = now;
        }
        gwtest::closeSocket(fd);
    });

    host::TcpLine line(QStringLiteral("tcp://127.0.0.1:%1").arg(port));
    QString error;
    ASSERT_TRUE(line.open(&error)) << error.toStdString();
    // Far more than the send buffer of the loopback takes, so that the send has to wait.
    const QByteArray frame(64 << 20, 'x');
    EXPECT_FALSE(line.write(frame, 60000000));
    peer.join();
    gwtest::closeSocket(listener);
    EXPECT_TRUE(line.failed());
    EXPECT_FALSE(line.isOpen());
    EXPECT_TRUE(
        line.lastError().endsWith(QLatin1String("connection lost: closed by the other side")))
        << line.lastError().toStdString();
}
