// The host's access to the image: GetRegisterData reads elements into a host buffer,
// SetRegisterData writes them to the image or queues them for the PLC, and applyWriteToImage
// copies a write record's values into the image.
//
// Host buffers hold one byte per bit (1 = on) and two bytes per word, low byte first.
#include "driver/norvad_tessal.h"
#include "image/flat_image.h"
#include "vars/address.h"
#include "vars/pieces.h"

#include <algorithm>

namespace {

int32_t clampCount(int32_t area, int32_t count) { return std::min(count, elementLimit(area)); }

// Bytes of a host buffer per element: one per bit, two per word; 0 for areas without an image.
int bytesPerElement(int32_t area) { return isBitArea(area) ? 1 : area == kWordArea ? 2 : 0; }

uint8_t byteOr0(const QByteArray& bytes, int64_t i) {
    return i < bytes.size() ? uint8_t(bytes.at(int(i))) : 0;
}

}  // namespace

int32_t NorvadTessal::GetRegisterData(const QString* /*label*/, int32_t area,
                                      const QString* addressText, int32_t station,
                                      QByteArray* values, int32_t count) {
    if (!addressText || !values) return 0;
    const int32_t address = convertAddress(area, *addressText);
    if (address < 0) return 0;
    count = clampCount(area, count);

    QMutexLocker image(&imageMutex);
    // Work on a copy that is at least as long as the elements need; the bytes behind keep their
    // values, and every byte added is written below.
    QByteArray out = *values;
    const int needed = count > 0 ? count * bytesPerElement(area) : 0;
    if (out.size() < needed) out.resize(needed);
    char* o = needed > 0 ? out.data() : nullptr;
    if (!multiStationMode()) {
        if (isBitArea(area)) {
            for (int32_t i = 0; i < count; ++i) {
                o[i] = char(readFlatBit(bitAreas[area], int64_t(address) + i));
            }
        } else if (area == kWordArea) {
            for (int32_t k = 0; k < count; ++k) {
                const uint16_t w = readFlatWord(wordArea, int64_t(address) + k);
                o[2 * k] = char(w & 0xFF);
                o[2 * k + 1] = char(w >> 8);
            }
        }
    } else if (isBitArea(area)) {
        for (int32_t i = 0; i < count; ++i) {
            const int32_t n = wrapAdd(address, i);
            const StationBlock& b = stationImage[findOrCreateBlock(station, area, byteAligned(n))];
            o[i] = char(b.value.isEmpty() ? 0 : (uint8_t(b.value.at(0)) >> (n & 7)) & 1);
        }
    } else if (area == kWordArea) {
        for (int32_t k = 0; k < count; ++k) {
            const StationBlock& b =
                stationImage[findOrCreateBlock(station, area, wrapAdd(address, k))];
            const bool whole = b.value.size() >= 2;
            o[2 * k] = whole ? b.value.at(0) : '\0';
            o[2 * k + 1] = whole ? b.value.at(1) : '\0';
        }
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
    count = clampCount(area, count);

    ComInfo& ci = info();
    PlcVar record{hostType, hostId, 1, ci.frameVariant, ci.linkId, 0,
                  label ? *label : QString(), *addressText, area, address,
                  multiStationMode() ? station : ci.defaultStation, count, 0, 0, QByteArray()};

    if (ci.writeMode != 2) {  // the image alone changes; nothing goes to the PLC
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
            for (int64_t j = 0; j < 2 * words; ++j) record.value[int(j)] = char(byteOr0(bytes, first + j));
            listLength = AddListWriteVar(&record, 0);
            if (commError) applyWriteToImage(record);
        }
        return listLength;
    }
    return 0;  // area 0 and areas without an image cannot be written to the PLC
}

void NorvadTessal::applyWriteToImage(const PlcVar& record) {
    const int32_t area = record.area;
    const int32_t count = clampCount(area, record.count);
    const QByteArray& v = record.value;
    QMutexLocker image(&imageMutex);
    if (!multiStationMode()) {
        if (isBitArea(area)) {
            for (int32_t i = 0; i < count && i < v.size(); ++i) {
                writeFlatBit(bitAreas[area], int64_t(record.address) + i, v.at(i) == 1);
            }
        } else if (area == kWordArea) {
            for (int32_t k = 0; k < count && 2 * int64_t(k) + 1 < v.size(); ++k) {
                writeFlatWord(wordArea, int64_t(record.address) + k,
                              uint16_t(uint8_t(v.at(2 * k + 1)) << 8 | uint8_t(v.at(2 * k))));
            }
        }
        return;
    }
    if (isBitArea(area)) {
        for (int32_t i = 0; i < count; ++i) {
            const int32_t n = wrapAdd(record.address, i);
            // The block is looked up (and so created) before the value byte is checked.
            StationBlock& b = stationImage[findOrCreateBlock(record.station, area, byteAligned(n))];
            if (b.value.isEmpty() || i >= v.size()) continue;
            uint8_t x = uint8_t(b.value.at(0));
            const uint8_t mask = uint8_t(1u << (n & 7));
            x = v.at(i) == 1 ? uint8_t(x | mask) : uint8_t(x & ~mask);
            b.value.resize(1);
            b.value.data()[0] = char(x);
        }
    } else if (area == kWordArea) {
        for (int32_t k = 0; k < count; ++k) {
            if (2 * int64_t(k) + 1 >= v.size()) continue;  // no block for a value too short
            StationBlock& b =
                stationImage[findOrCreateBlock(record.station, area, wrapAdd(record.address, k))];
            b.value.resize(2);
            b.value.data()[0] = v.at(2 * k);
            b.value.data()[1] = v.at(2 * k + 1);
        }
    }
}
