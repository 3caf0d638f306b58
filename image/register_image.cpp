// The per-station layout: blocks created on demand, kept in creation order, found by index.
#include "driver/norvad_tessal.h"

int32_t NorvadTessal::findOrCreateBlock(int32_t station, int32_t area, int32_t baseAddress) {
    const StationKey key{station, area, baseAddress};
    const int32_t found = stationIndex.find(key);
    if (found >= 0) return found;
    const int32_t index = stationImage.size();
    stationImage.append(StationBlock{station, area, baseAddress, QByteArray(4, '\0')});
    stationIndex.insert(key, index);
    return index;
}
