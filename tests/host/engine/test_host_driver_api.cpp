// SPDX-License-Identifier: MIT
// Loading the driver at run time: every export resolved by name, or a clear refusal.
#include "engine/driver_api.h"

#include <gtest/gtest.h>

TEST(HostDriverApi, ResolvesEveryExportOfTheBuiltDriver) {
    host::DriverLibrary lib;
    QString error;
    ASSERT_TRUE(lib.load(QStringLiteral(NT_LIBRARY_PATH), &error)) << error.toStdString();
    const host::DriverApi& api = lib.api();
    // Each pointer must be bound to the function of its own name: try the ones that need no
    // settings record.
    EXPECT_EQ(api.QueryFinishFlag(), 1);
    const QString bitText = QStringLiteral("10.3");
    EXPECT_EQ(api.PLCAddressChangeIntef(0, &bitText), 83);
    const QString wordText = QStringLiteral("101");
    EXPECT_EQ(api.PLCAddressChangeIntef(3, &wordText), 50);
    for (const void* p : {(const void*)api.SetComInfo, (const void*)api.RegistCallBackFuncIntf,
                          (const void*)api.FlashLocalRegister, (const void*)api.ComCommunication,
                          (const void*)api.DataCom, (const void*)api.AddListReadVar,
                          (const void*)api.AddListWriteVar, (const void*)api.AddListOnceReadVar,
                          (const void*)api.ReCreatReadVarList, (const void*)api.GetRegisterData,
                          (const void*)api.SetRegisterData})
        EXPECT_NE(p, nullptr);
}

TEST(HostDriverApi, NamesTheExportALibraryLacks) {
    host::DriverLibrary lib;
    QString error;
    EXPECT_FALSE(lib.load(QStringLiteral(NT_INCOMPLETE_DRIVER_PATH), &error));
    EXPECT_TRUE(error.endsWith(QLatin1String("is not a usable driver: missing export DataCom")))
        << error.toStdString();
}

TEST(HostDriverApi, RefusesALibraryThatDoesNotLoad) {
    host::DriverLibrary lib;
    QString error;
    EXPECT_FALSE(lib.load(QStringLiteral("no-such-dir/libNorvad-Tessal.so"), &error));
    EXPECT_TRUE(error.startsWith(QLatin1String("cannot load the driver: "))) << error.toStdString();
}
