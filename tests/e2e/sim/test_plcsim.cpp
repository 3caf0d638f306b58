// SPDX-License-Identifier: MIT
// tessal-plcsim checked on its own, with libmodbus as the master and raw bytes on the line.
#include "e2e_support.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <modbus/modbus.h>

// GCC 12 at -O2 warns that the byte vectors of brace-initialised case tables "may be used
// uninitialized" (a known false positive of its inliner); every member here is initialised.
#if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

// A libmodbus RTU master on the simulator's device.
class Master {
public:
    explicit Master(const QString& device) {
        ctx_ = modbus_new_rtu(device.toLocal8Bit().constData(), 19200, 'N', 8, 1);
        if (ctx_ && modbus_connect(ctx_) != 0) {
            modbus_free(ctx_);
            ctx_ = nullptr;
        }
        if (ctx_) modbus_set_response_timeout(ctx_, 2, 0);
    }
    ~Master() {
        if (ctx_) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
    }
    modbus_t* at(int station) {
        modbus_set_slave(ctx_, station);
        return ctx_;
    }
    bool ok() const { return ctx_ != nullptr; }

private:
    modbus_t* ctx_ = nullptr;
};

// The live curves as --help documents them, t in milliseconds since READY.
int liveLevel(int64_t t) {
    const int64_t p = t % 20000;
    return int(p < 10000 ? p / 10 : (20000 - p) / 10);
}
int liveTemperature(int64_t t) {
    return int(std::lround(250 + 50 * std::sin(2 * M_PI * double(t % 30000) / 30000)));
}
int livePressure(int64_t t) {
    return int(std::lround(1000 + 200 * std::sin(2 * M_PI * double(t % 12000) / 12000)));
}

// Whether `value` is what `curve` gives at some millisecond of second `n`.
bool withinSecond(int (*curve)(int64_t), int64_t n, int value) {
    int low = curve(n * 1000), high = low;
    for (int64_t t = n * 1000; t < n * 1000 + 1000; ++t) {
        low = std::min(low, curve(t));
        high = std::max(high, curve(t));
    }
    return low <= value && value <= high;
}

class PlcSimTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const char* name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

}  // namespace

TEST(PlcSimCommandLine, HelpAndUsageErrors) {
    const RunResult help = run(PLCSIM_PATH, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"--link",
                             "--stations",
                             "--drop-every",
                             "--corrupt-every",
                             "--exception-every",
                             "--delay-ms",
                             "--max-seconds",
                             "--write-log",
                             "--dump",
                             "--quiet",
                             "--echo",
                             "--split-ms",
                             "--live",
                             "--listen",
                             "LISTEN",
                             "--copy-every",
                             "exception 01",
                             "30111",
                             "t div 1000",
                             "s * 1000 + o",
                             "(o * 7 + s) mod 3",
                             "10321",
                             "40101"})
        EXPECT_TRUE(help.out.contains(word)) << word;

    struct Case {
        QStringList args;
        const char* message;
    };
    const Case cases[] = {
        {{"--stations", "1,x"}, "--stations"},    {{"--stations", "0"}, "--stations"},
        {{"--drop-every", "-1"}, "--drop-every"}, {{"--max-seconds", "0"}, "--max-seconds"},
        {{"--no-such-option"}, "no-such-option"},
    };
    for (const Case& c : cases) {
        const RunResult r = run(PLCSIM_PATH, c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    }
}

