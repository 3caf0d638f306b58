// SPDX-License-Identifier: MIT
// The host's access to the image, and the image updates of the reply path and the scheduler.
// Each takes imageMutex around the image work and leaves the work to image/; queued writes go
// through AddListWriteVar.
#include "driver/tessal_driver.h"

#include "core/int32_math.h"
#include "core/protocol_numbers.h"
#include "image/register_image.h"
#include "vars/address.h"

#include <algorithm>

namespace {

uint8_t byteOr0(const QByteArray& bytes, int64_t i) {
    return i < bytes.size() ? uint8_t(bytes.at(int(i))) : 0;
}

}  // namespace

void NorvadTessal::storeReply(const QByteArray& reply) {
    const PendingRequest& request = requestQueue.first();
    if (multiStationMode())
        storeReplyData(stationImage, request, reply);
    else
        storeReplyData(flatImage, request, reply);
}

void NorvadTessal::applyWriteToImage(const PlcVar& record) {
    QMutexLocker image(&imageMutex);
    if (multiStationMode())
        applyWrite(stationImage, record);
    else
        applyWrite(flatImage, record);
}

int32_t NorvadTessal::GetRegisterData(const QString* /*label*/, int32_t area,
                                      const QString* addressText, int32_t station,
                                      QByteArray* values, int32_t count) {
    if (!addressText || !values) return 0;
    const int32_t address = convertAddress(area, *addressText);
    if (address < 0) return 0;
    count = std::min(count, elementLimit(area));

    // Work on a copy that is at least as long as the elements need; the bytes behind keep their
    // values, and every byte added is written below.
    QByteArray out = *values;
    const int needed = count > 0 ? count * bytesPerElement(area) : 0;
    if (out.size() < needed) out.resize(needed);
    if (needed > 0) {
        QMutexLocker image(&imageMutex);
        if (multiStationMode())
            readImage(stationImage, station, area, address, count, out.data());
        else
            readImage(flatImage, area, address, count, out.data());
    }
    *values = out;
    return 1;
}

int32_t NorvadTessal::SetRegisterData(const QString* label, int32_t area,
                                      const QString* addressText, int32_t station,
                                      const QByteArray* values, int32_t count, int32_t hostType,
                                      int32_t hostId) {
    if (!addressText) return 0;
    const int32_t address = convertAddress(area, *addressText);
    if (address < 0) return 0;
    static const QByteArray noBytes;
    const QByteArray& bytes = values ? *values : noBytes;
    count = std::min(count, elementLimit(area));

    ComInfo& ci = info();
    PlcVar record{hostType,
                  hostId,
                  kDirectionWrite,
                  ci.frameVariant,
                  ci.linkId,
                  0,
                  label ? *label : QString(),
                  *addressText,
                  area,
                  address,
                  multiStationMode() ? station : ci.defaultStation,
                  count,
                  0,
                  0,
                  QByteArray()};

    if (ci.writeMode != kQueuedWriteMode) {  // the image alone changes; nothing goes to the PLC
        record.value = bytes;
        applyWriteToImage(record);
        return 1;
    }
    if (count < 1) return 0;

    int32_t listLength = 0;
    if (area == 1 || area == 2) {  // every bit becomes a write of its own
        for (int32_t i = 0; i < count; ++i) {
            record.address = wrapAdd(address, i);
            record.count = 1;
            record.value = QByteArray(1, char(byteOr0(bytes, i)));
            listLength = AddListWriteVar(&record, 0);
            if (commError) applyWriteToImage(record);
        }
        return listLength;
    }
    if (area == kWordArea) {  // blocks of at most maxBlockLength words
        const Pieces blocks(count, blockLength());
        for (int64_t b = 0; b < blocks.count; ++b) {
            const int64_t words = blocks.lengthOf(b);
            const int64_t first = 2 * b * blocks.limit;
            record.address = wrapAdd(address, b * blocks.limit);
            record.count = int32_t(words);
            record.value = QByteArray(int(2 * words), '\0');
            char* v = record.value.data();
            for (int64_t j = 0; j < 2 * words; ++j) v[j] = char(byteOr0(bytes, first + j));
            listLength = AddListWriteVar(&record, 0);
            if (commError) applyWriteToImage(record);
        }
        return listLength;
    }
    return 0;  // area 0 and areas without an image cannot be written to the PLC
}
