// SPDX-License-Identifier: MIT
// Cross-check of the Modbus RTU requests with libmodbus: a libmodbus RTU server listens on one side
// of a pseudo-terminal pair, the test writes the driver's frame on the other side. libmodbus parses
// the frame and checks its CRC; its reply, read back from the line, is handed to the driver, whose
// expected reply length and payload decoding must agree with what a real Modbus stack sends.
#include "protocol/rtu_frames.h"
#include "support/driver_fixture.h"
#include "support/fake_plc.h"
#include "support/rtu_frame_cases.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <string>

using nt_test::DriverFixture;
using nt_test::makeVar;

namespace {

// One pseudo-terminal pair; libmodbus owns the subordinate side, the test the controlling side.
class ModbusServerOnPty {
public:
    ModbusServerOnPty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char* name = ptsname(master_);
        if (!name) return;
        ctx_ = modbus_new_rtu(name, 115200, 'N', 8, 1);
        if (!ctx_ || modbus_connect(ctx_) != 0) return;
        modbus_set_indication_timeout(ctx_, 2, 0);
        modbus_set_byte_timeout(ctx_, 0, 200000);
        map_ = modbus_mapping_new_start_address(0, 65536, 0, 65536, 0, 65536, 0, 65536);
    }
    ~ModbusServerOnPty() {
        if (map_) modbus_mapping_free(map_);
        if (ctx_) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
        if (master_ >= 0) close(master_);
    }
    bool ok() const { return map_ != nullptr; }
    modbus_mapping_t* map() { return map_; }

    // Sends `frame` down the line and lets libmodbus receive it as station `station`. Returns
    // modbus_receive's result (the frame length on success, -1 on a rejected frame).
    int receive(const QByteArray& frame, int station, uint8_t* query) {
        modbus_set_slave(ctx_, station);
        if (write(master_, frame.constData(), size_t(frame.size())) != frame.size()) return -2;
        return modbus_receive(ctx_, query);
    }
    int reply(const uint8_t* query, int length) { return modbus_reply(ctx_, query, length, map_); }

    // Reads what the server sent back: up to `expected` bytes, waiting at most `ms` for each chunk.
    QByteArray readBack(int expected, int ms) {
        QByteArray out;
        char buf[512];
        for (int rounds = 0; rounds < 64 && out.size() < expected; ++rounds) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) break;
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, int(n));
        }
        return out;
    }

private:
    int master_ = -1;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
};

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// What the PLC's address map says a request for (area, address, count) must carry.
struct Expected {
    int function;
    uint16_t start;
    int quantity;
};
Expected expectedRead(int area, int32_t address, int32_t count) {
    switch (area) {
    case 0: return {2, uint16_t(address + 10001), uint16_t(8 * count)};
    case 1: return {1, uint16_t(address + 1), uint16_t(8 * count)};
    case 2: return {2, uint16_t(address + 10321), uint16_t(8 * count)};
    default: return {4, uint16_t(address + 30101), uint16_t(count)};
    }
}
Expected expectedWrite(int area, int32_t address, int32_t count) {
    if (area == 1) return {5, uint16_t(address + 1), 1};
    if (area == 2) return {5, uint16_t(address + 321), 1};
    return {count == 1 ? 6 : 16, uint16_t(address + 40101), count};
}

class ModbusInterop : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        server = std::make_unique<ModbusServerOnPty>();
        ASSERT_TRUE(server->ok()) << "pseudo-terminal or libmodbus server not available";
    }
    std::unique_ptr<ModbusServerOnPty> server;
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH] = {};
};

// Every request vector, each received by a server of its own.
class ModbusInteropVector : public ModbusInterop,
                            public ::testing::WithParamInterface<nt_test::RtuFrameCase> {};