TEST_F(PlcSimTest, EveryTableStartsWithTheDocumentedValuesPerStation) {
    Sim sim({"--stations", "1,2", "--quiet"});
    ASSERT_TRUE(sim.ready());
    Master master(sim.device());
    ASSERT_TRUE(master.ok());
    for (int s : {1, 2}) {
        // discrete inputs across the area-0 block (10001..10320) into the area-2 block
        uint8_t bits[400];
        ASSERT_EQ(modbus_read_input_bits(master.at(s), 10001, 400, bits), 400);
        for (int i = 0; i < 400; ++i)
            ASSERT_EQ(bits[i], initialDiscreteInput(s, 10001 + i))
                << "station " << s << " input " << 10001 + i;
        ASSERT_EQ(modbus_read_bits(master.at(s), 1, 400, bits), 400);
        for (int i = 0; i < 400; ++i) ASSERT_EQ(bits[i], 0) << "coil " << 1 + i;

        uint16_t regs[125];
        for (int start : {30101, 30101 + 1000, 24565 /* wrapped: offset 60000 */}) {
            ASSERT_EQ(modbus_read_input_registers(master.at(s), start, 125, regs), 125);
            for (int i = 0; i < 125; ++i)
                ASSERT_EQ(regs[i], initialInputRegister(s, start + i))
                    << "input register " << start + i;
        }
        ASSERT_EQ(modbus_read_registers(master.at(s), 40101, 125, regs), 125);
        for (uint16_t r : regs) ASSERT_EQ(r, 0);
    }
    // a station that is not served stays silent
    uint16_t reg;
    errno = 0;
    modbus_set_response_timeout(master.at(3), 0, 300000);
    EXPECT_EQ(modbus_read_input_registers(master.at(3), 30101, 1, &reg), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    modbus_set_response_timeout(master.at(1), 2, 0);
    // reads running past the 16-bit address space are refused by the server
    uint16_t regs[10];
    EXPECT_EQ(modbus_read_input_registers(master.at(1), 65530, 10, regs), -1);
    EXPECT_EQ(errno, EMBXILADD);
}

TEST_F(PlcSimTest, WritesAreMirroredWhereTheDriverReadsThemAndAreLoggedAndDumped) {
    Sim sim({"--stations", "1,2", "--quiet", "--write-log", path("writes.log"), "--dump",
             path("dump.json")});
    ASSERT_TRUE(sim.ready());
    Master master(sim.device());
    ASSERT_TRUE(master.ok());
    modbus_t* s1 = master.at(1);
    ASSERT_EQ(modbus_write_bit(s1, 1 + 5, 1), 1);     // area 1 bit 5
    ASSERT_EQ(modbus_write_bit(s1, 321 + 10, 1), 1);  // area 2 bit 10
    ASSERT_EQ(modbus_write_register(s1, 40101 + 10, 0x1234), 1);
    const uint16_t values[3] = {1, 2, 65535};
    ASSERT_EQ(modbus_write_registers(s1, 40101 + 20, 3, values), 3);
    const uint8_t coils[3] = {1, 0, 1};
    ASSERT_EQ(modbus_write_bits(s1, 321 + 30, 3, coils), 3);

    uint8_t bit = 9;
    ASSERT_EQ(modbus_read_bits(s1, 6, 1, &bit), 1);
    EXPECT_EQ(bit, 1);
    ASSERT_EQ(modbus_read_input_bits(s1, 10006, 1, &bit), 1);
    EXPECT_EQ(bit, initialDiscreteInput(1, 10006)) << "area-0 inputs never follow coils";
    ASSERT_EQ(modbus_read_input_bits(s1, 10321 + 10, 1, &bit), 1);
    EXPECT_EQ(bit, 1) << "area 2 reads back what was written to it";
    uint8_t three[3];
    ASSERT_EQ(modbus_read_input_bits(s1, 10321 + 30, 3, three), 3);
    EXPECT_EQ(Bytes(three, three + 3), Bytes({1, 0, 1}));
    uint16_t reg[3];
    ASSERT_EQ(modbus_read_input_registers(s1, 30101 + 10, 1, reg), 1);
    EXPECT_EQ(reg[0], 0x1234);
    ASSERT_EQ(modbus_read_input_registers(s1, 30101 + 20, 3, reg), 3);
    EXPECT_EQ(std::vector<uint16_t>(reg, reg + 3), std::vector<uint16_t>({1, 2, 65535}));
    ASSERT_EQ(modbus_read_registers(s1, 40101 + 10, 1, reg), 1);
    EXPECT_EQ(reg[0], 0x1234);
    // the other station keeps its own values
    ASSERT_EQ(modbus_read_input_registers(master.at(2), 30101 + 10, 1, reg), 1);
    EXPECT_EQ(reg[0], initialInputRegister(2, 30111));

    // a write the server refuses (coil value neither FF00 nor 0000) changes and logs nothing
    RawPort raw(sim.device());
    const Bytes refused = raw.transact(withCrc({1, 5, 0, 7, 0x12, 0x34}), 5);
    EXPECT_EQ(hex(refused), hex(withCrc({1, 0x85, 3})));

    ASSERT_EQ(sim.stop(), 0);
    EXPECT_EQ(readLines(path("writes.log")),
              QStringList({"1 5 6 1", "1 5 331 1", "1 6 40111 4660", "1 16 40121 1 2 65535",
                           "1 15 351 1 0 1"}));

    const QJsonObject dump = readJsonFile(path("dump.json"));
    const QJsonArray stations = dump["stations"].toArray();
    ASSERT_EQ(stations.size(), 2);
    const QJsonObject st1 = stations[0].toObject();
    EXPECT_EQ(st1["station"].toInt(), 1);
    EXPECT_EQ(st1["coils"].toObject(), QJsonObject({{"6", 1}, {"331", 1}, {"351", 1}, {"353", 1}}));
    EXPECT_EQ(st1["holdingRegisters"].toObject(),
              QJsonObject({{"40111", 0x1234}, {"40121", 1}, {"40122", 2}, {"40123", 65535}}));
    EXPECT_EQ(st1["inputRegisters"].toObject(),
              QJsonObject({{"30111", 0x1234}, {"30121", 1}, {"30122", 2}, {"30123", 65535}}));
    // only inputs whose value now differs from the initial one are listed
    QJsonObject changedInputs;
    for (int a : {10331, 10351, 10352, 10353}) {
        const int now = (a == 10352) ? 0 : 1;
        if (now != initialDiscreteInput(1, a)) changedInputs[QString::number(a)] = now;
    }
    EXPECT_EQ(st1["discreteInputs"].toObject(), changedInputs);
    const QJsonObject st2 = stations[1].toObject();
    for (const char* table : {"coils", "discreteInputs", "holdingRegisters", "inputRegisters"})
        EXPECT_TRUE(st2[table].toObject().isEmpty()) << table;
    EXPECT_EQ(dump["stats"].toObject()["writes"].toInt(), 5);
}

TEST_F(PlcSimTest, EveryExecutedWriteIsLoggedAndCountedByItsFunction) {
    Sim sim({"--stations", "1,2", "--quiet", "--write-log", path("writes.log"), "--dump",
             path("dump.json")});
    ASSERT_TRUE(sim.ready());
    RawPort raw(sim.device());
    ASSERT_TRUE(raw.isOpen());
    struct Case {
        const char* what;
        Bytes frame;
        std::size_t answer;  // 0: a broadcast, not answered
        const char* logged;
    };
    const Case cases[] = {
        {"single coil on", withCrc({1, 5, 0, 7, 0xFF, 0}), 8, "1 5 7 1"},
        {"single coil off", withCrc({2, 5, 0x01, 0x41, 0, 0}), 8, "2 5 321 0"},
        {"single register", withCrc({1, 6, 0x9C, 0xAF, 0xFF, 0xFE}), 8, "1 6 40111 65534"},
        {"coils", withCrc({1, 15, 0x01, 0x41, 0, 10, 2, 0x05, 0x02}), 8,
         "1 15 321 1 0 1 0 0 0 0 0 0 1"},
        {"registers", withCrc({2, 16, 0x9C, 0xB9, 0, 2, 4, 0, 1, 0x80, 0}), 8,
         "2 16 40121 1 32768"},
        {"broadcast single coil", withCrc({0, 5, 0x01, 0x42, 0xFF, 0}), 0, "0 5 322 1"},
        {"broadcast single register", withCrc({0, 6, 0x9C, 0xB0, 0, 9}), 0, "0 6 40112 9"},
        {"broadcast coils", withCrc({0, 15, 0x01, 0x50, 0, 3, 1, 0x06}), 0, "0 15 336 0 1 1"},
        {"broadcast registers", withCrc({0, 16, 0x9C, 0xC3, 0, 1, 2, 0x12, 0x34}), 0,
         "0 16 40131 4660"},
        {"record frame coil", recordFrame({0, 1, 0, 2, 1, 40, 1, 0, 0, {1}}), 8, "2 5 41 1"},
        {"record frame word", recordFrame({0, 1, 0, 1, 3, 30, 1, 0, 0, {0x34, 0x12}}), 8,
         "1 6 40131 4660"},
        {"record frame words", recordFrame({0, 1, 0, 2, 3, 31, 2, 0, 0, {1, 0, 2, 0}}), 8,
         "2 16 40132 1 2"},
    };
    QStringList logged;
    for (const Case& c : cases) {
        const Bytes got =
            raw.transact(c.frame, std::max<std::size_t>(c.answer, 1), c.answer ? 3000 : 200);
        EXPECT_EQ(got.size(), c.answer) << c.what;
        if (c.answer) {
            EXPECT_FALSE(got[1] & 0x80) << c.what << ": " << hex(got).toStdString();
        }
        logged << c.logged;
        EXPECT_EQ(readLines(path("writes.log")), logged) << c.what << ": logged at once";
    }
    // what was written is what both stations read back
    Master master(sim.device());
    uint16_t reg = 0;
    ASSERT_EQ(modbus_read_input_registers(master.at(2), 30112, 1, &reg), 1);
    EXPECT_EQ(reg, 9);
    ASSERT_EQ(modbus_read_input_registers(master.at(1), 30121, 1, &reg), 1);
    EXPECT_EQ(reg, initialInputRegister(1, 30121)) << "station 2's write stays on station 2";
    uint8_t bits[3];
    ASSERT_EQ(modbus_read_input_bits(master.at(1), 10336, 3, bits), 3);
    EXPECT_EQ(Bytes(bits, bits + 3), Bytes({0, 1, 1}));
    ASSERT_EQ(sim.stop(), 0);
    const QJsonObject stats = readJsonFile(path("dump.json"))["stats"].toObject();
    EXPECT_EQ(stats["writes"].toInt(), int(std::size(cases)));
    EXPECT_EQ(stats["writesByFunction"].toObject(),
              QJsonObject({{"5", 4}, {"6", 3}, {"15", 2}, {"16", 3}}));
}

TEST_F(PlcSimTest, BroadcastWritesReachEveryStationAndGetNoAnswer) {
    Sim sim({"--stations", "1,2,5", "--quiet", "--write-log", path("writes.log")});
    ASSERT_TRUE(sim.ready());
    RawPort raw(sim.device());
    ASSERT_TRUE(raw.isOpen());
    EXPECT_TRUE(raw.transact(withCrc({0, 6, 0x9C, 0xAF, 0x00, 0x2A}), 1, 300).empty());
    EXPECT_TRUE(raw.transact(withCrc({0, 5, 0x01, 0x41, 0xFF, 0x00}), 1, 300).empty());  // coil 321
    EXPECT_TRUE(
        raw.transact(withCrc({0, 4, 0x75, 0x95, 0x00, 0x01}), 1, 300).empty());  // a read: ignored
    Master master(sim.device());
    for (int s : {1, 2, 5}) {
        uint16_t reg = 0;
        ASSERT_EQ(modbus_read_input_registers(master.at(s), 30111, 1, &reg), 1);
        EXPECT_EQ(reg, 42) << "station " << s;
        uint8_t bit = 0;
        ASSERT_EQ(modbus_read_input_bits(master.at(s), 10321, 1, &bit), 1);
        EXPECT_EQ(bit, 1) << "station " << s;
    }
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_EQ(readLines(path("writes.log")), QStringList({"0 6 40111 42", "0 5 321 1"}));
}

TEST_F(PlcSimTest, RecordFramesAreAnsweredInRtuForm) {
    Sim sim({"--stations", "1,3", "--quiet", "--write-log", path("writes.log")});
    ASSERT_TRUE(sim.ready());
    RawPort raw(sim.device());
    ASSERT_TRUE(raw.isOpen());

    // the driver's own example: read of area 3, station 1, word 100, 10 words
    const Bytes example = {0x16, 0,    0, 0, 1, 0, 3, 0, 0, 0, 0x64,
                           0,    0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0x88};
    ASSERT_EQ(recordFrame({0, 0, 0, 1, 3, 100, 10, 0, 0, {}}), example);
    Bytes words = {1, 4, 20};
    for (int k = 0; k < 10; ++k) {
        const int v = initialWord(1, 100 + k);
        words.push_back(uint8_t(v >> 8));
        words.push_back(uint8_t(v));
    }
    EXPECT_EQ(hex(raw.transact(example, 25)), hex(withCrc(words)));

    auto packedBits = [](int station, int area, int firstBit, int bytes) {
        Bytes out = {uint8_t(station), uint8_t(area == 1 ? 1 : 2), uint8_t(bytes)};
        for (int b = 0; b < bytes; ++b) {
            uint8_t v = 0;
            for (int i = 0; i < 8; ++i)
                v |= uint8_t(initialBit(station, area, firstBit + 8 * b + i) << i);
            out.push_back(v);
        }
        return withCrc(out);
    };
    struct Case {
        const char* what;
        Record record;
        Bytes answer;
    };
    const Case cases[] = {
        {"area 0 read", {7, 0, 2, 3, 0, 8, 2, 0, 0, {}}, packedBits(3, 0, 8, 2)},
        {"area 2 read", {0, 0, 0, 1, 2, 0, 1, -1, 5, {}}, packedBits(1, 2, 0, 1)},
        {"area 3 write",
         {5, 1, 2, 1, 3, 10, 2, 0, 0, {0x34, 0x12, 0x78, 0x56}},
         withCrc({1, 16, 0x9C, 0xAF, 0, 2})},
        {"area 3 single write",
         {0, 1, 0, 3, 3, 12, 1, 0, 0, {0xCD, 0xAB}},
         withCrc({3, 6, 0x9C, 0xB1, 0xAB, 0xCD})},
        {"area 1 coil write", {0, 1, 0, 1, 1, 17, 1, 0, 0, {1}}, withCrc({1, 5, 0, 18, 0xFF, 0})},
        {"area 2 coil write",
         {0, 1, 0, 1, 2, 16, 1, 0, 0, {1}},
         withCrc({1, 5, 0x01, 0x51, 0xFF, 0})},
        {"area 1 read back", {0, 0, 0, 1, 1, 16, 1, 0, 0, {}}, withCrc({1, 1, 1, 0x02})},
        {"area 0 write", {0, 1, 0, 1, 0, 8, 1, 0, 0, {1}}, withCrc({1, 0x85, 2})},
        {"area 5 read", {0, 0, 0, 1, 5, 0, 1, 0, 0, {}}, withCrc({1, 0x84, 2})},
        {"station not served", {0, 0, 0, 2, 3, 0, 1, 0, 0, {}}, {}},
    };
    for (const Case& c : cases) {
        const Bytes got =
            raw.transact(recordFrame(c.record), c.answer.empty() ? 1 : c.answer.size(),
                         c.answer.empty() ? 300 : 3000);
        EXPECT_EQ(hex(got), hex(c.answer)) << c.what;
    }

    // values written by record frames are read back through the Modbus map
    Master master(sim.device());
    uint16_t regs[2];
    ASSERT_EQ(modbus_read_input_registers(master.at(1), 30111, 2, regs), 2);
    EXPECT_EQ(regs[0], 0x1234);
    EXPECT_EQ(regs[1], 0x5678);
    uint8_t bit = 0;
    ASSERT_EQ(modbus_read_input_bits(master.at(1), 10321 + 16, 1, &bit), 1);
    EXPECT_EQ(bit, 1);
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_EQ(readLines(path("writes.log")),
              QStringList({"1 16 40111 4660 22136", "3 6 40113 43981", "1 5 18 1", "1 5 337 1"}));
}

TEST_F(PlcSimTest, FaultsFollowTheirCountersAndFaultedWritesAreNotExecuted) {
    Sim sim({"--quiet", "--drop-every", "3", "--exception-every", "4", "--corrupt-every", "5",
             "--write-log", path("writes.log"), "--dump", path("dump.json")});
    ASSERT_TRUE(sim.ready());
    RawPort raw(sim.device());
    ASSERT_TRUE(raw.isOpen());
    enum Outcome { Good, None, Busy, Corrupt };
    // request k: drop when 3 | k, else busy when 4 | k, else corrupt when 5 | k
    const Outcome expected[12] = {Good, Good, None, Busy,    Corrupt, None,
                                  Good, Busy, None, Corrupt, Good,    None};
    QStringList executed;
    for (int k = 1; k <= 12; ++k) {
        const Bytes request = withCrc({1, 6, 0x9C, uint8_t(0xA5 + k), 0, uint8_t(k)});
        const Bytes got = raw.transact(request, expected[k - 1] == Busy ? 5 : 8,
                                       expected[k - 1] == None ? 300 : 3000);
        switch (expected[k - 1]) {
        case Good: EXPECT_EQ(got, request) << k; break;
        case None: EXPECT_TRUE(got.empty()) << k; break;
        case Busy:
            EXPECT_EQ(hex(got), hex(withCrc({1, 0x86, 6}))) << k;
            raw.read(8, 50);  // nothing more may follow; drain in case
            break;
        case Corrupt:
            ASSERT_EQ(got.size(), 8u) << k;
            EXPECT_FALSE(crcOk(got)) << k;
            EXPECT_NE(got, request) << k;
            break;
        }
        if (expected[k - 1] == Good || expected[k - 1] == Corrupt)
            executed << QString("1 6 %1 %2").arg(40101 + k).arg(k);
    }
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_EQ(readLines(path("writes.log")), executed);
    const QJsonObject stats = readJsonFile(path("dump.json"))["stats"].toObject();
    EXPECT_EQ(stats["requests"].toInt(), 12);
    EXPECT_EQ(stats["dropped"].toInt(), 4);
    EXPECT_EQ(stats["exceptions"].toInt(), 2);
    EXPECT_EQ(stats["corrupted"].toInt(), 2);
}

// --copy-every 2 with --drop-every 3: answers 2 and 4 come behind a copy of the answer sent
// before them, in one piece; request 3 was dropped, so answer 4 comes behind a copy of answer 2.
TEST_F(PlcSimTest, CopyPutsTheAnswerSentBeforeInFrontOfTheAnswer) {
    Sim sim({"--quiet", "--copy-every", "2", "--drop-every", "3", "--dump", path("dump.json")});
    ASSERT_TRUE(sim.ready());
    RawPort raw(sim.device());
    ASSERT_TRUE(raw.isOpen());
    auto answer = [](int w) {
        const int v = initialWord(1, w);
        return withCrc({1, 4, 2, uint8_t(v >> 8), uint8_t(v & 0xFF)});
    };
    auto request = [](int w) { return withCrc({1, 4, 0x75, uint8_t(0x95 + w), 0, 1}); };
    auto both = [&](int before, int w) {
        Bytes b = answer(before);
        const Bytes a = answer(w);
        b.insert(b.end(), a.begin(), a.end());
        return b;
    };
    EXPECT_EQ(hex(raw.transact(request(1), 7, 3000)), hex(answer(1)));
    EXPECT_EQ(hex(raw.transact(request(2), 14, 3000)), hex(both(1, 2)));
    EXPECT_TRUE(raw.transact(request(3), 7, 300).empty());
    EXPECT_EQ(hex(raw.transact(request(4), 14, 3000)), hex(both(2, 4)));
    EXPECT_TRUE(raw.read(1, 100).empty());  // nothing more
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_EQ(readJsonFile(path("dump.json"))["stats"].toObject()["copies"].toInt(), 2);
}

// --repeat-ms with --repeat-every 2, on the pseudo-terminal and on TCP: answers 2 and 4 go out a
// second time, whole, 300 ms after the first, while the PLC serves the next request meanwhile (the
// repeat of answer 2 comes after answer 3). --copy-every 3 with --copy-gap-ms: the copy of answer
// 2 comes alone and answer 3 long after it. Both are counted in the dump.
TEST_F(PlcSimTest, RepeatSendsAnAnswerAgainLaterAndCopyGapSendsTheCopyAlone) {
    auto answer = [](int w) {
        const int v = initialWord(1, w);
        return withCrc({1, 4, 2, uint8_t(v >> 8), uint8_t(v & 0xFF)});
    };
    auto request = [](int w) { return withCrc({1, 4, 0x75, uint8_t(0x95 + w), 0, 1}); };
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "pty");
        QStringList args{
            "--quiet",       "--repeat-ms", "300",    "--repeat-every", "2", "--copy-every", "3",
            "--copy-gap-ms", "500",         "--dump", path("dump.json")};
        if (tcp)
            args << "--listen"
                 << "tcp://127.0.0.1:0";
        Sim sim(args);
        ASSERT_TRUE(sim.ready());
        std::unique_ptr<ByteLine> line;
        if (tcp)
            line = std::make_unique<TcpClient>("127.0.0.1", sim.port());
        else
            line = std::make_unique<RawPort>(sim.device());
        ASSERT_TRUE(line->isOpen());
        EXPECT_EQ(hex(line->transact(request(1), 7)), hex(answer(1)));
        EXPECT_TRUE(line->read(1, 400).empty()) << "answer 1 is not repeated";
        EXPECT_EQ(hex(line->transact(request(2), 7)), hex(answer(2)));
        // The copy of answer 2 alone, then nothing for a while, then answer 3; the repeat of
        // answer 2 comes in the copy's gap.
        EXPECT_EQ(hex(line->transact(request(3), 7)), hex(answer(2)));
        EXPECT_TRUE(line->read(1, 50).empty()) << "the copy comes alone";
        EXPECT_EQ(hex(line->read(14, 3000)), hex(answer(2)) + " " + hex(answer(3)));
        EXPECT_EQ(hex(line->transact(request(4), 7)), hex(answer(4)));
        EXPECT_EQ(hex(line->read(7, 3000)), hex(answer(4)));
        EXPECT_TRUE(line->read(1, 400).empty());  // nothing more
        line->close();
        ASSERT_EQ(sim.stop(), 0);
        const QJsonObject stats = readJsonFile(path("dump.json"))["stats"].toObject();
        EXPECT_EQ(stats["repeats"].toInt(), 2);
        EXPECT_EQ(stats["copies"].toInt(), 1);
    }
}

