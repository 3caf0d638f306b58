// The driver object: all state of one driver instance and its operations, grouped by subsystem.
//
// The library holds one static instance behind the exports (driver/exports.cpp); tests build their
// own instances so that cases share nothing. Members are public so that tests can inspect the
// lists, counters and image directly; hosts never see this header.
#pragma once

#include <norvad_tessal.h>  // the public host header (include/)
#include "image/station_block.h"
#include "image/station_index.h"

#include <QList>
#include <QMutex>
#include <QVector>

#include <atomic>

class NorvadTessal {
public:
    NT_EXPORT NorvadTessal();

    // ---- Driver core: settings, callback, scheduler, reply processing (driver/) --------------
    void SetComInfo(ComInfo* info);
    void RegistCallBackFuncIntf(NorvadTessalCallback callback, int32_t tag);
    void FlashLocalRegister(int32_t value1, int32_t value2, int32_t value3);
    int32_t QueryFinishFlag() const;

    PendingRequest* ComCommunication();
    PlcVar* DataCom(const QByteArray* reply, int32_t length);
    int32_t handleOwnLinkReply(const QByteArray& reply, int32_t length);
    int32_t handleOtherLinkReply(const QByteArray& reply, int32_t length);
    int32_t validateReply(const QByteArray& reply, int32_t length) const;

    // ---- Variables: the three lists and the read-list rebuild (vars/) ------------------------
    int32_t AddListReadVar(const PlcVar* newVar);
    int32_t AddListWriteVar(const PlcVar* newVar, int32_t force);
    int32_t AddListOnceReadVar(PlcVar* newVar, int32_t direct);
    int32_t ReCreatReadVarList(const QList<PlcVarDef>* defs);

    // ---- Protocol: request builders of both frame variants (protocol/) -----------------------
    void buildWriteRequest(const PlcVar& variable);
    void buildReadRequest(const PlcVar& variable);
    void buildRecordWrite(const PlcVar& variable);
    void buildRecordRead(const PlcVar& variable);
    void queueRequest(PendingRequest request);

    // ---- Register image (image/) -------------------------------------------------------------
    int32_t findOrCreateBlock(int32_t station, int32_t area, int32_t baseAddress);
    void storeReply(const QByteArray& reply);
    void applyWriteToImage(const PlcVar& record);
    int32_t GetRegisterData(const QString* label, int32_t area, const QString* addressText,
                            int32_t station, QByteArray* values, int32_t count);
    int32_t SetRegisterData(const QString* label, int32_t area, const QString* addressText,
                            int32_t station, const QByteArray* values, int32_t count,
                            int32_t hostType, int32_t hostId);

    // The settings record in use: the host's once SetComInfo has handed one over, before that
    // (or after a null pointer) a zeroed record of the driver's own, so no operation ever
    // dereferences a null pointer.
    ComInfo& info() {
        ComInfo* p = comInfo.load(std::memory_order_acquire);
        return p ? *p : ownComInfo;
    }
    // maxBlockLength as the cutting operations use it: a setting below 1 counts as 1.
    int32_t blockLength() { return info().maxBlockLength < 1 ? 1 : info().maxBlockLength; }
    bool multiStationMode() { return info().multiStation != 0; }

    // ---- State, in declaration order ---------------------------------------------------------
    // The small calls (settings, callback, flash values) take no lock and may come from any
    // thread, so what they store is atomic.
    std::atomic<ComInfo*> comInfo{nullptr};
    QList<PlcVar> cyclicReadList;
    QList<PlcVar> writeList;
    QList<PlcVar> onceReadList;
    QList<PendingRequest> requestQueue;
    QVector<StationBlock> stationImage;
    std::atomic<NorvadTessalCallback> hostCallback{nullptr};
    std::atomic<int32_t> callbackTag{0};
    QMutex listMutex;
    QMutex imageMutex;
    PlcVar lastResult;
    int32_t currentSource;
    int32_t writeBurst;
    int32_t onceReadBurst;
    int32_t cycleCounter;
    // Written by DataCom under listMutex, read by SetRegisterData on host threads without it.
    std::atomic<bool> commError;
    uint8_t bitAreas[kBitAreaCount][kBitAreaBytes];
    uint16_t wordArea[kWordAreaWords];
    std::atomic<int32_t> flashValues[3] = {{0}, {0}, {0}};

    // Lookup index beside stationImage: (station, area, baseAddress) -> index in stationImage.
    // The list keeps creation order and indices; the index only makes the lookup cost flat.
    StationIndex stationIndex;
    ComInfo ownComInfo{};

private:
    // Internal steps of the read-list rebuild and of DataCom (vars/rebuild.cpp,
    // driver/reply_processing.cpp).
    void listStep(bool sameLink);
    void purgeStation(int32_t station);
    void rebuildSingleStation(const QList<PlcVarDef>& defs, PlcVar& templ, int32_t m);
    void rebuildMultiStation(const QList<PlcVarDef>& defs, PlcVar& templ, int32_t m);
    int32_t mergeBitBlocks(const QList<PlcVar>& list, int64_t limitBits, int32_t unitBits,
                           int32_t n);
    int32_t mergeWordBlocks(const QList<PlcVar>& list, int64_t limit, int32_t n);
};
