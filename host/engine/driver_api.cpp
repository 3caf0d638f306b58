// SPDX-License-Identifier: MIT
#include "engine/driver_api.h"

#include <QDir>
#include <QFileInfo>

#if !defined(Q_OS_WIN)
#    include <dlfcn.h>
#endif

namespace host {

namespace {

// Resolves `name` into `*target`, reinterpreting the generic function pointer as the export's
// own type; records the name when it is missing.
template <typename Fn>
void resolveInto(QLibrary& lib, const char* name, Fn* target, QStringList* missing) {
    const QFunctionPointer f = lib.resolve(name);
    if (!f) missing->append(QLatin1String(name));
    *target = reinterpret_cast<Fn>(f);
}

// The other Qt major's Core library. A driver built against it would load it into this process
// and then read and write our QString and QByteArray objects with the other layout.
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
#    if QT_VERSION_MAJOR == 5
constexpr const char* kOtherQtCore = "libQt6Core.so.6";
#    else
constexpr const char* kOtherQtCore = "libQt5Core.so.5";
#    endif

// Once there, it stays (RTLD_NODELETE) when the driver that brought it is unloaded: Qt Core is not
// made to be unloaded from a running process.
bool otherQtCoreLoaded() {
    void* handle = dlopen(kOtherQtCore, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    if (!handle) return false;
    dlclose(handle);
    return true;
}
#else
bool otherQtCoreLoaded() { return false; }
#endif

}  // namespace

// NT_DRIVER_NAME is the library's base name for the Qt major of this build (Norvad-Tessal,
// Norvad-Tessal-qt6), NT_DRIVER_SOVERSION its ABI version; both come from the build.
QString driverFileName() {
#if defined(Q_OS_WIN)
    return QStringLiteral(NT_DRIVER_NAME ".dll");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("lib" NT_DRIVER_NAME ".dylib");
#else
    return QStringLiteral("lib" NT_DRIVER_NAME ".so");
#endif
}

QString libraryDirFromProgramDir() { return QStringLiteral(NT_DRIVER_LIBDIR_FROM_BINDIR); }

QString defaultDriverPath(const QString& programDir) {
    const QString beside = QDir(programDir).filePath(driverFileName());
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    return beside;
#else
    // An installed library has only its versioned name (the unversioned link belongs to the
    // development files). It is looked up by path: the loader's search would not see a run path of
    // this program, since QLibrary calls dlopen from Qt Core, not from the program.
    if (QFileInfo::exists(beside)) return beside;
    const QString versioned = driverFileName() + QStringLiteral("." NT_DRIVER_SOVERSION);
    const QString installed = QDir::cleanPath(
        QDir(programDir).filePath(libraryDirFromProgramDir() + QLatin1Char('/') + versioned));
    if (QFileInfo::exists(installed)) return installed;
    return versioned;
#endif
}

bool DriverLibrary::load(const QString& path, QString* error) {
    library_.setFileName(path);
    const bool otherQtBefore = otherQtCoreLoaded();
    if (!library_.load()) {
        if (error)
            *error = QStringLiteral("cannot load the driver: %1").arg(library_.errorString());
        return false;
    }
    if (!otherQtBefore && otherQtCoreLoaded()) {
        if (error)
            *error = QStringLiteral(
                         "%1 is built against another Qt major than this host, which "
                         "uses Qt %2 and loads %3")
                         .arg(path, QString::number(QT_VERSION_MAJOR), driverFileName());
        library_.unload();
        return false;
    }
    QStringList missing;
    DriverApi a;
    resolveInto(library_, "SetComInfo", &a.SetComInfo, &missing);
    resolveInto(library_, "RegistCallBackFuncIntf", &a.RegistCallBackFuncIntf, &missing);
    resolveInto(library_, "FlashLocalRegister", &a.FlashLocalRegister, &missing);
    resolveInto(library_, "QueryFinishFlag", &a.QueryFinishFlag, &missing);
    resolveInto(library_, "ComCommunication", &a.ComCommunication, &missing);
    resolveInto(library_, "DataCom", &a.DataCom, &missing);
    resolveInto(library_, "PLCAddressChangeIntef", &a.PLCAddressChangeIntef, &missing);
    resolveInto(library_, "AddListReadVar", &a.AddListReadVar, &missing);
    resolveInto(library_, "AddListWriteVar", &a.AddListWriteVar, &missing);
    resolveInto(library_, "AddListOnceReadVar", &a.AddListOnceReadVar, &missing);
    resolveInto(library_, "ReCreatReadVarList", &a.ReCreatReadVarList, &missing);
    resolveInto(library_, "GetRegisterData", &a.GetRegisterData, &missing);
    resolveInto(library_, "SetRegisterData", &a.SetRegisterData, &missing);
    if (!missing.isEmpty()) {
        if (error)
            *error = QStringLiteral("%1 is not a usable driver: missing export%2 %3")
                         .arg(path, missing.size() > 1 ? QStringLiteral("s") : QString(),
                              missing.join(QStringLiteral(", ")));
        library_.unload();
        return false;
    }
    api_ = a;
    return true;
}

}  // namespace host