TEST_F(PlcSimTest, DelayHoldsEveryAnswerBackAndSplitSendsItInTwoParts) {
    Sim sim({"--quiet", "--delay-ms", "250", "--split-ms", "150"});
    ASSERT_TRUE(sim.ready());
    RawPort raw(sim.device());
    const Bytes request = withCrc({1, 4, 0x75, 0x95, 0, 1});
    const auto start = std::chrono::steady_clock::now();
    const Bytes got = raw.transact(request, 7, 5000);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(hex(got), hex(withCrc({1, 4, 2, 0x03, 0xE8})));
    // lower bound only: the last part never comes before the delay and the pause between the parts
    EXPECT_GE(waited, std::chrono::milliseconds(390));
}

TEST_F(PlcSimTest, CutsTheByteStreamIntoFrames) {
    Sim sim({"--quiet", "--echo"});
    ASSERT_TRUE(sim.ready());
    RawPort raw(sim.device());
    const Bytes a = withCrc({1, 4, 0x75, 0x95, 0, 1});
    const Bytes b = withCrc({1, 4, 0x75, 0x96, 0, 1});
    auto answerTo = [](int word) {
        const int v = initialWord(1, word);
        return withCrc({1, 4, 2, uint8_t(v >> 8), uint8_t(v)});
    };
    // --echo: the request comes back first, then the answer
    Bytes expected = a;
    const Bytes answerA = answerTo(0);
    expected.insert(expected.end(), answerA.begin(), answerA.end());
    EXPECT_EQ(hex(raw.transact(a, expected.size())), hex(expected));

    // two requests in one write are both answered, in order
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    const Bytes answerB = answerTo(1);
    expected = a;
    expected.insert(expected.end(), answerA.begin(), answerA.end());
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), answerB.begin(), answerB.end());
    EXPECT_EQ(hex(raw.transact(both, expected.size())), hex(expected));

    // a request arriving in pieces is answered once
    raw.write(Bytes(a.begin(), a.begin() + 3));
    usleep(2000);
    expected = a;
    expected.insert(expected.end(), answerA.begin(), answerA.end());
    EXPECT_EQ(hex(raw.transact(Bytes(a.begin() + 3, a.end()), expected.size())), hex(expected));
    EXPECT_TRUE(raw.read(1, 100).empty());

    // noise and a request with a bad CRC are dropped; the next request is served
    Bytes bad = a;
    bad[5] ^= 1;
    EXPECT_TRUE(raw.transact(bad, 1, 300).empty());
    EXPECT_TRUE(raw.transact({0x55, 0x13, 0x00}, 1, 300).empty());
    EXPECT_EQ(hex(raw.transact(a, expected.size())), hex(expected));
}

