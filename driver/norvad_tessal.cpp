#include "driver/norvad_tessal.h"

#include <cstring>

NorvadTessal::NorvadTessal()
    : listMutex(),  // QMutex is non-recursive by default (the only kind in Qt 6)
      imageMutex(),
      lastResult{0, 0, 0, 0, 0, 0, QString(), QString(), 0, 0, 0, 0, 0, 0, QByteArray()},
      currentSource(100),
      writeBurst(0),
      onceReadBurst(0),
      cycleCounter(0),
      commError(false) {
    std::memset(bitAreas, 0, sizeof bitAreas);
    std::memset(wordArea, 0, sizeof wordArea);
}
