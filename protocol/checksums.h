// SPDX-License-Identifier: MIT
// Check values and character codecs of the frames. Pure, reentrant, allocation free.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-16/MODBUS (reflected polynomial 0xA001, initial 0xFFFF, no final XOR); 0xFFFF for no bytes.
uint16_t crc16(const uint8_t* bytes, uint16_t count);
// Plain sum of the bytes as unsigned values; 0 for no bytes.
int32_t byteSum(const uint8_t* bytes, uint16_t count);
// Modbus ASCII LRC in the low 8 bits: ((NOT sum) AND 0xFF) + 1, so 256 when the sum's low byte is 0.
int32_t lrcChecksum(const uint8_t* bytes, uint16_t count);
// The first byte XOR every further byte; 0 for no bytes.
int32_t xorChecksum(const uint8_t* bytes, uint16_t count);
// 0..9 -> '0'..'9', 10..15 -> 'A'..'F' (v + 48, v + 55 above 9).
int32_t hexDigitToChar(int32_t v);
// Inverse of hexDigitToChar on '0'..'9' and 'A'..'F' (see the definition for other codes).
int32_t charToHexDigit(int32_t code);

// The same CRC over any number of bytes, for frames built inside the driver.
uint16_t crc16Span(const uint8_t* bytes, std::size_t count);