TEST_F(PlcSimTest, FunctionsNotServedAndMalformedRequestsGetTheirExceptionAndChangeNothing) {
    Sim sim({"--quiet", "--write-log", path("writes.log"), "--dump", path("dump.json")});
    ASSERT_TRUE(sim.ready());
    RawPort raw(sim.device());
    ASSERT_TRUE(raw.isOpen());
    struct Case {
        const char* what;
        Bytes request;
        uint8_t exception;
    };
    const Case cases[] = {
        {"read exception status", withCrc({1, 7}), 1},
        {"diagnostics", withCrc({1, 8, 0, 0, 0xA5, 0x37}), 1},
        {"comm event counter", withCrc({1, 11}), 1},
        {"comm event log", withCrc({1, 12}), 1},
        {"report server id", withCrc({1, 17}), 1},
        {"read file record", withCrc({1, 20, 7, 6, 0, 1, 0, 0, 0, 1}), 1},
        {"mask write register 40111", withCrc({1, 22, 0x9C, 0xAF, 0, 0, 0x12, 0x34}), 1},
        {"read/write registers, writes 40111",
         withCrc({1, 23, 0x9C, 0xAF, 0, 1, 0x9C, 0xAF, 0, 1, 2, 0x12, 0x34}), 1},
        {"read/write registers in 4 bytes", withCrc({1, 23}), 1},
        {"read FIFO queue", withCrc({1, 24, 0x9C, 0xAF}), 1},
        {"device identification (closed by the pause)", withCrc({1, 43, 14, 1, 0}), 1},
        {"user-defined function (closed by the pause)", withCrc({1, 100, 1, 2, 3}), 1},
        {"write coils, byte count short of 1968 coils",
         withCrc({1, 15, 0x01, 0x41, 0x07, 0xB0, 1, 0xFF}), 3},
        {"write registers, byte count short of 100 registers",
         withCrc({1, 16, 0x9C, 0xAF, 0, 100, 2, 0x12, 0x34}), 3},
        {"write registers, byte count past the data (closed by the pause)",
         withCrc({1, 16, 0x9C, 0xAF, 0, 1, 3, 0x12, 0x34}), 3},
        {"read input registers cut short (closed by the pause)", withCrc({1, 4, 0x75, 0x95}), 3},
    };
    for (const Case& c : cases) {
        const Bytes got = raw.transact(c.request, 5);
        EXPECT_EQ(hex(got), hex(withCrc({1, uint8_t(c.request[1] | 0x80), c.exception}))) << c.what;
        EXPECT_TRUE(raw.read(1, 30).empty()) << c.what << ": nothing more";
    }
    // nothing was written, and the next request is served as usual
    Master master(sim.device());
    uint16_t regs[2] = {1, 1};
    ASSERT_EQ(modbus_read_registers(master.at(1), 40111, 1, regs), 1);
    EXPECT_EQ(regs[0], 0);
    ASSERT_EQ(modbus_read_input_registers(master.at(1), 30111, 1, regs), 1);
    EXPECT_EQ(regs[0], initialInputRegister(1, 30111));
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_TRUE(readLines(path("writes.log")).isEmpty());
    const QJsonObject stats = readJsonFile(path("dump.json"))["stats"].toObject();
    EXPECT_EQ(stats["rejected"].toInt(), int(std::size(cases)));
    EXPECT_EQ(stats["writes"].toInt(), 0);
}

