// SPDX-License-Identifier: MIT
// The small host calls: settings record, callback registration and the two stored-only calls.
#include "driver/tessal_driver.h"

void NorvadTessal::SetComInfo(ComInfo* info) {
    comInfo.store(info, std::memory_order_release);
    if (info) {
        info->hostField10 = 0;
        info->hostField13 = 0;
    }
}

void NorvadTessal::RegistCallBackFuncIntf(NorvadTessalCallback callback, int32_t tag) {
    hostCallback = callback;
    callbackTag = tag;
}

void NorvadTessal::FlashLocalRegister(int32_t value1, int32_t value2, int32_t value3) {
    flashValues[0] = value1;
    flashValues[1] = value2;
    flashValues[2] = value3;
}

// The end of a pass is reported in ComInfo::cycleFinished; this call always answers 1.
int32_t NorvadTessal::QueryFinishFlag() const { return 1; }
