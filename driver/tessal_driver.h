// SPDX-License-Identifier: MIT
// The driver object: the state of one driver instance, the locks, and the operations of the
// exports, each calling the modules that do the work (protocol/, vars/, image/).
//
// The library holds one static instance behind the exports (driver/exports.cpp); tests build their
// own instances so that cases share nothing. Members are public so that tests can inspect the
// lists, counters and image directly; hosts never see this header.
#pragma once

#include <norvad_tessal.h>  // the public host header (include/)

#include "core/areas.h"
#include "image/flat_image.h"
#include "image/station_image.h"
#include "vars/cyclic_list.h"
#include "vars/write_list.h"

#include <QList>
#include <QMutex>

#include <atomic>

class NorvadTessal {
public:
    NT_EXPORT NorvadTessal();

    // ---- Driver core: settings, callback, scheduler, reply processing ------------------------
    void SetComInfo(ComInfo* info);
    void RegistCallBackFuncIntf(NorvadTessalCallback callback, int32_t tag);
    void FlashLocalRegister(int32_t value1, int32_t value2, int32_t value3);
    int32_t QueryFinishFlag() const;

    PendingRequest* ComCommunication();
    PlcVar* DataCom(const QByteArray* reply, int32_t length);
    int32_t handleOwnLinkReply(const QByteArray& reply, int32_t length);
    int32_t handleOtherLinkReply(const QByteArray& reply, int32_t length);
    int32_t validateReply(const QByteArray& reply, int32_t length) const;
    // DataCom's answer when its work could not be done (an allocation failed): result 0, so the
    // host sends what ComCommunication gives it next.
    PlcVar* unfinishedDataCom();

    // ---- Variables: the three lists and the read-list rebuild --------------------------------
    int32_t AddListReadVar(const PlcVar* newVar);
    int32_t AddListWriteVar(const PlcVar* newVar, int32_t force);
    int32_t AddListOnceReadVar(PlcVar* newVar, int32_t direct);
    int32_t ReCreatReadVarList(const QList<PlcVarDef>* defs);

    // ---- Requests of both frame variants; a write also goes into the image -------------------
    void buildWriteRequest(const PlcVar& variable);
    void buildReadRequest(const PlcVar& variable);
    void buildRecordWrite(const PlcVar& variable);
    void buildRecordRead(const PlcVar& variable);
    void queueRequest(PendingRequest request);

    // ---- Register image ----------------------------------------------------------------------
    void storeReply(const QByteArray& reply);  // the caller holds imageMutex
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
    CyclicList cyclicReadList;
    WriteList writeList;
    QList<PlcVar> onceReadList;
    QList<PendingRequest> requestQueue;
    StationImage stationImage;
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
    FlatImage flatImage{};
    uint8_t (&bitAreas)[kBitAreaCount][kBitAreaBytes] = flatImage.bitAreas;
    uint16_t (&wordArea)[kWordAreaWords] = flatImage.wordArea;
    std::atomic<int32_t> flashValues[3] = {{0}, {0}, {0}};
    ComInfo ownComInfo{};

private:
    void listStep(bool sameLink);
    void purgeStation(int32_t station);
    bool storeReplyGuarded(const QByteArray& reply);  // false when the image could not grow
};
