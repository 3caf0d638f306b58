// SPDX-License-Identifier: MIT
#include "framing.h"

#include "record_frames.h"

#include <array>

namespace plcsim {

namespace {

std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = uint16_t(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        table[i] = crc;
    }
    return table;
}

}  // namespace

uint16_t crc16(const uint8_t* bytes, std::size_t count) {
    static const std::array<uint16_t, 256> table = makeCrcTable();
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i)
        crc = uint16_t((crc >> 8) ^ table[(crc ^ bytes[i]) & 0xFF]);
    return crc;
}

void appendCrc(std::vector<uint8_t>& frame) {
    const uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(uint8_t(crc & 0xFF));
    frame.push_back(uint8_t(crc >> 8));
}

bool crcMatches(const uint8_t* bytes, std::size_t count) {
    if (count < 4) return false;
    const uint16_t crc = crc16(bytes, count - 2);
    return bytes[count - 2] == (crc & 0xFF) && bytes[count - 1] == (crc >> 8);
}

RequestLength requestLength(const uint8_t* p, std::size_t n) {
    if (n < 2) return {RequestLength::NeedMore, 0};
    // (byte-count position, length without the counted bytes) of the functions that carry a count
    std::size_t countAt = 0, fixed = 0;
    switch (p[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 8: return {RequestLength::Known, 8};
    case 7:
    case 11:
    case 12:
    case 17: return {RequestLength::Known, 4};
    case 24: return {RequestLength::Known, 6};
    case 22: return {RequestLength::Known, 10};
    case 15:
    case 16: countAt = 6, fixed = 9; break;
    case 20:
    case 21: countAt = 2, fixed = 5; break;
    case 23: countAt = 10, fixed = 13; break;
    default: return {RequestLength::Unknown, 0};
    }
    if (n <= countAt) return {RequestLength::NeedMore, 0};
    return {RequestLength::Known, fixed + p[countAt]};
}

namespace {

// What the bytes from some offset on can still become, read as one kind of frame. Open: a Modbus
// request of a function without a known length, which only the pause after it can close.
enum class State { Pending, Valid, Bad, Open };
struct Reading {
    State state = State::Bad;
    std::size_t length = 0;  // the length the frame announces, 0 while not known
};

// A Modbus request. One of a function without a known length is open (up to the longest frame)
// where a frame may begin, and bad everywhere else.
Reading modbusAt(const uint8_t* p, std::size_t n, bool boundary) {
    const RequestLength l = requestLength(p, n);
    switch (l.kind) {
    case RequestLength::NeedMore: return {State::Pending, 0};
    case RequestLength::Unknown:
        return {boundary && n <= kMaxFrameLength ? State::Open : State::Bad, 0};
    case RequestLength::Known: break;
    }
    if (l.length > kMaxFrameLength) return {State::Bad, 0};
    if (n < l.length) return {State::Pending, l.length};
    return {crcMatches(p, l.length) ? State::Valid : State::Bad, l.length};
}

bool sumMatches(const uint8_t* p, std::size_t length) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; ++i) sum += p[i];
    return uint8_t(sum) == p[length - 1];
}

Reading recordAt(const uint8_t* p, std::size_t n) {
    if (n == 0) return {State::Pending, 0};
    const std::size_t length = p[0];
    if (length < kRecordHeaderLength + 1) return {State::Bad, 0};
    if (n < length) return {State::Pending, length};
    return {sumMatches(p, length) ? State::Valid : State::Bad, length};
}

// The offset (> 0) of a Modbus request of known length that ends exactly at `n`, or 0.
std::size_t requestAtEnd(const uint8_t* p, std::size_t n) {
    for (std::size_t i = n > kMaxFrameLength ? n - kMaxFrameLength : 1; i + 4 <= n; ++i) {
        const RequestLength l = requestLength(p + i, n - i);
        if (l.kind == RequestLength::Known && l.length == n - i && crcMatches(p + i, n - i))
            return i;
    }
    return 0;
}

}  // namespace

std::size_t completeRecordLength(const std::vector<uint8_t>& bytes) {
    const Reading r = recordAt(bytes.data(), bytes.size());
    return r.state == State::Valid ? r.length : 0;
}

void FrameSplitter::feed(const uint8_t* bytes, std::size_t count) {
    buffer_.insert(buffer_.end(), bytes, bytes + count);
}

void FrameSplitter::clear() {
    drop(buffer_.size());
    boundary_ = 0;
}

void FrameSplitter::drop(std::size_t count) {
    if (count == 0) return;
    discarded_ += count;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    boundary_ = (boundary_ != kNoBoundary && boundary_ >= count) ? boundary_ - count : kNoBoundary;
    open_ = (open_ != kNoBoundary && open_ >= count) ? open_ - count : kNoBoundary;
}

bool FrameSplitter::take(std::size_t at, std::size_t length, FrameKind kind, Frame* frame) {
    drop(at);
    frame->kind = kind;
    frame->bytes.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
    boundary_ = 0;  // the next frame may follow right after this one
    open_ = kNoBoundary;
    return true;
}

bool FrameSplitter::next(bool silent, Frame* frame) {
    std::size_t at = 0;  // the bytes before `at` begin no frame, except an open request at open_
    while (at < buffer_.size()) {
        const uint8_t* p = buffer_.data() + at;
        const std::size_t n = buffer_.size() - at;
        const bool boundary = boundary_ == at || open_ == at;
        const Reading m = modbusAt(p, n, boundary);
        const Reading r = boundary ? recordAt(p, n) : Reading{State::Bad, 0};
        if (open_ == at && m.state != State::Open)
            open_ = kNoBoundary;  // grown past the longest frame

        if (m.state == State::Valid && m.length == n) return take(at, n, FrameKind::Modbus, frame);
        if (r.state == State::Valid && r.length == n) return take(at, n, FrameKind::Record, frame);
        // A complete frame that the same bytes may still turn out not to be waits for the other
        // reading to be decided, or for the pause.
        if (m.state == State::Valid || r.state == State::Valid) {
            const bool modbus = m.state == State::Valid;
            if (!silent && (modbus ? r.state : m.state) == State::Pending) {
                drop(std::min(at, open_));
                return false;
            }
            return modbus ? take(at, m.length, FrameKind::Modbus, frame)
                          : take(at, r.length, FrameKind::Record, frame);
        }
        if (silent) {
            // what the pause closes: a request of a function without a known length, or a malformed one
            if (boundary && n <= kMaxFrameLength && crcMatches(p, n))
                return take(at, n, FrameKind::Modbus, frame);
        } else if (m.state == State::Pending || r.state == State::Pending) {
            const std::size_t last = requestAtEnd(p, n);
            if (last) return take(at + last, n - last, FrameKind::Modbus, frame);
            drop(std::min(at, open_));
            return false;
        } else if (m.state == State::Open && open_ == kNoBoundary) {
            open_ = at;  // kept for the pause, unless a frame is found after it
        }
        // The byte at `at` begins no frame. After a record frame with a wrong sum, the next frame
        // may begin right after it.
        if (boundary && r.state == State::Bad && r.length > 0) boundary_ = at + r.length;
        ++at;
    }
    if (silent) {
        drop(at);
        boundary_ = 0;  // whatever comes after the pause begins a frame
    } else {
        drop(std::min(at, open_));
    }
    return false;
}

}  // namespace plcsim
