// SPDX-License-Identifier: MIT
// The Windows serial line of tessal-host (Win32SerialLine) on a COM port that Wine maps onto the
// simulator's pseudo-terminal (tests/windows/with_plcsim.sh names it in NT_TEST_PORT): a Modbus
// exchange through the comm API, a read that ends empty at its deadline, ports that cannot be
// opened, and a stop request that ends a long wait.
#include "line/win32_serial_line.h"

#include "protocol/checksums.h"
#include "cli/stop_signal.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

using host::LineFormat;
using host::Win32SerialLine;

namespace {

QString testPort() {
    const char* port = std::getenv("NT_TEST_PORT");
    return port ? QString::fromLatin1(port) : QString();
}

class Win32Line : public ::testing::Test {
protected:
    void SetUp() override {
        if (testPort().isEmpty()) GTEST_SKIP() << "NT_TEST_PORT names no COM port";
        QString error;
        ASSERT_TRUE(line_.open(&error)) << error.toStdString();
    }
    // Reads until `bytes` are in or `deadlineUs` has passed.
    QByteArray readUpTo(int bytes, qint64 deadlineUs) {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (got.size() < bytes && t.nsecsElapsed() / 1000 < deadlineUs && !line_.failed())
            line_.read(deadlineUs - t.nsecsElapsed() / 1000, &got);
        return got;
    }
    Win32SerialLine line_{testPort(), LineFormat{}};
};

TEST(Win32LineOpen, PortsThatCannotBeOpenedSayWhy) {
    struct Case {
        const char* port;
        const char* message;
    };
    const Case cases[] = {
        {"COM199", "no such port"},
        {"\\\\.\\NUL", "not a serial port"},
    };
    for (const Case& c : cases) {
        Win32SerialLine line(QString::fromLatin1(c.port), LineFormat{});
        QString error;
        EXPECT_FALSE(line.open(&error)) << c.port;
        EXPECT_FALSE(line.isOpen()) << c.port;
        EXPECT_TRUE(error.contains(QLatin1String(c.message)))
            << c.port << ": " << error.toStdString();
    }
    EXPECT_EQ(Win32SerialLine::devicePath(QStringLiteral("COM12")), QStringLiteral("\\\\.\\COM12"));
    EXPECT_EQ(Win32SerialLine::devicePath(QStringLiteral("\\\\.\\COM3")),
              QStringLiteral("\\\\.\\COM3"));
}

// Read holding registers 0 and 1 of station 1; the reply is 9 bytes with a good CRC.
TEST_F(Win32Line, ExchangesAModbusFrame) {
    const QByteArray request = QByteArray::fromHex("010300000002c40b");
    ASSERT_TRUE(line_.write(request, 1000000)) << line_.lastError().toStdString();
    const QByteArray reply = readUpTo(9, 2000000);
    ASSERT_EQ(reply.size(), 9) << reply.toHex().toStdString();
    EXPECT_EQ(reply.left(3), QByteArray::fromHex("010304"));
    const auto* b = reinterpret_cast<const uint8_t*>(reply.constData());
    EXPECT_EQ(crc16(b, 7), uint16_t(b[7] | (b[8] << 8)));
    EXPECT_FALSE(line_.failed());
}

// Nothing was asked: the read ends empty at its deadline, and the line stays usable; a flush
// drops a reply that was not read.
TEST_F(Win32Line, AReadEndsEmptyAtItsDeadlineAndAFlushDropsWhatWaits) {
    QByteArray got;
    EXPECT_EQ(line_.read(120000, &got), 0);
    EXPECT_TRUE(got.isEmpty());
    EXPECT_FALSE(line_.failed());
    EXPECT_FALSE(line_.woken());

    ASSERT_TRUE(line_.write(QByteArray::fromHex("010300000002c40b"), 1000000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reply is in
    line_.flush();
    EXPECT_EQ(line_.read(100000, &got), 0) << got.toHex().toStdString();
}

// Last in this program: the stop request stays for the rest of the process.
TEST_F(Win32Line, AStopRequestEndsALongWait) {
    host::installStopSignals();
    line_.setStopCheck([] { return host::stopRequested(); });
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::raise(SIGINT);
    });
    QElapsedTimer t;
    t.start();
    QByteArray got;
    EXPECT_EQ(line_.read(60 * 1000000LL, &got), 0);
    const qint64 waitedMs = t.elapsed();
    stopper.join();
    EXPECT_TRUE(line_.woken());
    EXPECT_FALSE(line_.failed());
    EXPECT_LT(waitedMs, 30000) << "the wait ran on to its deadline";
    EXPECT_TRUE(host::stopRequested());
}

}  // namespace
