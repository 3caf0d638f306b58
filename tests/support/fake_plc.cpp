// SPDX-License-Identifier: MIT
#include "support/fake_plc.h"

#include "driver/tessal_driver.h"

namespace fakeplc {
namespace {

// Independent of the driver's own crc16, so a fault there does not hide itself.
uint16_t modbusCrc(const QByteArray& bytes, int count) {
    // CRC-16 as Modbus RTU uses it: start value 0xFFFF, low bit first, reflected polynomial
    // 0xA001. The count lets parseRtu leave out the two CRC bytes at the end of the frame.
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < count; ++i) {
        crc ^= uint8_t(bytes[i]);
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// Covers whatever the frame holds at the time of the call, so it must be the last append. The low
// byte goes first, the order parseRtu checks.
void appendCrc(QByteArray& frame) {
    const uint16_t crc = modbusCrc(frame, frame.size());
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
}

// The cast stops a byte such as 0xFF from widening to -1. These three readers do no bounds check
// of their own; callers test the frame length first.
uint8_t u8(const QByteArray& f, int i) { return uint8_t(f[i]); }
uint16_t be16(const QByteArray& f, int i) { return uint16_t(u8(f, i) << 8 | u8(f, i + 1)); }
uint32_t be32(const QByteArray& f, int i) { return uint32_t(be16(f, i)) << 16 | be16(f, i + 2); }

// May leave p partly filled when it returns false, which is why parse() resets it before trying
// the other format. The kind is set only after the checks have passed.
bool parseRtu(const QByteArray& f, ParsedRequest& p) {
    const int n = f.size();
    // The shortest request accepted: station, function, two 16-bit fields and the CRC. This also
    // keeps the n - 2 index below in range.
    if (n < 8) return false;
    const uint16_t crc = modbusCrc(f, n - 2);
    if (u8(f, n - 2) != (crc & 0xFF) || u8(f, n - 1) != (crc >> 8)) return false;
    p.station = u8(f, 0);
    p.function = u8(f, 1);
    p.start = be16(f, 2);
    switch (p.function) {
    case 1:
    case 2:
    case 4:
        if (n != 8) return false;
        p.quantity = be16(f, 4);
        break;
    case 5:
        // A single coil write carries FF 00 for on or 00 00 for off; other values are rejected.
        if (n != 8 || !((u8(f, 4) == 0xFF || u8(f, 4) == 0x00) && u8(f, 5) == 0x00)) return false;
        p.write = true;
        p.quantity = 1;
        p.data = f.mid(4, 2);
        break;
    case 6:
        if (n != 8) return false;
        p.write = true;
        p.quantity = 1;
        p.data = f.mid(4, 2);
        break;
    case 16:
        // Read before the length test because the expected length depends on it: two registers
        // make a frame of 13 bytes, with the data starting at offset 7, after the byte count.
        p.quantity = be16(f, 4);
        if (n != 9 + 2 * p.quantity) return false;
        p.write = true;
        p.data = f.mid(7, 2 * p.quantity);
        break;
    default: return false;
    }
    p.kind = FrameKind::Rtu;
    return true;
}

int readFunctionOfArea(int area) { return area == 1 ? 1 : (area == 0 || area == 2) ? 2 : 4; }

bool parseRecord(const QByteArray& f, ParsedRequest& p) {
    const int n = f.size();
    // 21 header bytes plus the checksum is the minimum. The first byte holds the low eight bits of
    // the total length, so a 300-byte record starts with 0x2C.
    if (n < 22 || u8(f, 0) != (n & 0xFF)) return false;
    // The last byte is the sum of all bytes before it, modulo 256.
    uint32_t sum = 0;
    for (int i = 0; i < n - 1; ++i) sum += u8(f, i);
    if (u8(f, n - 1) != (sum & 0xFF)) return false;
    p.kind = FrameKind::Record;
    p.write = u8(f, 2) == 1;
    p.station = u8(f, 4);
    // Read as signed, so 0xFFFF becomes area -1 and falls outside the bit areas 0 to 2.
    p.recordArea = int16_t(be16(f, 5));
    p.recordAddress = int32_t(be32(f, 7));
    // Truncated to 16 bits for the echo in the reply; execution works from recordAddress.
    p.start = uint16_t(p.recordAddress);
    p.quantity = be16(f, 11);
    p.data = f.mid(21, n - 22);
    if (!p.write) {
        p.function = readFunctionOfArea(p.recordArea);
    } else {
        // For a record write the function code only shapes the reply; applyWrite chooses the table
        // by recordArea.
        const bool bits = p.recordArea >= 0 && p.recordArea <= 2;
        p.function = bits ? 5 : (p.quantity == 1 ? 6 : 16);
    }
    return true;
}

}  // namespace

FakePlc::FakePlc() = default;

// Creates the station on first use. Only the low eight bits count, so 257 means station 1. Tables
// live behind a shared pointer, so the reference survives the container growing.
FakePlc::Station& FakePlc::at(int station) {
    auto& s = stations_[station & 0xFF];
    if (!s) s = std::make_shared<Station>();
    return *s;
}

// Lookup without creation: the const getters report off or 0 for a station that was never touched.
const FakePlc::Station* FakePlc::find(int station) const {
    auto it = stations_.constFind(station & 0xFF);
    return it == stations_.constEnd() ? nullptr : it->get();
}

bool FakePlc::coil(int station, uint16_t address) const {
    const Station* s = find(station);
    return s && s->coils[address];
}
void FakePlc::setCoil(int station, uint16_t address, bool on) { at(station).coils[address] = on; }
bool FakePlc::discreteInput(int station, uint16_t address) const {
    const Station* s = find(station);
    return s && s->inputs[address];
}
void FakePlc::setDiscreteInput(int station, uint16_t address, bool on) {
    at(station).inputs[address] = on;
}
uint16_t FakePlc::reg(int station, uint16_t offset) const {
    const Station* s = find(station);
    return s ? s->regs[offset] : 0;
}
void FakePlc::setReg(int station, uint16_t offset, uint16_t value) {
    at(station).regs[offset] = value;
}

// Areas 0 and 2 share the discrete input table, 320 entries apart: bit 5 of area 0 is input 10006,
// and bit 320 of area 0 is the same entry as bit 0 of area 2.
void FakePlc::setBit(int station, int area, int32_t bitAddress, bool on) {
    switch (area) {
    case 0: setDiscreteInput(station, uint16_t(bitAddress + 10001), on); break;
    case 1: setCoil(station, uint16_t(bitAddress + 1), on); break;
    case 2: setDiscreteInput(station, uint16_t(bitAddress + 10321), on); break;
    default: break;
    }
}

// Must use the same offsets as setBit, or tests would compare against the wrong element.
bool FakePlc::bit(int station, int area, int32_t bitAddress) const {
    switch (area) {
    case 0: return discreteInput(station, uint16_t(bitAddress + 10001));
    case 1: return coil(station, uint16_t(bitAddress + 1));
    case 2: return discreteInput(station, uint16_t(bitAddress + 10321));
    default: return false;
    }
}

void FakePlc::setWord(int station, int32_t wordAddress, uint16_t value) {
    setReg(station, uint16_t(wordAddress), value);
}
uint16_t FakePlc::word(int station, int32_t wordAddress) const {
    return reg(station, uint16_t(wordAddress));
}

ParsedRequest FakePlc::parse(const QByteArray& frame) {
    ParsedRequest p;
    if (parseRtu(frame, p)) return p;
    p = ParsedRequest();
    if (parseRecord(frame, p)) return p;
    return ParsedRequest();
}

// RTU requests carry wire addresses, records carry area-relative ones; both end up in the same
// tables.
void FakePlc::applyWrite(Station& s, const ParsedRequest& p) {
    if (p.kind == FrameKind::Rtu) {
        if (p.function == 5) {
            s.coils[p.start] = u8(p.data, 0) == 0xFF;
        } else {
            // Wire address 40101 is word 0, so start 40103 with quantity 2 sets words 2 and 3.
            // Function 6 comes through here too, with quantity 1.
            for (int i = 0; i < p.quantity; ++i)
                s.regs[uint16_t(p.start - 40101 + i)] = be16(p.data, 2 * i);
        }
        return;
    }
    const int32_t a = p.recordAddress;
    switch (p.recordArea) {
    case 1: s.coils[uint16_t(a + 1)] = !p.data.isEmpty() && u8(p.data, 0) == 1; break;
    case 2: s.coils[uint16_t(a + 321)] = !p.data.isEmpty() && u8(p.data, 0) == 1; break;
    case 3:
        // Record data has the low byte first, unlike RTU. The loop also ends with the data:
        // quantity 3 with four bytes sets two words.
        for (int i = 0; i < p.quantity && 2 * i + 1 < p.data.size(); ++i)
            s.regs[uint16_t(a + i)] = uint16_t(u8(p.data, 2 * i + 1) << 8 | u8(p.data, 2 * i));
        break;
    default: break;  // area 0 and unknown areas: acknowledged, nothing changes
    }
}

QByteArray FakePlc::execute(const ParsedRequest& p) {
    if (p.write) {
        // Station 0 is the broadcast address: the write reaches the stations created so far and
        // gets no reply.
        if (p.station == 0) {
            for (auto& s : stations_) applyWrite(*s, p);
            return QByteArray();
        }
        applyWrite(at(p.station), p);
        QByteArray r;
        r.append(char(p.station));
        r.append(char(p.function));
        r.append(char(p.start >> 8));
        r.append(char(p.start & 0xFF));
        // Functions 5 and 6 echo the value written, function 16 the quantity. A record's value is
        // converted to wire form first: bit value 1 becomes FF 00, and word bytes 34 12 are echoed
        // as 12 34.
        if (p.function == 5 || p.function == 6) {
            const uint16_t v =
                p.kind == FrameKind::Rtu ? be16(p.data, 0)
                : p.function == 5
                    ? (!p.data.isEmpty() && u8(p.data, 0) == 1 ? 0xFF00 : 0)
                    : uint16_t(p.data.size() >= 2 ? u8(p.data, 1) << 8 | u8(p.data, 0) : 0);
            r.append(char(v >> 8));
            r.append(char(v & 0xFF));
        } else {
            r.append(char(p.quantity >> 8));
            r.append(char(p.quantity & 0xFF));
        }
        appendCrc(r);
        return r;
    }
    if (p.station == 0) return QByteArray();
    const Station& s = at(p.station);
    QByteArray data;
    if (p.kind == FrameKind::Rtu) {
        if (p.function == 4) {
            for (int i = 0; i < p.quantity; ++i) {
                // Reads count from 30101 and writes from 40101, but both index the same registers,
                // so a written word shows in the next read.
                const uint16_t v = s.regs[uint16_t(p.start - 30101 + i)];
                data.append(char(v >> 8));
                data.append(char(v & 0xFF));
            }
        } else {
            const QVector<uint8_t>& table = p.function == 1 ? s.coils : s.inputs;
            // Rounded up to whole bytes: 10 bits take two, with the six unused bits left 0. Bit 9
            // lands in byte 1 under mask 0x02.
            data.fill(0, (p.quantity + 7) / 8);
            for (int i = 0; i < p.quantity; ++i)
                if (table[uint16_t(p.start + i)])
                    data[i / 8] = char(u8(data, i / 8) | 1 << (i % 8));
        }
    } else {
        const int32_t a = p.recordAddress;
        if (p.recordArea >= 0 && p.recordArea <= 2) {
            // A record read of a bit area counts in bytes, so quantity 2 covers 16 bits.
            data.fill(0, p.quantity);
            for (int i = 0; i < 8 * p.quantity; ++i)
                if (bit(p.station, p.recordArea, a + i))
                    data[i / 8] = char(u8(data, i / 8) | 1 << (i % 8));
        } else {
            // Reply words go high byte first for records too, although record writes carry the low
            // byte first. Areas other than 3 read as zeros here.
            for (int i = 0; i < p.quantity; ++i) {
                const uint16_t v = p.recordArea == 3 ? s.regs[uint16_t(a + i)] : 0;
                data.append(char(v >> 8));
                data.append(char(v & 0xFF));
            }
        }
    }
    QByteArray r;
    r.append(char(p.station));
    r.append(char(p.function));
    r.append(char(data.size() & 0xFF));
    r.append(data);
    appendCrc(r);
    return r;
}

QByteArray FakePlc::answer(const QByteArray& frame, ReplyMode mode) {
    ++framesSeen_;
    last_ = parse(frame);
    // Tested before execute(), so a station that is offline does not take the write either.
    if (last_.kind == FrameKind::Unknown || offline_.value(last_.station, false))
        return QByteArray();
    // Executed before the mode is applied: a write takes effect even when its reply is then
    // spoiled or dropped.
    QByteArray r = execute(last_);
    if (r.isEmpty()) return r;
    switch (mode) {
    case ReplyMode::Good: break;
    // Flips one bit in the byte just before the CRC, after the CRC was computed: the length stays
    // right and only the check fails.
    case ReplyMode::Corrupt: r[r.size() - 3] = char(u8(r, r.size() - 3) ^ 0x01); break;
    case ReplyMode::Short: r.chop(1); break;
    case ReplyMode::Silent: r.clear(); break;
    }
    return r;
}

QByteArray FakePlc::answer(const QByteArray& frame) {
    ReplyMode mode = defaultMode_;
    // Each request uses up one scheduled mode, even a frame that cannot be parsed; once the
    // schedule is empty the default mode applies.
    if (!schedule_.empty()) {
        mode = schedule_.front();
        schedule_.pop_front();
    }
    return answer(frame, mode);
}

namespace {
Poll finishPoll(NorvadTessal& driver, PendingRequest* req, QByteArray reply) {
    Poll poll;
    poll.sent = true;
    // Copied before DataCom runs, so the Poll keeps the request as it was sent whatever the driver
    // then does with the object behind req.
    poll.request = *req;
    poll.reply = reply;
    // A silent PLC still leads to this call, with an empty reply and length 0, so the driver gets
    // to handle the missing answer.
    PlcVar* result = driver.DataCom(&poll.reply, poll.reply.size());
    poll.result = *result;
    poll.resultCode = result->resultCode;
    return poll;
}
}  // namespace

Poll pollOnce(NorvadTessal& driver, FakePlc& plc) {
    PendingRequest* req = driver.ComCommunication();
    // Nothing to send: the PLC is not asked, so no scheduled mode is used up.
    if (!req) return Poll();
    return finishPoll(driver, req, plc.answer(req->frame));
}

Poll pollOnce(NorvadTessal& driver, FakePlc& plc, ReplyMode mode) {
    PendingRequest* req = driver.ComCommunication();
    if (!req) return Poll();
    // The given mode bypasses the schedule and leaves it untouched.
    return finishPoll(driver, req, plc.answer(req->frame, mode));
}

int runPass(NorvadTessal& driver, FakePlc& plc, int maxPolls) {
    // Cleared first, so a pass that finished earlier does not end this one at once.
    driver.info().cycleFinished = 0;
    int sent = 0;
    for (int i = 0; i < maxPolls; ++i) {
        // Polls with nothing to send count towards maxPolls but not towards the result; -1 means
        // the limit was reached before the pass finished.
        if (pollOnce(driver, plc).sent) ++sent;
        if (driver.info().cycleFinished == 1) return sent;
    }
    return -1;
}

}  // namespace fakeplc
