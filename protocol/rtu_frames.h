// SPDX-License-Identifier: MIT
// Modbus RTU requests from a variable: pure functions of the variable alone, each giving the frame
// together with the reply it expects. An area that has no such frame gives no request.
#pragma once

#include <norvad_tessal.h>

#include <optional>

// Write single coil (areas 1 and 2): one coil, ON only when the first value byte is exactly 1.
PendingRequest buildCoilWrite(const PlcVar& variable);
// Write single register (count 1) or write multiple registers (any other count), area 3.
PendingRequest buildRegisterWrite(const PlcVar& variable);
// Read coils or discrete inputs (areas 0 to 2); the variable's count is in bytes.
PendingRequest buildBitRead(const PlcVar& variable);
// Read input registers (area 3).
PendingRequest buildRegisterRead(const PlcVar& variable);

// The write request of a write entry: a coil write for areas 1 and 2, a register write for area 3,
// none for area 0 and areas outside 0 to 3.
std::optional<PendingRequest> rtuWriteRequest(const PlcVar& variable);
// The read request of a read entry: a bit read for areas 0 to 2, a register read for area 3, none
// for other areas.
std::optional<PendingRequest> rtuReadRequest(const PlcVar& variable);