TEST_F(PlcSimTest, ARequestTwoMillisecondsAfterABadCrcFrameIsAnswered) {
    Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());
    RawPort raw(sim.device());
    const Bytes good = withCrc({1, 4, 0x75, 0x95, 0, 1});
    const Bytes answer = withCrc({1, 4, 2, 0x03, 0xE8});
    auto spoiled = [](Bytes frame) {
        frame.back() ^= 0x40;  // the high CRC byte, or a record frame's sum
        return frame;
    };
    struct Case {
        const char* what;
        Bytes bad;
    };
    const Case cases[] = {
        {"the same request with a bad CRC", spoiled(good)},
        {"a write with a bad CRC", spoiled(withCrc({1, 16, 0x9C, 0xA5, 0, 1, 2, 0x12, 0x34}))},
        {"a long write cut off after its header", {1, 16, 0x9C, 0xA5, 0, 100, 200, 1, 2, 3}},
        {"a record frame with a wrong sum", spoiled(recordFrame({0, 0, 0, 1, 3, 0, 1, 0, 0, {}}))},
    };
    for (const Case& c : cases) {
        raw.write(c.bad);
        usleep(2000);
        EXPECT_EQ(hex(raw.transact(good, answer.size())), hex(answer)) << c.what;
        EXPECT_TRUE(raw.read(1, 50).empty()) << c.what << ": nothing more";
    }
}