TEST_P(ModbusInteropVector, LibmodbusDecodesTheRequest) {
    const nt_test::RtuFrameCase& c = GetParam();
    const QByteArray frame = QByteArray::fromHex(c.frame);
    const int station = c.station & 0xFF;
    ASSERT_EQ(server->receive(frame, station, query), frame.size());

    const Expected e = c.write ? expectedWrite(c.area, c.address, c.count)
                               : expectedRead(c.area, c.address, c.count);
    EXPECT_EQ(query[0], station);
    EXPECT_EQ(query[1], e.function);
    EXPECT_EQ(be16(query + 2), e.start);
    const QByteArray value = QByteArray::fromHex(c.value);
    if (e.function == 5) {
        const bool on = !value.isEmpty() && value[0] == 1;
        EXPECT_EQ(be16(query + 4), on ? 0xFF00 : 0x0000);
    } else if (e.function == 6) {
        EXPECT_EQ(be16(query + 4), uint16_t(uint8_t(value[1]) << 8 | uint8_t(value[0])));
    } else {
        EXPECT_EQ(be16(query + 4), e.quantity);
    }
    if (e.function == 16) {
        EXPECT_EQ(query[6], 2 * e.quantity);
        for (int i = 0; i < e.quantity; ++i)
            EXPECT_EQ(be16(query + 7 + 2 * i),
                      uint16_t(uint8_t(value[2 * i + 1]) << 8 | uint8_t(value[2 * i])));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ModbusInteropVector, ::testing::ValuesIn(nt_test::kRtuFrameCases),
                         [](const ::testing::TestParamInfo<nt_test::RtuFrameCase>& row) {
                             return std::string(row.param.name);
                         });

TEST_F(ModbusInterop, LibmodbusRejectsARequestWithOneBitFlipped) {
    // Shows that the cross-check above really tests the CRC.
    QByteArray frame = QByteArray::fromHex(nt_test::kRtuFrameCases[0].frame);
    frame[3] = char(frame[3] ^ 0x01);
    errno = 0;
    EXPECT_EQ(server->receive(frame, 1, query), -1);
    EXPECT_EQ(errno, EMBBADCRC);
}

// Writes built by the driver change libmodbus's tables as the address map says.
TEST_F(ModbusInterop, WritesLandInTheServerTables) {
    struct {
        int32_t area, address, count;
        QByteArray value;
    } writes[] = {
        {1, 20, 1, nt_test::bytes({1})},
        {2, 5, 1, nt_test::bytes({1})},
        {3, 7, 1, nt_test::bytes({0xCD, 0xAB})},
        {3, 100, 3, nt_test::bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06})},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(testing::Message() << "area " << w.area << " address " << w.address);
        PlcVar v = makeVar(w.area, w.address, w.count);
        v.direction = 1;
        v.value = w.value;
        driver->requestQueue.clear();
        driver->buildWriteRequest(v);
        ASSERT_EQ(driver->requestQueue.size(), 1);
        const PendingRequest& r = driver->requestQueue.first();
        const int n = server->receive(r.frame, 1, query);
        ASSERT_EQ(n, r.frameLength);
        ASSERT_GT(server->reply(query, n), 0);
        const QByteArray answer = server->readBack(r.replyLength, 1000);
        EXPECT_EQ(answer.size(), r.replyLength);
        EXPECT_EQ(driver->validateReply(answer, answer.size()), 2);
    }
    modbus_mapping_t* m = server->map();
    EXPECT_EQ(m->tab_bits[21], 1);
    EXPECT_EQ(m->tab_bits[326], 1);
    EXPECT_EQ(m->tab_registers[40108], 0xABCD);
    EXPECT_EQ(m->tab_registers[40201], 0x0201);
    EXPECT_EQ(m->tab_registers[40202], 0x0403);
    EXPECT_EQ(m->tab_registers[40203], 0x0605);
}

