// Cutting the byte stream from the master into requests.
//
// A request is recognised by its content rather than by timing alone, because a pseudo-terminal has
// no character timing: after every read the receive buffer is examined, and
//   - a Modbus RTU request is complete when its length, known from the function code (8 bytes for
//     functions 1 to 6, 9 + byte count for 15 and 16), has arrived and its CRC-16 is right;
//   - a record frame is complete when as many bytes as its length byte says have arrived (22 or more)
//     and its sum byte is right.
// A buffer that is exactly one such frame is taken at once. Anything else waits for more bytes until
// the line has been silent for the frame gap; then a valid frame at the front is taken (the rest stays
// for the next round) and bytes that form no valid frame are discarded, as an RTU slave discards a
// frame with a bad CRC. Both checks failing on real frames, or both passing on the same bytes, needs a
// CRC and a sum to match by chance; Modbus is preferred then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plcsim {

uint16_t crc16(const uint8_t* bytes, std::size_t count);
// Appends the CRC-16/MODBUS of all bytes, low byte first.
void appendCrc(std::vector<uint8_t>& frame);

enum class FrameKind { Modbus, Record };

struct Frame {
    FrameKind kind;
    std::vector<uint8_t> bytes;
};

class FrameSplitter {
public:
    // Adds received bytes.
    void feed(const uint8_t* bytes, std::size_t count);
    // Takes the next frame out of the buffer, if one is there. `silent` says that the frame gap has
    // passed since the last byte arrived. Returns false when there is no frame (yet).
    bool next(bool silent, Frame* frame);
    // Bytes dropped so far because they formed no valid frame.
    std::size_t discarded() const { return discarded_; }
    bool empty() const { return buffer_.empty(); }

private:
    std::vector<uint8_t> buffer_;
    std::size_t discarded_ = 0;
};

// Length of the Modbus request at the front of `bytes` if it is complete and its CRC is right, else 0.
std::size_t completeModbusLength(const std::vector<uint8_t>& bytes);
// Length of the record frame at the front of `bytes` if it is complete and its sum is right, else 0.
std::size_t completeRecordLength(const std::vector<uint8_t>& bytes);

}  // namespace plcsim
