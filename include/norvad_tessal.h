// SPDX-License-Identifier: MIT
// Norvad-Tessal: the host interface of the PLC communication driver.
//
// This is the one header a host compiles against. It declares the records shared with the driver
// by layout (ComInfo, PlcVar, PendingRequest, PlcVarDef), the host callback type and every exported
// function. The records are plain structs whose field order and widths are part of the interface;
// the static_asserts at the end pin them for 32-bit and 64-bit builds alike.
//
// Calling contract: SetComInfo first; ComCommunication and DataCom strictly in turn from one thread
// (exactly one DataCom call after each non-null ComCommunication result); every other function from
// any thread at any time. The host callback runs inside DataCom while the driver holds its list
// lock, so it must not call ComCommunication, DataCom, AddList*, ReCreatReadVarList, nor
// SetRegisterData while writeMode is 2.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "norvad_tessal_export.h"

// The host's settings and status record: nineteen 32-bit integers in this order. The host owns it;
// the driver keeps the pointer handed to SetComInfo and reads every setting afresh at each use.
struct ComInfo {
    int32_t hostField0;      // not used by the driver
    int32_t hostField1;      // not used by the driver
    int32_t hostField2;      // not used by the driver
    int32_t hostField3;      // not used by the driver
    int32_t maxBlockLength;  // most bytes (bit areas) or words (word area) one request may cover
    int32_t hostField5;      // not used by the driver
    int32_t defaultStation;  // station of every variable in single-station mode
    int32_t retryLimit;      // resends of a failed request before it is given up
    int32_t retryCount;      // written by the driver: failures counted against retryLimit
    int32_t multiStation;    // 0: single-station mode, anything else: multi-station mode
    int32_t hostField10;     // cleared by SetComInfo
    int32_t repliesNeeded;   // written by the driver: good replies that complete the request
    int32_t repliesDone;     // written by the driver: good replies received for the request
    int32_t hostField13;     // cleared by SetComInfo
    int32_t frameVariant;    // 0: Modbus RTU frames, anything else: record frames
    int32_t linkId;          // this driver's link number
    int32_t writeMode;      // 2: SetRegisterData queues writes; otherwise it changes the image only
    int32_t cycleFinished;  // written by the driver: 1 when a polling pass has ended
    int32_t callbackArg;    // first argument of every host callback
};

// One PLC variable, as the host registers it and as the driver keeps it in its lists.
struct PlcVar {
    int32_t hostType;      // first half of the host's key; 0..11 also shifts the failure codes
    int32_t hostId;        // second half of the host's key
    int32_t direction;     // 0 read, 1 write
    int32_t frameVariant;  // ComInfo::frameVariant when the driver made the record
    int32_t linkId;        // ComInfo::linkId when the driver made the record
    int32_t resultCode;    // in the record DataCom returns: the result code
    QString label;         // host text carried along
    QString addressText;   // PLC address text ("10.3" for bits, "200" for words)
    int32_t area;          // 0, 1, 2: bit areas; 3: word area
    int32_t address;       // bit address (byte * 8 + bit) or word address
    int32_t station;       // PLC station; 0 is broadcast and gets no reply
    int32_t count;     // length: bytes for bit-area reads, bits for bit writes, words for area 3
    int32_t param1;    // host parameter; -1 lets another link's reply be stored
    int32_t param2;    // host parameter
    QByteArray value;  // value bytes of a write, registers low byte first
};

// One built request: the frame to send and what its reply must look like.
struct PendingRequest {
    QByteArray frame;         // the bytes to send
    int32_t frameLength;      // number of bytes in frame
    int32_t replyLength;      // expected reply length; 0 = no reply (station 0); -1 = any length
    int32_t payloadOffset;    // index in the reply of the first data byte
    int32_t payloadLength;    // number of data bytes in the reply
    PlcVar var;               // copy of the variable the request was built from
    int32_t hostReserved[3];  // not used by the driver
};

// The host's definition of one variable for ReCreatReadVarList.
struct PlcVarDef {
    uint8_t hostFlags;     // not read by the driver
    uint8_t area;          // 0, 1, 2: bit areas; 3: word area
    uint8_t station;       // used in multi-station mode only
    uint8_t hostReserved;  // not read by the driver
    QString addressText;   // converted like every address text
    QString label;         // copied into the label of the blocks made for this variable
    int32_t count;         // bits (bit areas) or words (word area)
};

