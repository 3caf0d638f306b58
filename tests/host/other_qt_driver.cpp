// SPDX-License-Identifier: MIT
// Test fixture: a library with every driver entry point by name, built against the other Qt major
// than the host's, as the other build of the driver is. Only the loader looks at it.
#include <QString>

extern "C" {
int SetComInfo() { return QStringLiteral("other Qt").size(); }  // keeps the link to Qt Core
void RegistCallBackFuncIntf() {}
void FlashLocalRegister() {}
int QueryFinishFlag() { return 1; }
void ComCommunication() {}
void DataCom() {}
void PLCAddressChangeIntef() {}
void AddListReadVar() {}
void AddListWriteVar() {}
void AddListOnceReadVar() {}
void ReCreatReadVarList() {}
void GetRegisterData() {}
void SetRegisterData() {}
}
