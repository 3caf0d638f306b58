#include "framing.h"

#include "record_frames.h"

namespace plcsim {

uint16_t crc16(const uint8_t* bytes, std::size_t count)
{
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

void appendCrc(std::vector<uint8_t>& frame)
{
    const uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(uint8_t(crc & 0xFF));
    frame.push_back(uint8_t(crc >> 8));
}

namespace {

bool crcMatches(const std::vector<uint8_t>& bytes, std::size_t length)
{
    if (length < 4 || bytes.size() < length)
        return false;
    const uint16_t crc = crc16(bytes.data(), length - 2);
    return bytes[length - 2] == (crc & 0xFF) && bytes[length - 1] == (crc >> 8);
}

}  // namespace

std::size_t completeModbusLength(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < 2)
        return 0;
    std::size_t length = 0;
    switch (bytes[1]) {
    case 1: case 2: case 3: case 4: case 5: case 6:
        length = 8;
        break;
    case 15: case 16:
        if (bytes.size() < 7)
            return 0;
        length = 9u + bytes[6];
        break;
    default:
        return 0;
    }
    return crcMatches(bytes, length) ? length : 0;
}

std::size_t completeRecordLength(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return 0;
    const std::size_t length = bytes[0];
    if (length < kRecordHeaderLength + 1 || bytes.size() < length)
        return 0;
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; ++i)
        sum += bytes[i];
    return uint8_t(sum) == bytes[length - 1] ? length : 0;
}

void FrameSplitter::feed(const uint8_t* bytes, std::size_t count)
{
    buffer_.insert(buffer_.end(), bytes, bytes + count);
}

bool FrameSplitter::next(bool silent, Frame* frame)
{
    if (buffer_.empty())
        return false;
    const std::size_t modbus = completeModbusLength(buffer_);
    const std::size_t record = completeRecordLength(buffer_);
    std::size_t take = 0;
    FrameKind kind = FrameKind::Modbus;
    if (modbus == buffer_.size()) {
        take = modbus;
    } else if (record == buffer_.size()) {
        take = record;
        kind = FrameKind::Record;
    } else if (silent) {
        if (modbus) {
            take = modbus;
        } else if (record) {
            take = record;
            kind = FrameKind::Record;
        } else if (crcMatches(buffer_, buffer_.size())) {
            take = buffer_.size();  // a function whose length is not known here: libmodbus rejects it
        } else {
            discarded_ += buffer_.size();
            buffer_.clear();
            return false;
        }
    } else {
        return false;
    }
    frame->kind = kind;
    frame->bytes.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(take));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(take));
    return true;
}

}  // namespace plcsim