TEST_F(PlcSimTest, AnswersAgainRightAfterAnEndlessStreamOfNoise) {
    Sim sim({"--quiet", "--dump", path("dump.json")});
    ASSERT_TRUE(sim.ready());
    RawPort raw(sim.device());
    // about 1 MiB of bytes that are no frame, without a pause, then at once a request
    Bytes noise(4096);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t((i * 2654435761u) >> 13);
    for (int i = 0; i < 256; ++i) {
        raw.write(noise);
        raw.read(4096, 0);  // whatever the noise happened to be taken for is answered: drain it
    }
    raw.read(4096, 100);
    const Bytes answer = withCrc({1, 4, 2, 0x03, 0xE8});
    EXPECT_EQ(hex(raw.transact(withCrc({1, 4, 0x75, 0x95, 0, 1}), answer.size())), hex(answer));
    ASSERT_EQ(sim.stop(), 0);
    EXPECT_GT(readJsonFile(path("dump.json"))["stats"].toObject()["discardedBytes"].toInt(),
              1000000);
}

TEST_F(PlcSimTest, EndsByItselfWithDumpAndRemovesItsLink) {
    const QString link = path("plc");
    QString device;
    {
        Sim sim({"--quiet", "--max-seconds", "1", "--link", link, "--dump", path("dump.json")});
        ASSERT_TRUE(sim.ready());
        device = sim.device();
        EXPECT_EQ(QFileInfo(link).symLinkTarget(), device);
        Master viaLink(link);
        uint16_t reg = 0;
        ASSERT_EQ(modbus_read_input_registers(viaLink.at(1), 30101, 1, &reg), 1);
        EXPECT_EQ(reg, 1000);
        for (int i = 0; i < 100 && QFileInfo::exists(link); ++i) usleep(100000);
        EXPECT_EQ(sim.stop(), 0);
    }
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(readJsonFile(path("dump.json"))["stats"].toObject()["requests"].toInt(), 1);
}

