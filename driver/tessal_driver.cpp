// SPDX-License-Identifier: MIT
#include "driver/tessal_driver.h"

#include "core/protocol_numbers.h"

NorvadTessal::NorvadTessal()
    : listMutex(),  // QMutex is non-recursive by default (the only kind in Qt 6)
      imageMutex(),
      lastResult{0, 0, 0, 0, 0, 0, QString(), QString(), 0, 0, 0, 0, 0, 0, QByteArray()},
      currentSource(source::kNone),
      writeBurst(0),
      onceReadBurst(0),
      cycleCounter(0),
      commError(false) {}
