// SPDX-License-Identifier: MIT
// Operations on the two layouts of the register image: host reads into a buffer, host writes from
// a write record, and the data of a read reply. They take no lock; the caller holds the image's.
//
// Host buffers hold one byte per bit (1 = on) and two bytes per word, low byte first.
#pragma once

#include <norvad_tessal.h>

#include "image/flat_image.h"
#include "image/station_image.h"

// `count` elements from `address` on into `out` (room for count * bytesPerElement(area) bytes).
// Areas without an image write nothing.
void readImage(const FlatImage& image, int32_t area, int32_t address, int32_t count, char* out);
void readImage(const StationImage& image, int32_t station, int32_t area, int32_t address,
               int32_t count, char* out);

// A write record's values into the image: elements without value bytes are skipped, and so are
// areas without an image. Only the value byte 1 sets a bit.
void applyWrite(FlatImage& image, const PlcVar& record);
void applyWrite(StationImage& image, const PlcVar& record);

// A good read reply's data, placed by the request it answers; the reply's own byte count is not
// consulted. Flat layout: elements whose bytes are missing keep their value. Station layout: they
// are emptied.
void storeReplyData(FlatImage& image, const PendingRequest& request, const QByteArray& reply);
void storeReplyData(StationImage& image, const PendingRequest& request, const QByteArray& reply);
