// SPDX-License-Identifier: MIT
// Which requests reach libmodbus: every function the simulator does not serve, and every request
// whose length does not fit its fields, is answered by the simulator itself.
#include "framing.h"
#include "requests.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace plcsim;
using Bytes = std::vector<uint8_t>;

namespace {

// Takes its argument by value, so a case can pass a brace list and gets back a new frame with the
// checksum at the end.
Bytes withCrc(Bytes frame) {
    appendCrc(frame);
    return frame;
}

// A function 15 or 16 request with `quantity`, byte count `count` and `data` bytes of values.
Bytes multiple(uint8_t function, unsigned quantity, unsigned count, std::size_t data) {
    // The quantity goes out high byte first: 1968 is 0x07B0, sent as 0x07 0xB0. The start address
    // 0x9CA5 is 40101.
    Bytes f{1, function, 0x9C, 0xA5, uint8_t(quantity >> 8), uint8_t(quantity), uint8_t(count)};
    // `data` is independent of `count`, so a frame can announce 2 bytes of values and carry only
    // 1.
    f.resize(f.size() + data, 0x01);
    return withCrc(f);
}

// libmodbus as the simulator runs it (its answer into a socket pair, tables over the whole address
// range), serving a request that ends right before an inaccessible page: any read past the request
// ends the test with a fault.
class GuardedServer {
public:
    GuardedServer() {
        // mprotect works on whole pages, so the guard has to start at a page boundary.
        page_ = std::size_t(sysconf(_SC_PAGESIZE));
        region_ = static_cast<uint8_t*>(
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(region_ + page_, page_, PROT_NONE);
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
        // This only builds the context. The named device is never opened, because modbus_connect
        // is not called and the socket set next takes its place.
        ctx_ = modbus_new_rtu("plcsim", 19200, 'N', 8, 1);
        modbus_set_socket(ctx_, fds_[0]);
        modbus_set_response_timeout(ctx_, 0,
                                    1);  // libmodbus sleeps that long before some exceptions
        // 65536 entries in each table cover addresses 0 to 65535, so no start address is itself
        // out of range.
        mapping_ = modbus_mapping_new(65536, 65536, 65536, 65536);
    }
    // modbus_free does not close the descriptor given to modbus_set_socket, so both ends are
    // closed here.
    ~GuardedServer() {
        modbus_mapping_free(mapping_);
        modbus_free(ctx_);
        close(fds_[0]);
        close(fds_[1]);
        munmap(region_, 2 * page_);
    }
    Bytes serve(const Bytes& request) {
        // The request's last byte lands on the last byte of the readable page. With 4096-byte
        // pages an 8-byte request starts at offset 4088. A request must not be longer than one
        // page.
        uint8_t* at = region_ + page_ - request.size();
        std::memcpy(at, request.data(), request.size());
        modbus_reply(ctx_, at, int(request.size()), mapping_);
        Bytes answer(512);
        // modbus_reply has already written its answer when it returns, so nothing needs waiting
        // for. If it wrote none, recv fails at once instead of hanging the test.
        const ssize_t n = recv(fds_[1], answer.data(), answer.size(), MSG_DONTWAIT);
        answer.resize(n > 0 ? std::size_t(n) : 0);
        return answer;
    }

private:
    std::size_t page_ = 0;
    uint8_t* region_ = nullptr;
    // libmodbus answers into the first end, and serve() reads from the second.
    int fds_[2] = {-1, -1};
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
};

struct Case {
    const char* what;
    Bytes request;
    uint8_t exception;  // 0: served by libmodbus
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Failures then show the case's name instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Refusal : public ::testing::TestWithParam<Case> {};

TEST_P(Refusal, DecidesBeforeLibmodbusSeesTheRequest) {
    const Case& c = GetParam();
    // The size passed in includes the two CRC bytes.
    EXPECT_EQ(refusal(c.request.data(), c.request.size()), c.exception);
    if (c.exception == 0) {
        // what is let through, libmodbus serves without reading past it
        GuardedServer server;
        const Bytes answer = server.serve(c.request);
        // Stops the test before an empty answer is indexed. An exception answer is also 5 bytes
        // long, so the length alone does not prove that the request was served.
        ASSERT_GE(answer.size(), 5u);
        // An exception answer sets the function's high bit, for example 0x83 for function 3, and
        // so fails here.
        EXPECT_EQ(answer[1], c.request[1]) << "served, not refused";
    }
}

// Unserved functions expect kIllegalFunction even when cut short, so the function is judged before
// the length. The cases past a limit keep their byte counts consistent (1976 / 8 = 247, 124 * 2 =
// 248), which leaves the quantity as the only reason to refuse.
const Case kCases[] = {
    {"read coils", withCrc({1, 1, 0, 1, 0, 8}), 0},
    {"read discrete inputs", withCrc({1, 2, 0x27, 0x11, 0, 8}), 0},
    {"read holding registers", withCrc({1, 3, 0x9C, 0xA5, 0, 2}), 0},
    {"read input registers", withCrc({1, 4, 0x75, 0x95, 0, 1}), 0},
    {"write single coil", withCrc({1, 5, 0, 1, 0xFF, 0}), 0},
    {"write single register", withCrc({1, 6, 0x9C, 0xA5, 0x12, 0x34}), 0},
    {"read holding registers cut short", withCrc({1, 3, 0x9C, 0xA5}), kIllegalDataValue},
    {"write single register too long", withCrc({1, 6, 0x9C, 0xA5, 0x12, 0x34, 0}),
     kIllegalDataValue},
    {"read exception status", withCrc({1, 7}), kIllegalFunction},
    {"diagnostics", withCrc({1, 8, 0, 0, 0x12, 0x34}), kIllegalFunction},
    {"get comm event counter", withCrc({1, 11}), kIllegalFunction},
    {"report server id (libmodbus has one)", withCrc({1, 17}), kIllegalFunction},
    {"mask write register (libmodbus has one)", withCrc({1, 22, 0x9C, 0xA5, 0xFF, 0, 0, 0x12}),
     kIllegalFunction},
    {"mask write register cut to 4 bytes", withCrc({1, 22}), kIllegalFunction},
    {"read/write registers (libmodbus has one)",
     withCrc({1, 23, 0x9C, 0xA5, 0, 1, 0x9C, 0xA5, 0, 1, 2, 0x12, 0x34}), kIllegalFunction},
    {"read/write registers cut short", withCrc({1, 23, 0x9C, 0xA5}), kIllegalFunction},
    {"read FIFO queue", withCrc({1, 24, 0, 1}), kIllegalFunction},
    {"encapsulated interface", withCrc({1, 43, 14, 1, 0}), kIllegalFunction},
    {"function 0", withCrc({1, 0, 0, 0}), kIllegalFunction},
    {"user-defined function", withCrc({1, 0x65, 1, 2}), kIllegalFunction},
    {"an exception code as function", withCrc({1, 0x83, 2}), kIllegalFunction},
    {"write coils", multiple(15, 10, 2, 2), 0},
    {"write coils, most", multiple(15, 1968, 246, 246), 0},
    {"write coils, byte count short of the quantity", multiple(15, 1968, 1, 1), kIllegalDataValue},
    {"write coils, byte count past the quantity", multiple(15, 8, 2, 2), kIllegalDataValue},
    {"write coils, quantity 0", multiple(15, 0, 0, 0), kIllegalDataValue},
    {"write coils, quantity past 1968", multiple(15, 1976, 247, 247), kIllegalDataValue},
    {"write coils, fewer bytes than counted", multiple(15, 16, 2, 1), kIllegalDataValue},
    {"write registers", multiple(16, 2, 4, 4), 0},
    {"write registers, most", multiple(16, 123, 246, 246), 0},
    {"write registers, byte count short of the quantity", multiple(16, 100, 2, 2),
     kIllegalDataValue},
    {"write registers, odd byte count", multiple(16, 2, 3, 3), kIllegalDataValue},
    {"write registers, quantity past 123", multiple(16, 124, 248, 248), kIllegalDataValue},
    {"write registers, more bytes than counted", multiple(16, 1, 2, 4), kIllegalDataValue},
    {"write registers without the byte count", withCrc({1, 16, 0x9C, 0xA5, 0, 1}),
     kIllegalDataValue},
};

// Tests are numbered by position in kCases, so inserting a case renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Requests, Refusal, ::testing::ValuesIn(kCases));

// 0x17 with the high bit set is 0x97.
TEST(ExceptionAnswer, IsStationFunctionWithTheHighBitCodeAndCrc) {
    EXPECT_EQ(exceptionAnswer(7, 0x17, kIllegalFunction), withCrc({7, 0x97, 1}));
    // the standard check value of CRC-16/MODBUS
    const std::string check = "123456789";
    // withCrc gets its checksum from the simulator's own appendCrc, so a fixed value is needed to
    // check the algorithm independently.
    EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x4B37);
}

}  // namespace
