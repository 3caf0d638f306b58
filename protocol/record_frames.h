// SPDX-License-Identifier: MIT
// Record frames from a variable: pure functions of the variable alone. Every area has a frame;
// only a write whose value bytes would make the frame longer than a byte array can hold has none.
#pragma once

#include <norvad_tessal.h>

#include <optional>

std::optional<PendingRequest> recordWriteRequest(const PlcVar& variable);
PendingRequest recordReadRequest(const PlcVar& variable);
