// SPDX-License-Identifier: MIT
// The service notifier against a notification socket of the test's own, bound in the build tree
// as the service manager binds its NOTIFY_SOCKET: what arrives there is what systemd would read.
#include "notify_socket.h"
#include "cli/service_notify.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Messages = std::vector<std::string>;

class ServiceNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(NT_HOST_SYSTEMD)
        GTEST_SKIP() << "built without libsystemd: the notifier sends nothing";
#endif
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
        ASSERT_TRUE(socket_.ok()) << std::strerror(errno);
    }
    void TearDown() override {
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
    NotifySocket socket_;
};

TEST_F(ServiceNotifyTest, ReadyIsSentOnceThenOnlyTheStatus) {
    host::ServiceNotifier notifier;
    ASSERT_TRUE(notifier.supervised());
    EXPECT_FALSE(notifier.isReady());
    notifier.ready(QStringLiteral("polling /dev/ttyUSB0: 3 blocks"));
    EXPECT_EQ(socket_.take(), Messages({"READY=1\nSTATUS=polling /dev/ttyUSB0: 3 blocks"}));
    EXPECT_TRUE(notifier.isReady());
    notifier.ready(QStringLiteral("again"));
    notifier.status(QStringLiteral("line down:\nstation 2"));
    notifier.stopping();
    EXPECT_EQ(socket_.take(),
              Messages({"STATUS=again", "STATUS=line down: station 2", "STOPPING=1"}));
}

TEST_F(ServiceNotifyTest, WatchdogPingsAtMostEveryQuarterOfItsInterval) {
    setenv("WATCHDOG_USEC", "800000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    host::ServiceNotifier notifier;
    EXPECT_EQ(notifier.watchdogUs(), 800000);
    notifier.alive();
    for (int i = 0; i < 1000; ++i) notifier.alive();  // a fast loop: one ping, not a thousand
    EXPECT_EQ(socket_.take(), Messages({"WATCHDOG=1"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    notifier.alive();
    EXPECT_EQ(socket_.take(), Messages({"WATCHDOG=1"}));
}

// Which watchdog the manager asked for: one for this process pings; one for another process (a
// parent that started this one), or none, sends nothing.
struct WatchdogEnv {
    const char* name;
    const char* usec;  // nullptr: unset
    int pid;           // 0: unset, 1: this process, 2: the parent
    qint64 expectUs;
};

void PrintTo(const WatchdogEnv& c, std::ostream* os) { *os << c.name; }

class ServiceWatchdogTest : public ServiceNotifyTest,
                            public ::testing::WithParamInterface<WatchdogEnv> {};

TEST_P(ServiceWatchdogTest, PingsOnlyWhenAskedOfThisProcess) {
    const WatchdogEnv& c = GetParam();
    if (c.usec) setenv("WATCHDOG_USEC", c.usec, 1);
    if (c.pid) setenv("WATCHDOG_PID", std::to_string(c.pid == 1 ? getpid() : getppid()).c_str(), 1);
    host::ServiceNotifier notifier;
    EXPECT_EQ(notifier.watchdogUs(), c.expectUs);
    notifier.alive();
    EXPECT_EQ(socket_.take(), c.expectUs > 0 ? Messages({"WATCHDOG=1"}) : Messages());
}

INSTANTIATE_TEST_SUITE_P(Env, ServiceWatchdogTest,
                         ::testing::Values(WatchdogEnv{"ThisProcess", "30000000", 1, 30000000},
                                           WatchdogEnv{"AnyProcess", "30000000", 0, 30000000},
                                           WatchdogEnv{"AnotherProcess", "30000000", 2, 0},
                                           WatchdogEnv{"NoWatchdog", nullptr, 1, 0},
                                           WatchdogEnv{"ZeroInterval", "0", 1, 0}),
                         [](const ::testing::TestParamInfo<WatchdogEnv>& info) {
                             return info.param.name;
                         });

TEST_F(ServiceNotifyTest, OutsideAServiceManagerNothingIsSent) {
    unsetenv("NOTIFY_SOCKET");
    setenv("WATCHDOG_USEC", "30000000", 1);
    host::ServiceNotifier notifier;
    EXPECT_FALSE(notifier.supervised());
    notifier.ready(QStringLiteral("up"));
    notifier.alive();
    notifier.stopping();
    EXPECT_TRUE(socket_.take().empty());
}

}  // namespace
