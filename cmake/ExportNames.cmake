# SPDX-License-Identifier: MIT
# The library's export table: the thirteen functions of the host interface under their plain
# names, and the two GCC symbols of the NorvadTessal constructor. The library's version script is
# made from it (CMakeLists.txt), and it is read by tests/exports/check_symbols.cmake (the built
# library) and tests/docs/check_docs.py (the reference in docs/HOST_API.md).
set(NT_EXPORTED_FUNCTIONS
  SetComInfo RegistCallBackFuncIntf FlashLocalRegister QueryFinishFlag
  ComCommunication DataCom PLCAddressChangeIntef
  AddListReadVar AddListWriteVar AddListOnceReadVar ReCreatReadVarList
  GetRegisterData SetRegisterData)
set(NT_EXPORTED_CONSTRUCTORS _ZN12NorvadTessalC1Ev _ZN12NorvadTessalC2Ev)
