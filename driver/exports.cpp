// The exported entry points: each forwards to the library's one driver object.
#include "driver/tessal_driver.h"
#include "vars/address.h"

namespace {
// Constructed when the library is loaded, destroyed when it is unloaded.
NorvadTessal driver;
}  // namespace

extern "C" {
NT_EXPORT void NT_CALL SetComInfo(ComInfo* info) { driver.SetComInfo(info); }

NT_EXPORT void NT_CALL RegistCallBackFuncIntf(NorvadTessalCallback callback, int32_t tag) {
    driver.RegistCallBackFuncIntf(callback, tag);
}

NT_EXPORT void NT_CALL FlashLocalRegister(int32_t value1, int32_t value2, int32_t value3) {
    driver.FlashLocalRegister(value1, value2, value3);
}

NT_EXPORT int32_t NT_CALL QueryFinishFlag() { return driver.QueryFinishFlag(); }

NT_EXPORT PendingRequest* NT_CALL ComCommunication() { return driver.ComCommunication(); }

NT_EXPORT PlcVar* NT_CALL DataCom(const QByteArray* reply, int32_t length) {
    return driver.DataCom(reply, length);
}

NT_EXPORT int32_t NT_CALL PLCAddressChangeIntef(int32_t area, const QString* text) {
    return text ? convertAddress(area, *text) : -1;
}

NT_EXPORT int32_t NT_CALL AddListReadVar(const PlcVar* newVar) {
    return driver.AddListReadVar(newVar);
}

NT_EXPORT int32_t NT_CALL AddListWriteVar(const PlcVar* newVar, int32_t force) {
    return driver.AddListWriteVar(newVar, force);
}

NT_EXPORT int32_t NT_CALL AddListOnceReadVar(PlcVar* newVar, int32_t direct) {
    return driver.AddListOnceReadVar(newVar, direct);
}

NT_EXPORT int32_t NT_CALL ReCreatReadVarList(const QList<PlcVarDef>* defs) {
    return driver.ReCreatReadVarList(defs);
}

NT_EXPORT int32_t NT_CALL GetRegisterData(const QString* label, int32_t area,
                                          const QString* addressText, int32_t station,
                                          QByteArray* values, int32_t count) {
    return driver.GetRegisterData(label, area, addressText, station, values, count);
}

NT_EXPORT int32_t NT_CALL SetRegisterData(const QString* label, int32_t area,
                                          const QString* addressText, int32_t station,
                                          const QByteArray* values, int32_t count,
                                          int32_t hostType, int32_t hostId) {
    return driver.SetRegisterData(label, area, addressText, station, values, count, hostType,
                                  hostId);
}
}
