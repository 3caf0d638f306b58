// SPDX-License-Identifier: MIT
// Test fixture: a library exporting every driver entry point by name except DataCom. Only the
// names matter to the loader; the functions are never called.
extern "C" {
void SetComInfo() {}
void RegistCallBackFuncIntf() {}
void FlashLocalRegister() {}
int QueryFinishFlag() { return 1; }
void ComCommunication() {}
void PLCAddressChangeIntef() {}
void AddListReadVar() {}
void AddListWriteVar() {}
void AddListOnceReadVar() {}
void ReCreatReadVarList() {}
void GetRegisterData() {}
void SetRegisterData() {}
}
