// SPDX-License-Identifier: MIT
// An in-process fake PLC that answers the requests the driver builds, for unit, loop, stress and
// fuzz tests. No serial line, no thread: the test hands it a request frame and gets the reply bytes.
//
// Memory model. Every station the responder is asked about gets four Modbus tables of 65536
// entries, all 0 at first, indexed by the 16-bit Modbus data address:
//   coils             read by function 1, written by function 5
//   discrete inputs   read by function 2 (written only by the test)
//   registers         one bank of 65536 words; input register 30101 + k (function 4) and holding
//                     register 40101 + k (functions 6 and 16) are the same word k, so a value written
//                     to a holding register is read back as the input register at the same offset
// The driver's area map onto these tables (addresses wrap at 16 bits like the frame fields do):
//   area 0 bit n   discrete input 10001 + n
//   area 1 bit n   coil 1 + n                          (read and write)
//   area 2 bit n   discrete input 10321 + n on reads, coil 321 + n on writes
//   area 3 word n  register k = n (input 30101 + n, holding 40101 + n)
// The driver-view helpers (setBit/bit/setWord/word) use this map, so a test can say "area 2 bit 17 of
// station 3" without doing the Modbus arithmetic. Note that the map makes area 0 bit 320 and area 2
// bit 0 the same discrete input, as on the real PLC.
//
// Frames. A Modbus RTU request (functions 1, 2, 4, 5, 6, 16, closed by a correct CRC) is executed on
// the tables. A record frame (length byte, fields, sum byte) is executed through the area map above:
// its area and address are the driver's own; bit-area reads carry their count in bytes, word reads in
// words; a bit write sets the one bit at the frame's address from the first value byte (1 = on); a
// word write stores count words given low byte first. Reads of an area outside 0..3 answer zeros;
// writes to area 0 or outside 0..3 are acknowledged and change nothing. Either kind is answered in
// Modbus RTU reply form: reads with station, function, byte count, data, CRC; writes with the 8-byte
// Modbus write reply (echo of function 5/6, header of function 16). Requests to station 0 are
// broadcasts: writes are applied to every station the responder holds, and nothing is answered.
// A frame that is neither kind (bad CRC, bad sum, unknown function) gets no answer.
#pragma once

#include "norvad_tessal.h"

#include <QByteArray>
#include <QMap>
#include <QVector>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>

class NorvadTessal;

namespace fakeplc {

enum class ReplyMode {
    Good,     // the correct reply
    Corrupt,  // the correct reply with one content bit flipped, so its CRC no longer matches
    Short,    // the correct reply without its last byte
    Silent,   // no reply at all (length 0)
};

enum class FrameKind { Unknown, Rtu, Record };

// What the responder understood of the last frame it was given.
struct ParsedRequest {
    FrameKind kind = FrameKind::Unknown;
    int station = 0;   // low 8 bits, as sent
    int function = 0;  // Modbus function (record frames: the function the reply carries)
    bool write = false;
    uint16_t start = 0;   // Modbus data address (RTU), or the low 16 bits of the record address
    int quantity = 0;     // bits (1, 2, 5) or registers (4, 6, 16); record frames: the raw count
    QByteArray data;      // write data as carried in the frame
    int recordArea = -1;  // record frames only
    int32_t recordAddress = 0;
};

class FakePlc {
public:
    FakePlc();

    // Raw Modbus tables of one station.
    bool coil(int station, uint16_t address) const;
    void setCoil(int station, uint16_t address, bool on);
    bool discreteInput(int station, uint16_t address) const;
    void setDiscreteInput(int station, uint16_t address, bool on);
    uint16_t reg(int station, uint16_t offset) const;
    void setReg(int station, uint16_t offset, uint16_t value);

    // Driver view through the area map above. bit() is what a read of that area returns.
    void setBit(int station, int area, int32_t bitAddress, bool on);
    bool bit(int station, int area, int32_t bitAddress) const;
    void setWord(int station, int32_t wordAddress, uint16_t value);
    uint16_t word(int station, int32_t wordAddress) const;

    // The reply the PLC sends to `frame` in `mode`; empty when nothing is sent (Silent, broadcast,
    // unparseable frame). Good and Short execute writes; Corrupt and Silent execute them too (the
    // PLC did the write, the reply got lost on the line).
    QByteArray answer(const QByteArray& frame, ReplyMode mode);
    // The same with the mode taken from the schedule (front first), or the default mode once the
    // schedule is empty.
    QByteArray answer(const QByteArray& frame);

    // An offline station neither executes nor answers anything, whatever the mode.
    void setOffline(int station, bool offline) { offline_[station & 0xFF] = offline; }

    void setDefaultMode(ReplyMode mode) { defaultMode_ = mode; }
    void schedule(std::initializer_list<ReplyMode> modes) {
        schedule_.insert(schedule_.end(), modes);
    }
    size_t scheduled() const { return schedule_.size(); }

    // Parse without executing.
    static ParsedRequest parse(const QByteArray& frame);
    const ParsedRequest& lastRequest() const { return last_; }
    int framesSeen() const { return framesSeen_; }

private:
    struct Station {
        QVector<uint8_t> coils, inputs;
        QVector<uint16_t> regs;
        Station() : coils(65536, 0), inputs(65536, 0), regs(65536, 0) {}
    };
    Station& at(int station);
    const Station* find(int station) const;
    QByteArray execute(const ParsedRequest& p);  // the Good reply, empty for broadcasts
    void applyWrite(Station& s, const ParsedRequest& p);

    QMap<int, std::shared_ptr<Station>> stations_;
    QMap<int, bool> offline_;
    ReplyMode defaultMode_ = ReplyMode::Good;
    std::deque<ReplyMode> schedule_;
    ParsedRequest last_;
    int framesSeen_ = 0;
};

// One host round trip: ComCommunication, the responder's answer, DataCom.
struct Poll {
    bool sent = false;        // ComCommunication returned a request
    PendingRequest request;   // copy of that request
    QByteArray reply;         // what the responder answered
    PlcVar result;            // copy of the record DataCom returned
    int32_t resultCode = -1;  // its resultCode (-1 when nothing was sent)
};

Poll pollOnce(NorvadTessal& driver, FakePlc& plc);
Poll pollOnce(NorvadTessal& driver, FakePlc& plc, ReplyMode mode);

// Starts a polling pass as a host does (cycleFinished of the driver's settings set to 0) and polls
// until cycleFinished reads 1 again, at most maxPolls round trips. Returns the number of requests
// sent, or -1 when the pass did not finish within maxPolls.
int runPass(NorvadTessal& driver, FakePlc& plc, int maxPolls = 10000);

}  // namespace fakeplc