// A polling pass where libmodbus answers: reply lengths agree and the values land in the image.
TEST_F(ModbusInterop, PollingAgainstLibmodbusFillsTheImage) {
    modbus_mapping_t* m = server->map();
    for (int i = 0; i < 24; ++i) {
        m->tab_input_bits[10001 + 16 + i] = (i % 3) == 0;  // area 0 bits 16..39
        m->tab_bits[1 + 8 + i] = (i % 5) == 1;             // area 1 bits 8..31
        m->tab_input_bits[10321 + i] = (i % 2) == 1;       // area 2 bits 0..23
    }
    for (int i = 0; i < 6; ++i) m->tab_input_registers[30101 + 50 + i] = uint16_t(0x1111 * (i + 1));

    PlcVar reads[] = {makeVar(0, 16, 3), makeVar(1, 8, 3), makeVar(2, 0, 3), makeVar(3, 50, 6)};
    for (PlcVar& v : reads) driver->AddListReadVar(&v);

    for (int i = 0; i < 4; ++i) {
        PendingRequest* r = driver->ComCommunication();
        ASSERT_NE(r, nullptr);
        const int n = server->receive(r->frame, 1, query);
        ASSERT_EQ(n, r->frameLength);
        ASSERT_GT(server->reply(query, n), 0);
        const QByteArray answer = server->readBack(r->replyLength, 1000);
        ASSERT_EQ(answer.size(), r->replyLength);
        EXPECT_EQ(driver->DataCom(&answer, answer.size())->resultCode, 1);
    }
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(nt_test::flatBit(*driver, 0, 16 + i), (i % 3) == 0 ? 1 : 0) << i;
        EXPECT_EQ(nt_test::flatBit(*driver, 1, 8 + i), (i % 5) == 1 ? 1 : 0) << i;
        EXPECT_EQ(nt_test::flatBit(*driver, 2, i), (i % 2) == 1 ? 1 : 0) << i;
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(nt_test::flatWord(*driver, 50 + i), 0x1111 * (i + 1));
}

// The in-process responder the loop tests use answers byte for byte like libmodbus.
TEST_F(ModbusInterop, FakePlcAnswersLikeLibmodbus) {
    fakeplc::FakePlc plc;
    modbus_mapping_t* m = server->map();
    uint32_t x = 5;
    for (int a = 0; a < 65536; ++a) {
        x = x * 1664525u + 1013904223u;
        m->tab_bits[a] = (x >> 11) & 1;
        m->tab_input_bits[a] = (x >> 19) & 1;
        plc.setCoil(1, uint16_t(a), m->tab_bits[a]);
        plc.setDiscreteInput(1, uint16_t(a), m->tab_input_bits[a]);
    }
    for (int k = 0; k < 65536; ++k) {
        x = x * 1664525u + 1013904223u;
        // One register bank in the responder: input register 30101 + k is holding 40101 + k.
        const uint16_t v = uint16_t(x >> 9);
        plc.setReg(1, uint16_t(k), v);
        m->tab_input_registers[uint16_t(30101 + k)] = v;
        m->tab_registers[uint16_t(40101 + k)] = v;
    }
    struct {
        bool write;
        int32_t area, address, count;
        QByteArray value;
    } requests[] = {
        {false, 0, 64, 5, {}},
        {false, 1, 0, 3, {}},
        {false, 2, 800, 2, {}},
        {false, 3, 1000, 12, {}},
        {true, 1, 9, 1, nt_test::bytes({1})},
        {true, 2, 9, 1, nt_test::bytes({0})},
        {true, 3, 20, 1, nt_test::bytes({0x01, 0x02})},
        {true, 3, 30, 3, nt_test::bytes({1, 2, 3, 4, 5, 6})},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(testing::Message() << (r.write ? "write" : "read") << " area " << r.area);
        PlcVar v = makeVar(r.area, r.address, r.count);
        v.direction = r.write ? 1 : 0;
        v.value = r.value;
        const std::optional<PendingRequest> req = r.write ? rtuWriteRequest(v) : rtuReadRequest(v);
        ASSERT_TRUE(req.has_value());
        const QByteArray frame = req->frame;
        const int n = server->receive(frame, 1, query);
        ASSERT_EQ(n, frame.size());
        ASSERT_GT(server->reply(query, n), 0);
        const QByteArray expected = server->readBack(req->replyLength, 1000);
        EXPECT_EQ(plc.answer(frame, fakeplc::ReplyMode::Good).toHex(' '), expected.toHex(' '));
    }
}

TEST_F(ModbusInterop, BroadcastWriteIsExecutedAndNotAnswered) {
    PlcVar v = makeVar(3, 0, 1, 0);
    v.direction = 1;
    v.value = nt_test::bytes({0x34, 0x12});
    driver->buildWriteRequest(v);
    const PendingRequest& r = driver->requestQueue.first();
    EXPECT_EQ(r.replyLength, 0);
    const int n = server->receive(r.frame, 1, query);
    ASSERT_EQ(n, r.frameLength);
    server->reply(query, n);
    EXPECT_TRUE(server->readBack(1, 100).isEmpty());
    EXPECT_EQ(server->map()->tab_registers[40101], 0x1234);
    EXPECT_EQ(driver->validateReply(QByteArray(), 0), 2);
}

}  // namespace
