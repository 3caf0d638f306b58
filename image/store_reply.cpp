// storeReply: the data of a good read reply into the image. Where the data belongs comes from the
// pending request; the reply's own byte count is not consulted. Runs with imageMutex held.
#include "driver/norvad_tessal.h"
#include "image/flat_image.h"
#include "vars/pieces.h"

#include <algorithm>

void NorvadTessal::storeReply(const QByteArray& reply) {
    const PendingRequest& req = requestQueue.first();
    const int32_t area = req.var.area;
    const int32_t address = req.var.address;
    const int64_t offset = req.payloadOffset;
    const int64_t size = reply.size();
    const auto byteAt = [&reply](int64_t p) { return uint8_t(reply.at(int(p))); };
    const auto exists = [size](int64_t p) { return p >= 0 && p < size; };
    // Elements whose reply bytes are missing are left alone (or emptied in the station layout);
    // none past the end of the reply can be stored, so the walk stops there.
    const int64_t payload = std::min<int64_t>(req.payloadLength, size - offset);

    if (!multiStationMode()) {
        if (isBitArea(area)) {
            const int64_t first = int64_t(address) >> 3;
            for (int64_t j = 0; j < payload; ++j) {
                if (exists(offset + j)) writeFlatByte(bitAreas[area], first + j, byteAt(offset + j));
            }
        } else if (area == kWordArea) {
            for (int64_t k = 0; k < payload / 2; ++k) {
                const int64_t p = offset + 2 * k;
                if (exists(p) && exists(p + 1)) {
                    writeFlatWord(wordArea, int64_t(address) + k,
                                  uint16_t(byteAt(p) << 8 | byteAt(p + 1)));
                }
            }
        }
        return;
    }

    if (isBitArea(area)) {
        for (int64_t i = 0; i < req.payloadLength && i < kBitAreaBytes; ++i) {
            StationBlock& b = stationImage[findOrCreateBlock(req.var.station, area,
                                                             wrapAdd(address, 8 * i))];
            // Resizing keeps the block's own buffer; a missing reply byte leaves it empty.
            if (exists(offset + i)) {
                b.value.resize(1);
                b.value.data()[0] = char(byteAt(offset + i));
            } else {
                b.value.clear();
            }
        }
    } else if (area == kWordArea) {
        for (int64_t k = 0; k < req.payloadLength / 2 && k < kWordAreaWords; ++k) {
            StationBlock& b = stationImage[findOrCreateBlock(req.var.station, area,
                                                             wrapAdd(address, k))];
            const int64_t p = offset + 2 * k;
            if (exists(p) && exists(p + 1)) {
                b.value.resize(2);
                b.value.data()[0] = char(byteAt(p + 1));  // low byte first
                b.value.data()[1] = char(byteAt(p));
            } else {
                b.value.clear();
            }
        }
    }
}
