// SPDX-License-Identifier: MIT
// PLC address texts: "byte.bit" for the bit areas 0 to 2, a decimal byte number for every other
// area (word address = byte number / 2, truncated toward zero).
#pragma once

#include <QString>

#include <cstdint>

// Bit or word address of `text` in `area`; -1 when a bit-area text holds no "."; other negative
// values can come from negative numbers in the text. Pure, reentrant.
int32_t convertAddress(int32_t area, const QString& text);
