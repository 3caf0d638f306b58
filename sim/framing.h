// SPDX-License-Identifier: MIT
// Cutting the byte stream from the master into requests.
//
// A pseudo-terminal or a TCP connection has no character timing, so requests are recognised by their
// content. After every read the receive buffer is examined from its front:
//   - a Modbus RTU request of a function whose request length is known from its first bytes
//     (requestLength below) is complete when that many bytes have arrived and its CRC-16 is right;
//   - a record frame is complete when as many bytes as its length byte says have arrived (22 or more)
//     and its sum byte is right. Its 8-bit sum is weak, so a record frame is only looked for where a
//     frame can begin: at the start of the stream, after a pause of the line, after a frame taken,
//     and after a record frame whose sum was wrong (the next one follows its last byte).
// A complete frame at the front is taken at once, unless the same bytes may still grow into a frame
// of the other kind; then it waits for that frame to be decided or for the line to go quiet (the
// frame gap).
//
// When the front cannot begin a frame (its length has arrived and its check fails), its first byte
// is dropped and the search goes on from the next byte, looking only for Modbus requests there (their
// CRC-16 is strong enough to find a request in the middle of noise). A request that arrives right
// after a garbled one is therefore answered without waiting for a pause, and while the front is still
// incomplete, a Modbus request that ends exactly where the received bytes end is taken too: a master
// sends its request last and then waits. Once the line has been quiet for the frame gap, nothing is
// awaited any more: a frame at the front is taken, bytes from a frame start to the end that are
// closed by a right CRC form a frame of a function whose length is not known here (answered with an
// exception), everything else is dropped, as an RTU slave drops a frame with a bad CRC.
//
// No frame is longer than kMaxFrameLength, so the buffer never holds more than that plus one read,
// however long a stream without a frame goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plcsim {

// The longest RTU frame (station, 253 bytes of protocol data unit, CRC); record frames are shorter.
constexpr std::size_t kMaxFrameLength = 256;

uint16_t crc16(const uint8_t* bytes, std::size_t count);
// Appends the CRC-16/MODBUS of all bytes, low byte first.
void appendCrc(std::vector<uint8_t>& frame);
// True when the last two of `count` (at least 4) bytes are the CRC of the ones before.
bool crcMatches(const uint8_t* bytes, std::size_t count);

// What the first `count` bytes of a Modbus request say about its whole length.
struct RequestLength {
    enum Kind {
        Unknown,
        NeedMore,
        Known
    } kind = Unknown;        // Unknown: a function without a fixed form
    std::size_t length = 0;  // the whole request, CRC included (Known)
};
// The request length of the standard functions whose requests have a fixed form: the reads and
// single writes (1 to 6), 7, 8, 11, 12, 17 and 24, and those with a byte count in the frame (15, 16,
// 20, 21, 23), as far as the bytes present tell. Functions 43 and the user-defined ones are Unknown.
RequestLength requestLength(const uint8_t* bytes, std::size_t count);

enum class FrameKind { Modbus, Record };

struct Frame {
    FrameKind kind = FrameKind::Modbus;
    std::vector<uint8_t> bytes;
};

class FrameSplitter {
public:
    // Adds received bytes.
    void feed(const uint8_t* bytes, std::size_t count);
    // Takes the next frame out of the buffer, if one is there. `silent` says that the frame gap has
    // passed since the last byte arrived; then the buffer is empty when this returns false.
    bool next(bool silent, Frame* frame);
    // Forgets the buffered bytes (counted as discarded), e.g. when the master that sent them is gone.
    void clear();
    // Bytes dropped so far because they formed no valid frame.
    std::size_t discarded() const { return discarded_; }
    std::size_t buffered() const { return buffer_.size(); }
    bool empty() const { return buffer_.empty(); }

private:
    bool take(std::size_t at, std::size_t length, FrameKind kind, Frame* frame);
    void drop(std::size_t count);

    static constexpr std::size_t kNoBoundary = ~std::size_t(0);

    std::vector<uint8_t> buffer_;
    std::size_t discarded_ = 0;
    std::size_t boundary_ =
        0;  // offset in buffer_ where a frame may begin, kNoBoundary if none known
    std::size_t open_ = kNoBoundary;  // offset of a request that only a pause can close, if any
};

// Length of the record frame at the front of `bytes` if it is complete and its sum is right, else 0.
std::size_t completeRecordLength(const std::vector<uint8_t>& bytes);

}  // namespace plcsim
