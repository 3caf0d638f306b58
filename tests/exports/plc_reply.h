// SPDX-License-Identifier: MIT
// Reply frames as a PLC closes them, for the programs that see only the public header.
#pragma once

#include <QByteArray>

#include <cstdint>

// Appends the CRC-16/MODBUS of the bytes, low byte first, as a PLC closes its reply.
inline QByteArray withCrc(QByteArray frame) {
    uint16_t crc = 0xFFFF;
    for (char ch : frame) {
        crc ^= static_cast<uint8_t>(ch);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    frame.append(char(crc & 0xFF)).append(char(crc >> 8));
    return frame;
}
