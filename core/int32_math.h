// SPDX-License-Identifier: MIT
// Arithmetic on the driver's 32-bit fields: address sums that wrap like the fields themselves
// instead of overflowing, counters that stop at their largest value, and a length cut into
// request-sized pieces (computed in 64 bits, so no length can overflow).
#pragma once

#include <cstdint>

// A total cut into pieces of at most `limit` (limit >= 1): every piece has `limit` except the last,
// which holds the remainder (or `limit` when there is none). A total below 1 gives no piece.
struct Pieces {
    int64_t limit;
    int64_t count;
    int64_t last;
    Pieces(int64_t total, int64_t pieceLimit)
        : limit(pieceLimit),
          count(total < 1 ? 0 : total / pieceLimit + (total % pieceLimit ? 1 : 0)),
          last(total < 1 ? 0 : (total % pieceLimit ? total % pieceLimit : pieceLimit)) {}
    int64_t lengthOf(int64_t i) const { return i + 1 == count ? last : limit; }
};

// a + b in 32-bit two's complement, as the driver's address fields wrap.
inline int32_t wrapAdd(int32_t a, int64_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The largest multiple of 8 not above a bit address (three low bits cleared).
inline int32_t byteAligned(int32_t bitAddress) { return bitAddress & ~int32_t(7); }

// x + 1, staying at the largest value instead of overflowing (for counters the host may preset).
inline int32_t saturatingIncrement(int32_t x) { return x == INT32_MAX ? x : x + 1; }