// Called when a one-shot read has ended: (callbackArg, hostType, hostId, status 1 ok / 2 failed).
typedef void(NT_CALL* NorvadTessalCallback)(int32_t callbackArg, int32_t hostType, int32_t hostId,
                                            int32_t status);

// Pointers stand where the host passes texts, byte arrays and records by reference; a null pointer
// is answered like an unusable value (see docs/HOST_API.md), never dereferenced.
extern "C" {
NT_EXPORT void NT_CALL SetComInfo(ComInfo* info);
NT_EXPORT void NT_CALL RegistCallBackFuncIntf(NorvadTessalCallback callback, int32_t tag);
NT_EXPORT void NT_CALL FlashLocalRegister(int32_t value1, int32_t value2, int32_t value3);
NT_EXPORT int32_t NT_CALL QueryFinishFlag();

NT_EXPORT PendingRequest* NT_CALL ComCommunication();
NT_EXPORT PlcVar* NT_CALL DataCom(const QByteArray* reply, int32_t length);

NT_EXPORT int32_t NT_CALL PLCAddressChangeIntef(int32_t area, const QString* text);

NT_EXPORT int32_t NT_CALL AddListReadVar(const PlcVar* newVar);
NT_EXPORT int32_t NT_CALL AddListWriteVar(const PlcVar* newVar, int32_t force);
NT_EXPORT int32_t NT_CALL AddListOnceReadVar(PlcVar* newVar, int32_t direct);
NT_EXPORT int32_t NT_CALL ReCreatReadVarList(const QList<PlcVarDef>* defs);

NT_EXPORT int32_t NT_CALL GetRegisterData(const QString* label, int32_t area,
                                          const QString* addressText, int32_t station,
                                          QByteArray* values, int32_t count);
NT_EXPORT int32_t NT_CALL SetRegisterData(const QString* label, int32_t area,
                                          const QString* addressText, int32_t station,
                                          const QByteArray* values, int32_t count, int32_t hostType,
                                          int32_t hostId);
}

// Function pointer types of the exports, for hosts that resolve them at run time.
namespace norvad_tessal_api {
using SetComInfoFn = void(NT_CALL*)(ComInfo*);
using RegistCallBackFuncIntfFn = void(NT_CALL*)(NorvadTessalCallback, int32_t);
using FlashLocalRegisterFn = void(NT_CALL*)(int32_t, int32_t, int32_t);
using QueryFinishFlagFn = int32_t(NT_CALL*)();
using ComCommunicationFn = PendingRequest*(NT_CALL*)();
using DataComFn = PlcVar*(NT_CALL*)(const QByteArray*, int32_t);
using PLCAddressChangeIntefFn = int32_t(NT_CALL*)(int32_t, const QString*);
using AddListReadVarFn = int32_t(NT_CALL*)(const PlcVar*);
using AddListWriteVarFn = int32_t(NT_CALL*)(const PlcVar*, int32_t);
using AddListOnceReadVarFn = int32_t(NT_CALL*)(PlcVar*, int32_t);
using ReCreatReadVarListFn = int32_t(NT_CALL*)(const QList<PlcVarDef>*);
using GetRegisterDataFn = int32_t(NT_CALL*)(const QString*, int32_t, const QString*, int32_t,
                                            QByteArray*, int32_t);
using SetRegisterDataFn = int32_t(NT_CALL*)(const QString*, int32_t, const QString*, int32_t,
                                            const QByteArray*, int32_t, int32_t, int32_t);
}  // namespace norvad_tessal_api

