// SPDX-License-Identifier: MIT
// The exported entry points: each forwards to the library's one driver object.
//
// No C++ exception leaves the library: whatever an entry point's work throws (in practice a failed
// allocation) ends the call with the entry point's failure value, after every lock the work took
// has been released by its guard.
#include "driver/tessal_driver.h"

#include "vars/address.h"

namespace {

// Constructed when the library is loaded, destroyed when it is unloaded.
NorvadTessal driver;

template <typename Work, typename Failed>
auto guarded(Work work, Failed failed) noexcept -> decltype(work()) {
    try {
        return work();
    } catch (...) {
        try {
            return failed();
        } catch (...) {
            return decltype(work())();
        }
    }
}

template <typename Work>
void guarded(Work work) noexcept {
    try {
        work();
    } catch (...) {}
}

}  // namespace

extern "C" {
NT_EXPORT void NT_CALL SetComInfo(ComInfo* info) {
    guarded([&] { driver.SetComInfo(info); });
}

NT_EXPORT void NT_CALL RegistCallBackFuncIntf(NorvadTessalCallback callback, int32_t tag) {
    guarded([&] { driver.RegistCallBackFuncIntf(callback, tag); });
}

NT_EXPORT void NT_CALL FlashLocalRegister(int32_t value1, int32_t value2, int32_t value3) {
    guarded([&] { driver.FlashLocalRegister(value1, value2, value3); });
}

NT_EXPORT int32_t NT_CALL QueryFinishFlag() { return driver.QueryFinishFlag(); }

// Failure: nothing to send.
NT_EXPORT PendingRequest* NT_CALL ComCommunication() {
    return guarded([&] { return driver.ComCommunication(); },
                   [] { return static_cast<PendingRequest*>(nullptr); });
}

// Failure: lastResult with result 0, "send the request again".
NT_EXPORT PlcVar* NT_CALL DataCom(const QByteArray* reply, int32_t length) {
    return guarded([&] { return driver.DataCom(reply, length); },
                   [] { return driver.unfinishedDataCom(); });
}

// Failure: -1, as for a text that cannot be used.
NT_EXPORT int32_t NT_CALL PLCAddressChangeIntef(int32_t area, const QString* text) {
    return guarded([&] { return text ? convertAddress(area, *text) : -1; }, [] { return -1; });
}

// Failure of the list calls: the list's length as it stands.
NT_EXPORT int32_t NT_CALL AddListReadVar(const PlcVar* newVar) {
    return guarded([&] { return driver.AddListReadVar(newVar); },
                   [] { return driver.AddListReadVar(nullptr); });
}

NT_EXPORT int32_t NT_CALL AddListWriteVar(const PlcVar* newVar, int32_t force) {
    return guarded([&] { return driver.AddListWriteVar(newVar, force); },
                   [] { return driver.AddListWriteVar(nullptr, 0); });
}

NT_EXPORT int32_t NT_CALL AddListOnceReadVar(PlcVar* newVar, int32_t direct) {
    return guarded([&] { return driver.AddListOnceReadVar(newVar, direct); },
                   [] { return driver.AddListOnceReadVar(nullptr, 0); });
}

// Failure: 0, with the cyclic list empty.
NT_EXPORT int32_t NT_CALL ReCreatReadVarList(const QList<PlcVarDef>* defs) {
    return guarded([&] { return driver.ReCreatReadVarList(defs); }, [] { return 0; });
}

// Failure of the image calls: 0, as for an unusable address text.
NT_EXPORT int32_t NT_CALL GetRegisterData(const QString* label, int32_t area,
                                          const QString* addressText, int32_t station,
                                          QByteArray* values, int32_t count) {
    return guarded(
        [&] { return driver.GetRegisterData(label, area, addressText, station, values, count); },
        [] { return 0; });
}

NT_EXPORT int32_t NT_CALL SetRegisterData(const QString* label, int32_t area,
                                          const QString* addressText, int32_t station,
                                          const QByteArray* values, int32_t count, int32_t hostType,
                                          int32_t hostId) {
    return guarded(
        [&] {
            return driver.SetRegisterData(label, area, addressText, station, values, count,
                                          hostType, hostId);
        },
        [] { return 0; });
}
}