TEST_F(PlcSimTest, TheDumpGoesStraightIntoAFifoAndLeavesItAFifo) {
    const QByteArray fifo = path("dump.fifo").toLocal8Bit();
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        Sim sim({"--quiet", "--dump", path("dump.fifo")});
        ASSERT_TRUE(sim.ready());
        Master master(sim.device());
        ASSERT_EQ(modbus_write_register(master.at(1), 40111, 77), 1);
        ASSERT_EQ(sim.stop(), 0);
    }
    QByteArray got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader, buf, sizeof buf)) > 0) got.append(buf, int(n));
    ::close(reader);
    const QJsonObject dump = QJsonDocument::fromJson(got).object();
    EXPECT_EQ(dump["stats"].toObject()["writes"].toInt(), 1) << got.toStdString();
    struct stat st {};
    ASSERT_EQ(lstat(fifo.constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "not replaced by a regular file";
}

TEST_F(PlcSimTest, LiveValuesFollowTheClockWhileWrittenAndOtherValuesStay) {
    Sim sim({"--stations", "1,2", "--quiet", "--live", "--dump", path("dump.json")});
    ASSERT_TRUE(sim.ready());
    Master master(sim.device());
    ASSERT_TRUE(master.ok());
    // station 1: an animated register (the level, word 10) and a plain one (word 20) are written
    ASSERT_EQ(modbus_write_register(master.at(1), 40111, 4321), 1);
    ASSERT_EQ(modbus_write_register(master.at(1), 40121, 1234), 1);

    const std::set<int> animatedWords = {10, 11, 12, 50, 51};
    std::set<int> levels, closed, locked;
    int64_t firstSecond = -1, lastSecond = -1;
    int bitChecks = 0;
    for (int i = 0; i < 100 && lastSecond - firstSecond < 4; ++i) {  // about 4 s, bounded
        for (int s : {1, 2}) {
            uint16_t w[52];  // words 0..51: all animated registers from one instant
            ASSERT_EQ(modbus_read_input_registers(master.at(s), 30101, 52, w), 52);
            const int64_t n = (int64_t(w[50]) << 16) | w[51];
            if (firstSecond < 0) firstSecond = n;
            EXPECT_GE(n, lastSecond) << "the counter never goes back";
            lastSecond = n;
            if (s == 1) {
                EXPECT_EQ(w[10], 4321) << "a written animated register keeps the written value";
                EXPECT_EQ(w[20], 1234);
            } else {
                EXPECT_TRUE(withinSecond(liveLevel, n, w[10]))
                    << "second " << n << " level " << w[10];
                levels.insert(w[10]);
            }
            EXPECT_TRUE(withinSecond(liveTemperature, n, w[11]))
                << "second " << n << " temperature " << w[11];
            EXPECT_TRUE(withinSecond(livePressure, n, w[12]))
                << "second " << n << " pressure " << w[12];
            for (int k = 0; k < 50; ++k) {
                if (animatedWords.count(k) || (s == 1 && k == 20)) continue;
                ASSERT_EQ(w[k], initialWord(s, k)) << "station " << s << " word " << k;
            }

            // the toggling inputs depend on the whole second only: check them when the counter
            // reads the same just before and after
            uint16_t before = 0, after = 0;
            uint8_t bits[8];
            ASSERT_EQ(modbus_read_input_registers(master.at(s), 30152, 1, &before), 1);
            ASSERT_EQ(modbus_read_input_bits(master.at(s), 10001, 8, bits), 8);
            ASSERT_EQ(modbus_read_input_registers(master.at(s), 30152, 1, &after), 1);
            for (int b = 2; b < 8; ++b)
                ASSERT_EQ(bits[b], initialBit(s, 0, b)) << "area 0 bit " << b;
            if (before == after) {
                ++bitChecks;
                EXPECT_EQ(bits[0], (before / 2) % 2 == 0 ? 1 : 0) << "second " << before;
                EXPECT_EQ(bits[1], (before / 3) % 2 == 0 ? 1 : 0) << "second " << before;
                closed.insert(bits[0]);
                locked.insert(bits[1]);
            }
        }
        usleep(100000);
    }
    EXPECT_GE(lastSecond - firstSecond, 4) << "the counter counts up once per second";
    EXPECT_GE(levels.size(), 3u) << "the level moves";
    EXPECT_GT(bitChecks, 10);
    EXPECT_EQ(closed.size(), 2u) << "discrete input 10001 toggles";
    EXPECT_EQ(locked.size(), 2u) << "discrete input 10002 toggles";
    uint16_t holding = 0;
    ASSERT_EQ(modbus_read_registers(master.at(1), 40111, 1, &holding), 1);
    EXPECT_EQ(holding, 4321);

    // the dump shows what was written, not the values that move by themselves
    ASSERT_EQ(sim.stop(), 0);
    const QJsonArray stations = readJsonFile(path("dump.json"))["stations"].toArray();
    ASSERT_EQ(stations.size(), 2);
    EXPECT_EQ(stations[0].toObject()["inputRegisters"].toObject(),
              QJsonObject({{"30111", 4321}, {"30121", 1234}}));
    for (const QJsonValue& st : stations)
        EXPECT_TRUE(st.toObject()["discreteInputs"].toObject().isEmpty());
    EXPECT_TRUE(stations[1].toObject()["inputRegisters"].toObject().isEmpty());
}
