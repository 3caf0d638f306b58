// SPDX-License-Identifier: MIT
// The driver library, loaded at run time: every export resolved by name.
#pragma once

#include <norvad_tessal.h>

#include <QLibrary>
#include <QString>

namespace host {

// The exports of the driver, as function pointers of the types the public header declares.
struct DriverApi {
    norvad_tessal_api::SetComInfoFn SetComInfo = nullptr;
    norvad_tessal_api::RegistCallBackFuncIntfFn RegistCallBackFuncIntf = nullptr;
    norvad_tessal_api::FlashLocalRegisterFn FlashLocalRegister = nullptr;
    norvad_tessal_api::QueryFinishFlagFn QueryFinishFlag = nullptr;
    norvad_tessal_api::ComCommunicationFn ComCommunication = nullptr;
    norvad_tessal_api::DataComFn DataCom = nullptr;
    norvad_tessal_api::PLCAddressChangeIntefFn PLCAddressChangeIntef = nullptr;
    norvad_tessal_api::AddListReadVarFn AddListReadVar = nullptr;
    norvad_tessal_api::AddListWriteVarFn AddListWriteVar = nullptr;
    norvad_tessal_api::AddListOnceReadVarFn AddListOnceReadVar = nullptr;
    norvad_tessal_api::ReCreatReadVarListFn ReCreatReadVarList = nullptr;
    norvad_tessal_api::GetRegisterDataFn GetRegisterData = nullptr;
    norvad_tessal_api::SetRegisterDataFn SetRegisterData = nullptr;
};

class DriverLibrary {
public:
    // Loads the library at `path` and resolves every export. On failure returns false with a
    // message that names the library and, when it loaded, every export it lacks. A library that
    // brings the other Qt major's Core along (Linux) is unloaded and refused.
    bool load(const QString& path, QString* error);
    const DriverApi& api() const { return api_; }

private:
    QLibrary library_;
    DriverApi api_;
};

// File name of the driver library on this platform (libNorvad-Tessal.so, Norvad-Tessal.dll; the
// Qt 6 build's library is Norvad-Tessal-qt6).
QString driverFileName();

// The library directory of an installation as seen from its program directory: "../lib", or
// "../lib/x86_64-linux-gnu" for the prefix /usr on Debian.
QString libraryDirFromProgramDir();

// The library to load when none is named: driverFileName() in programDir when it is there (a build
// tree, a Windows installation); else on Linux the installed library by its versioned name
// (libNorvad-Tessal.so.1): the one of the program's own installation (programDir /
// libraryDirFromProgramDir()) when it is there, so that `cmake --install --prefix DIR` runs from
// DIR/bin, else the name alone, which the dynamic loader looks up in the system's library
// directories.
QString defaultDriverPath(const QString& programDir);

}  // namespace host
