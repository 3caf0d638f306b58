// SPDX-License-Identifier: MIT
// The data of a good read reply into the image. Where the data belongs comes from the pending
// request; the reply's own byte count is not consulted.
#include "image/register_image.h"

#include <algorithm>

void storeReplyData(FlatImage& image, const PendingRequest& req, const QByteArray& reply) {
    const int32_t area = req.var.area;
    const int32_t address = req.var.address;
    const int64_t offset = req.payloadOffset;
    const int64_t size = reply.size();
    const auto byteAt = [&reply](int64_t p) { return uint8_t(reply.at(int(p))); };
    const auto exists = [size](int64_t p) { return p >= 0 && p < size; };
    // Elements whose reply bytes are missing are left alone; none past the end of the reply can
    // be stored, so the walk stops there.
    const int64_t payload = std::min<int64_t>(req.payloadLength, size - offset);
    if (isBitArea(area)) {
        const int64_t first = int64_t(address) >> 3;
        for (int64_t j = 0; j < payload; ++j) {
            if (exists(offset + j))
                writeFlatByte(image.bitAreas[area], first + j, byteAt(offset + j));
        }
    } else if (area == kWordArea) {
        for (int64_t k = 0; k < payload / 2; ++k) {
            const int64_t p = offset + 2 * k;
            if (exists(p) && exists(p + 1)) {
                writeFlatWord(image.wordArea, int64_t(address) + k,
                              uint16_t(byteAt(p) << 8 | byteAt(p + 1)));
            }
        }
    }
}

void storeReplyData(StationImage& image, const PendingRequest& req, const QByteArray& reply) {
    const int32_t area = req.var.area;
    const int32_t address = req.var.address;
    const auto* data = reinterpret_cast<const uint8_t*>(reply.constData());
    if (isBitArea(area)) {
        // Bytes are kept at byte-aligned bases, the only ones a host read or write reaches; the
        // bytes of a read that starts off a byte boundary have no such base and are not kept.
        if ((address & 7) != 0) return;
        const int64_t bytes = std::min<int64_t>(req.payloadLength, kBitAreaBytes);
        image.storeBitBytes(req.var.station, area, address, bytes, data, reply.size(),
                            req.payloadOffset);
    } else if (area == kWordArea) {
        const int64_t words = std::min<int64_t>(req.payloadLength / 2, kWordAreaWords);
        image.storeWords(req.var.station, address, words, data, reply.size(), req.payloadOffset);
    }
}
