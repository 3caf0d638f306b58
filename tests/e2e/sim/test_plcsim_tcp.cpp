// SPDX-License-Identifier: MIT
// tessal-plcsim --listen: the simulated PLC on TCP, RTU frames as raw bytes over one connection, with
// a raw-socket master (libmodbus's RTU master cannot use TCP, and its TCP master speaks MBAP).
#include "e2e_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace e2e;

namespace {

const Bytes kRead = withCrc({1, 4, 0x75, 0x95, 0, 2});  // input registers 30101, 30102

Bytes answerToRead(int station = 1) {
    const int a = initialInputRegister(station, 30101), b = initialInputRegister(station, 30102);
    return withCrc(
        {uint8_t(station), 4, 4, uint8_t(a >> 8), uint8_t(a), uint8_t(b >> 8), uint8_t(b)});
}

class PlcSimTcpTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const char* name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(PlcSimTcpTest, PrintsTheBoundPortAndRefusesBadAddresses) {
    Sim sim({"--quiet", "--listen", "tcp://127.0.0.1:0"});
    ASSERT_TRUE(sim.ready());
    EXPECT_TRUE(sim.listenUrl().startsWith("tcp://127.0.0.1:")) << sim.listenUrl().toStdString();
    EXPECT_GT(sim.port(), 0);
    EXPECT_TRUE(sim.device().isEmpty()) << "no pseudo-terminal with --listen";

    for (const QStringList& args :
         {QStringList{"--listen", "udp://127.0.0.1:5020"},
          QStringList{"--listen", "tcp://127.0.0.1"},
          QStringList{"--listen", "tcp://127.0.0.1:5020/path"},
          QStringList{"--listen", "tcp://127.0.0.1:0", "--link", path("plc")}}) {
        const RunResult r = run(PLCSIM_PATH, args);
        EXPECT_EQ(r.exitCode, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains("--l")) << r.err.toStdString();
    }
    // the port is taken: a clear failure, exit 1
    const RunResult busy =
        run(PLCSIM_PATH, {"--listen", QString("tcp://127.0.0.1:%1").arg(sim.port())});
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_TRUE(busy.err.contains("cannot listen")) << busy.err.toStdString();
}

TEST_F(PlcSimTcpTest, ServesRtuFramesAsRawBytes) {
    Sim sim({"--quiet", "--stations", "1,2", "--listen", "tcp://127.0.0.1:0", "--write-log",
             path("writes.log")});
    ASSERT_TRUE(sim.ready());
    TcpClient master("127.0.0.1", sim.port());
    ASSERT_TRUE(master.isOpen());
    EXPECT_EQ(hex(master.transact(kRead, 9)), hex(answerToRead()));

    // a write in three TCP segments, then two requests in one segment
    const Bytes write = withCrc({2, 16, 0x9C, 0xAF, 0, 2, 4, 0x12, 0x34, 0x56, 0x78});
    master.write(Bytes(write.begin(), write.begin() + 2));
    usleep(3000);
    master.write(Bytes(write.begin() + 2, write.begin() + 7));
    usleep(3000);
    EXPECT_EQ(hex(master.transact(Bytes(write.begin() + 7, write.end()), 8)),
              hex(withCrc({2, 16, 0x9C, 0xAF, 0, 2})));
    Bytes two = withCrc({2, 4, 0x75, 0x9F, 0, 2});  // reads back what was written
    const Bytes unserved = withCrc({2, 23});
    two.insert(two.end(), unserved.begin(), unserved.end());
    const Bytes backAndRefused = [] {
        Bytes b = withCrc({2, 4, 4, 0x12, 0x34, 0x56, 0x78});
        const Bytes e = withCrc({2, 0x97, 1});
        b.insert(b.end(), e.begin(), e.end());
        return b;
    }();
    EXPECT_EQ(hex(master.transact(two, backAndRefused.size())), hex(backAndRefused));
    EXPECT_TRUE(master.read(1, 50).empty()) << "nothing more";
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_EQ(readLines(path("writes.log")), QStringList({"2 16 40111 4660 22136"}));
}

TEST_F(PlcSimTcpTest, ASecondMasterWaitsAndNoByteOfTheFirstCountsForIt) {
    Sim sim({"--quiet", "--listen", "tcp://127.0.0.1:0", "--write-log", path("writes.log"),
             "--dump", path("dump.json")});
    ASSERT_TRUE(sim.ready());
    TcpClient first("127.0.0.1", sim.port());
    ASSERT_TRUE(first.isOpen());
    EXPECT_EQ(hex(first.transact(kRead, 9)), hex(answerToRead()));

    // the second connection is made, but it is not served while the first one is open
    TcpClient second("127.0.0.1", sim.port());
    ASSERT_TRUE(second.isOpen());
    EXPECT_TRUE(second.transact(kRead, 1, 300).empty());

    // once the first master has gone, the second is served, the request it sent while waiting first
    first.close();
    EXPECT_EQ(hex(second.read(9, 3000)), hex(answerToRead()));

    // the second goes away in the middle of a write of 40111; the rest of it, sent by the next
    // master at once (well within the frame gap), completes nothing
    const Bytes write = withCrc({1, 6, 0x9C, 0xAF, 0x12, 0x34});
    second.write(Bytes(write.begin(), write.begin() + 4));
    second.close();
    TcpClient third("127.0.0.1", sim.port());
    ASSERT_TRUE(third.isOpen());
    EXPECT_TRUE(third.transact(Bytes(write.begin() + 4, write.end()), 1, 300).empty());
    EXPECT_EQ(hex(third.transact(withCrc({1, 3, 0x9C, 0xAF, 0, 1}), 7)),
              hex(withCrc({1, 3, 2, 0, 0})));
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_TRUE(readLines(path("writes.log")).isEmpty());
    EXPECT_EQ(readJsonFile(path("dump.json"))["stats"].toObject()["mastersGone"].toInt(), 2);
}

TEST_F(PlcSimTcpTest, ARestartedSimulatorServesAgainOnTheSamePort) {
    auto sim = std::make_unique<Sim>(QStringList{"--quiet", "--listen", "tcp://127.0.0.1:0"});
    ASSERT_TRUE(sim->ready());
    const int port = sim->port();
    TcpClient master("127.0.0.1", port);
    ASSERT_TRUE(master.isOpen());
    ASSERT_EQ(hex(master.transact(withCrc({1, 6, 0x9C, 0xAF, 0, 42}), 8)),
              hex(withCrc({1, 6, 0x9C, 0xAF, 0, 42})));

    // the simulator ends: the master sees its connection closed
    ASSERT_EQ(sim->stop(), 0);
    EXPECT_TRUE(master.closedByPeer(3000));
    EXPECT_TRUE(master.transact(kRead, 1, 100).empty());

    // a new one on the same port, with fresh tables, serves a new connection
    sim = std::make_unique<Sim>(
        QStringList{"--quiet", "--listen", QString("tcp://127.0.0.1:%1").arg(port)});
    ASSERT_TRUE(sim->ready());
    EXPECT_EQ(sim->port(), port);
    TcpClient again("127.0.0.1", port);
    ASSERT_TRUE(again.isOpen());
    EXPECT_EQ(hex(again.transact(withCrc({1, 3, 0x9C, 0xAF, 0, 1}), 7)),
              hex(withCrc({1, 3, 2, 0, 0})));
}
