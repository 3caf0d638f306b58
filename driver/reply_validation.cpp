// validateReply: is a received reply intact, and is it data or an acknowledgement?
// Judged by length, CRC-16/MODBUS and the direction of the request it answers; the station byte,
// function code and byte count of the reply are not looked at.
#include "driver/norvad_tessal.h"
#include "protocol/checksums.h"

int32_t NorvadTessal::validateReply(const QByteArray& reply, int32_t length) const {
    const PlcVar& var = requestQueue.first().var;
    if (var.station == 0 && length == 0) return 2;  // broadcast: no reply expected, none came
    if (length < 2 || reply.size() < length) return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply.constData());
    const uint16_t crc = crc16Span(bytes, std::size_t(length - 2));
    if (bytes[length - 2] != (crc & 0xFF) || bytes[length - 1] != (crc >> 8)) return 0;
    if (var.direction == 0) return 1;
    if (var.direction == 1) return 2;
    return 0;
}
