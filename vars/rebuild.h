// SPDX-License-Identifier: MIT
// The host's whole variable set as cyclic block reads: each definition cut at the block length,
// sorted by address within its area (single-station) or within its (area, station) group
// (multi-station, groups in order of first appearance), and neighbours merged into blocks.
#pragma once

#include <norvad_tessal.h>

#include <QList>

#include <cstdint>

struct RebuildSettings {
    int32_t blockLength;  // at least 1
    bool multiStation;
    int32_t defaultStation;
    int32_t frameVariant;
    int32_t linkId;
};

QList<PlcVar> buildReadBlocks(const QList<PlcVarDef>& defs, const RebuildSettings& settings);
