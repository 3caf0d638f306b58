// SPDX-License-Identifier: MIT
// What the host must know of the driver's rules, in one place: the numbers come from the
// library's own names (core/protocol_numbers.h, constants only: the host still links nothing of
// the library), and the host-buffer codec of GetRegisterData and SetRegisterData.
#pragma once

#include "core/protocol_numbers.h"

#include <QByteArray>
#include <QVector>

namespace host {

// Entries the driver's write list holds at a time; it drops what comes beyond.
constexpr int kDriverWriteListCapacity = kListCapacity;
// The value bytes a record frame carries before its length byte wraps (255 - 21 - 1).
constexpr int kMaxRecordValueBytes = 233;

// DataCom's result: a good reply (of this link's request or another link's).
constexpr bool isGoodResult(int result) {
    return result == result_code::kOk || result == result_code::kOtherLinkOk;
}
// DataCom's result: the request goes out again.
constexpr bool isRetryResult(int result) { return result == result_code::kRetry; }
// Under this writeMode SetRegisterData queues writes for the PLC; under any other it changes
// the driver's image only.
constexpr bool writesReachPlc(int writeMode) { return writeMode == kQueuedWriteMode; }

// The host buffer: one byte per bit; words low byte first. Missing bytes read as 0.
quint16 wordAt(const QByteArray& buffer, int index);
// Sets word `index` of a buffer that holds it.
void putWord(QByteArray* buffer, int index, quint16 value);
QVector<int> bitsOfBuffer(const QByteArray& buffer, int count = -1);
QVector<int> wordsOfBuffer(const QByteArray& buffer, int count = -1);

}  // namespace host
