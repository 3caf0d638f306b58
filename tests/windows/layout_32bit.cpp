// SPDX-License-Identifier: MIT
// The record layout as a 32-bit host sees it. The header's own checks follow the pointer size;
// these pin the figures of the 32-bit build, so that a build that is not 32-bit, or a layout that
// moved, fails to compile.
#include <norvad_tessal.h>

static_assert(sizeof(void*) == 4, "the Windows build is 32-bit");
static_assert(sizeof(ComInfo) == 76, "ComInfo");
static_assert(offsetof(PlcVar, label) == 24 && offsetof(PlcVar, addressText) == 28, "PlcVar texts");
static_assert(offsetof(PlcVar, area) == 32 && offsetof(PlcVar, value) == 56, "PlcVar");
static_assert(sizeof(PlcVar) == 60, "PlcVar");
static_assert(offsetof(PendingRequest, frameLength) == 4 && offsetof(PendingRequest, var) == 20,
              "PendingRequest");
static_assert(sizeof(PendingRequest) == 92, "PendingRequest");
static_assert(offsetof(PlcVarDef, addressText) == 4 && offsetof(PlcVarDef, count) == 12 &&
                  sizeof(PlcVarDef) == 16,
              "PlcVarDef");