// ---- Layout checks ---------------------------------------------------------------------------
// Offsets follow from the field order and the natural alignment of each field, so they hold for
// 32-bit and 64-bit builds alike. QString and QByteArray are one pointer each in Qt 5 and three
// pointer-wide fields (data, characters, size) in Qt 6, so the records differ between the majors:
// a host and the library it loads must use the same one.
namespace norvad_tessal_layout {
constexpr std::size_t alignUp(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }
constexpr std::size_t kPtr = sizeof(void*);
constexpr std::size_t kPtrAlign = alignof(QString);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
constexpr std::size_t kHandle = 3 * kPtr;
#else
constexpr std::size_t kHandle = kPtr;
#endif

static_assert(sizeof(QString) == kHandle && sizeof(QByteArray) == kHandle,
              "Qt handles are one pointer (Qt 5) or three pointer-wide fields (Qt 6)");
static_assert(sizeof(ComInfo) == 19 * 4, "ComInfo is nineteen 32-bit integers");
static_assert(offsetof(ComInfo, maxBlockLength) == 4 * 4, "ComInfo field order");
static_assert(offsetof(ComInfo, defaultStation) == 6 * 4, "ComInfo field order");
static_assert(offsetof(ComInfo, retryLimit) == 7 * 4, "ComInfo field order");
static_assert(offsetof(ComInfo, retryCount) == 8 * 4, "ComInfo field order");
static_assert(offsetof(ComInfo, multiStation) == 9 * 4, "ComInfo field order");
static_assert(offsetof(ComInfo, hostField10) == 10 * 4, "ComInfo field order");
static_assert(offsetof(ComInfo, repliesNeeded) == 11 * 4, "ComInfo field order");
static_assert(offsetof(ComInfo, repliesDone) == 12 * 4, "ComInfo field order");
static_assert(offsetof(ComInfo, hostField13) == 13 * 4, "ComInfo field order");
static_assert(offsetof(ComInfo, frameVariant) == 14 * 4, "ComInfo field order");
static_assert(offsetof(ComInfo, linkId) == 15 * 4, "ComInfo field order");
static_assert(offsetof(ComInfo, writeMode) == 16 * 4, "ComInfo field order");
static_assert(offsetof(ComInfo, cycleFinished) == 17 * 4, "ComInfo field order");
static_assert(offsetof(ComInfo, callbackArg) == 18 * 4, "ComInfo field order");

constexpr std::size_t kVarLabel = alignUp(6 * 4, kPtrAlign);
constexpr std::size_t kVarArea = kVarLabel + 2 * kHandle;
constexpr std::size_t kVarValue = alignUp(kVarArea + 6 * 4, kPtrAlign);
static_assert(offsetof(PlcVar, resultCode) == 5 * 4, "PlcVar field order");
static_assert(offsetof(PlcVar, label) == kVarLabel, "PlcVar field order");
static_assert(offsetof(PlcVar, addressText) == kVarLabel + kHandle, "PlcVar field order");
static_assert(offsetof(PlcVar, area) == kVarArea, "PlcVar field order");
static_assert(offsetof(PlcVar, count) == kVarArea + 3 * 4, "PlcVar field order");
static_assert(offsetof(PlcVar, param2) == kVarArea + 5 * 4, "PlcVar field order");
static_assert(offsetof(PlcVar, value) == kVarValue, "PlcVar field order");
static_assert(sizeof(PlcVar) == kVarValue + kHandle, "PlcVar size");

constexpr std::size_t kReqVar = alignUp(kHandle + 4 * 4, kPtrAlign);
static_assert(offsetof(PendingRequest, frameLength) == kHandle, "PendingRequest field order");
static_assert(offsetof(PendingRequest, payloadLength) == kHandle + 3 * 4,
              "PendingRequest field order");
static_assert(offsetof(PendingRequest, var) == kReqVar, "PendingRequest field order");
static_assert(offsetof(PendingRequest, hostReserved) == kReqVar + sizeof(PlcVar),
              "PendingRequest field order");
static_assert(sizeof(PendingRequest) == alignUp(kReqVar + sizeof(PlcVar) + 3 * 4, kPtrAlign),
              "PendingRequest size");

static_assert(offsetof(PlcVarDef, area) == 1 && offsetof(PlcVarDef, station) == 2,
              "PlcVarDef field order");
static_assert(offsetof(PlcVarDef, addressText) == alignUp(4, kPtrAlign), "PlcVarDef field order");
static_assert(offsetof(PlcVarDef, label) == alignUp(4, kPtrAlign) + kHandle,
              "PlcVarDef field order");
static_assert(offsetof(PlcVarDef, count) == alignUp(4, kPtrAlign) + 2 * kHandle,
              "PlcVarDef field order");
}  // namespace norvad_tessal_layout
