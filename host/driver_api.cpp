#include "driver_api.h"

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

}  // namespace

QString driverFileName() {
#if defined(Q_OS_WIN)
    return QStringLiteral("Norvad-Tessal.dll");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("libNorvad-Tessal.dylib");
#else
    return QStringLiteral("libNorvad-Tessal.so");
#endif
}

bool DriverLibrary::load(const QString& path, QString* error) {
    library_.setFileName(path);
    if (!library_.load()) {
        if (error) *error = QStringLiteral("cannot load the driver: %1").arg(library_.errorString());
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
