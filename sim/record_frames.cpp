// SPDX-License-Identifier: MIT
#include "record_frames.h"

#include "address_map.h"
#include "framing.h"

namespace plcsim {

namespace {

// Shifts unsigned values, since a first byte of 0x80 or more would not fit a signed int after the
// shift; FF FF FF FE gives -2. The caller must guarantee four bytes from `at`.
int32_t be32(const std::vector<uint8_t>& b, std::size_t at) {
    return int32_t(uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
                   uint32_t(b[at + 3]));
}

int be16(const std::vector<uint8_t>& b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }

void put16(std::vector<uint8_t>& out, unsigned v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

}  // namespace

bool isRecordFrame(const std::vector<uint8_t>& bytes) {
    return completeRecordLength(bytes) == bytes.size() && !bytes.empty();
}

RecordFrame parseRecordFrame(const std::vector<uint8_t>& bytes) {
    RecordFrame r;
    r.hostType = bytes[1];
    r.direction = bytes[2];
    r.linkId = bytes[3];
    r.station = bytes[4];
    // The area is signed, so FF FF becomes -1, whereas the count below stays in 0..65535.
    r.area = int16_t(be16(bytes, 5));
    r.address = be32(bytes, 7);
    r.count = be16(bytes, 11);
    r.param1 = be32(bytes, 13);
    r.param2 = be32(bytes, 17);
    // Takes what lies between the header and the sum byte: a 22-byte frame gives an empty value, a
    // 25-byte frame three bytes.
    r.value.assign(bytes.begin() + kRecordHeaderLength, bytes.end() - 1);
    return r;
}

std::vector<uint8_t> toModbusRequest(const RecordFrame& record, bool* unsupported) {
    std::vector<uint8_t> req{uint8_t(record.station)};
    *unsupported = false;
    uint16_t address = 0;
    if (record.direction == 0) {
        int function = 0;
        if (!readAddress(record.area, record.address, &address, &function)) {
            req.push_back(MODBUS_FC_READ_INPUT_REGISTERS);
            *unsupported = true;
            // The stub keeps a function code because the exception answer repeats it; it carries
            // no CRC and must not reach reply().
            return req;
        }
        req.push_back(uint8_t(function));
        put16(req, address);
        // bit areas: the count is in bytes of 8 bits
        put16(req, record.area == 3 ? unsigned(record.count) : unsigned(record.count) * 8u);
    } else if (record.direction == 1 && !record.value.empty() &&
               writeAddress(record.area, record.address, &address)) {
        if (record.area != 3) {
            req.push_back(MODBUS_FC_WRITE_SINGLE_COIL);
            put16(req, address);
            // Only a first byte of exactly 1 switches the coil on; a 2 writes off.
            put16(req, record.value[0] == 1 ? 0xFF00u : 0x0000u);
        } else if (record.count == 1 && record.value.size() >= 2) {
            req.push_back(MODBUS_FC_WRITE_SINGLE_REGISTER);
            put16(req, address);
            // Modbus wants the high byte first: value bytes 34 12 go out as 12 34.
            req.push_back(record.value[1]);
            req.push_back(record.value[0]);
        } else {
            // Counted from the bytes present, not from record.count, so the loop below stays
            // inside the value; 4 bytes make 2 words. The upper limit also keeps the byte count,
            // twice the words, within one byte.
            const std::size_t words = record.value.size() / 2;
            if (words == 0 || words > MODBUS_MAX_WRITE_REGISTERS) {
                req.push_back(MODBUS_FC_WRITE_MULTIPLE_REGISTERS);
                *unsupported = true;
                return req;
            }
            req.push_back(MODBUS_FC_WRITE_MULTIPLE_REGISTERS);
            put16(req, address);
            put16(req, unsigned(words));
            req.push_back(uint8_t(words * 2));
            for (std::size_t i = 0; i < words; ++i) {
                req.push_back(record.value[2 * i + 1]);
                req.push_back(record.value[2 * i]);
            }
        }
    } else {
        req.push_back(record.direction == 1 ? MODBUS_FC_WRITE_SINGLE_COIL
                                            : MODBUS_FC_READ_INPUT_REGISTERS);
        *unsupported = true;
        return req;
    }
    // Both refusal() and reply() count on the two CRC bytes: the first in its length check, the
    // second when it strips them.
    appendCrc(req);
    return req;
}

}  // namespace plcsim
