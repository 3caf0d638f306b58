// SPDX-License-Identifier: MIT
// The driver DLL as an HMI runtime uses it: loaded with LoadLibrary, every entry point looked up
// by its export name with GetProcAddress, the library freed again. Loading constructs the one
// static driver object and unloading destroys it, so a second load sees a fresh object.
#include <windows.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <norvad_tessal.h>

#include <QByteArray>
#include <QString>

#include <string>

namespace {

namespace api = norvad_tessal_api;

const wchar_t* const kDll = L"" NT_DLL_NAME;

// The export names a host looks up; the constructor under its complete- and base-object names.
const char* const kExports[] = {
    "SetComInfo",
    "RegistCallBackFuncIntf",
    "FlashLocalRegister",
    "QueryFinishFlag",
    "ComCommunication",
    "DataCom",
    "PLCAddressChangeIntef",
    "AddListReadVar",
    "AddListWriteVar",
    "AddListOnceReadVar",
    "ReCreatReadVarList",
    "GetRegisterData",
    "SetRegisterData",
    "_ZN12NorvadTessalC1Ev",
    "_ZN12NorvadTessalC2Ev",
};

template <typename Fn>
Fn lookUp(HMODULE dll, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

// The functions this test calls, resolved by name from one load of the DLL.
struct Driver {
    explicit Driver(HMODULE dll)
        : setComInfo(lookUp<api::SetComInfoFn>(dll, "SetComInfo")),
          queryFinishFlag(lookUp<api::QueryFinishFlagFn>(dll, "QueryFinishFlag")),
          comCommunication(lookUp<api::ComCommunicationFn>(dll, "ComCommunication")),
          addListReadVar(lookUp<api::AddListReadVarFn>(dll, "AddListReadVar")),
          addressChange(lookUp<api::PLCAddressChangeIntefFn>(dll, "PLCAddressChangeIntef")),
          getRegisterData(lookUp<api::GetRegisterDataFn>(dll, "GetRegisterData")),
          setRegisterData(lookUp<api::SetRegisterDataFn>(dll, "SetRegisterData")) {}
    bool complete() const {
        return setComInfo && queryFinishFlag && comCommunication && addListReadVar &&
               addressChange && getRegisterData && setRegisterData;
    }
    api::SetComInfoFn setComInfo;
    api::QueryFinishFlagFn queryFinishFlag;
    api::ComCommunicationFn comCommunication;
    api::AddListReadVarFn addListReadVar;
    api::PLCAddressChangeIntefFn addressChange;
    api::GetRegisterDataFn getRegisterData;
    api::SetRegisterDataFn setRegisterData;
};

ComInfo g_info;  // outlives every load: the driver keeps the pointer

// Bytes in use on the C runtime's heap, which the DLL, Qt and this program share (msvcrt).
size_t heapInUse() {
    _HEAPINFO entry{};
    size_t used = 0;
    int status;
    while ((status = _heapwalk(&entry)) == _HEAPOK)
        if (entry._useflag == _USEDENTRY) used += entry._size;
    EXPECT_EQ(status, _HEAPEND) << "the heap walk failed";
    return used;
}

ComInfo settings() {
    ComInfo c{};
    c.maxBlockLength = 32;
    c.defaultStation = 1;
    c.retryLimit = 1;
    c.linkId = 1;
    c.writeMode = 0;  // SetRegisterData changes the image only
    return c;
}

TEST(DllLoading, EveryExportIsFoundByItsName) {
    HMODULE dll = LoadLibraryW(kDll);
    ASSERT_NE(dll, nullptr) << "LoadLibrary failed: " << GetLastError();
    for (const char* name : kExports) EXPECT_NE(GetProcAddress(dll, name), nullptr) << name;
    // Plain names only: no stdcall decoration, no leading underscore.
    EXPECT_EQ(GetProcAddress(dll, "SetComInfo@4"), nullptr);
    EXPECT_EQ(GetProcAddress(dll, "_SetComInfo"), nullptr);
    EXPECT_TRUE(FreeLibrary(dll));
}

TEST(DllLoading, EachLoadConstructsTheDriverAndEachUnloadDestroysIt) {
    const QString label = QStringLiteral("level"), word = QStringLiteral("20"),
                  bitText = QStringLiteral("1.2");
    const QByteArray written("\x34\x12", 2);
    for (int load = 0; load < 3; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        HMODULE dll = LoadLibraryW(kDll);
        ASSERT_NE(dll, nullptr) << "LoadLibrary failed: " << GetLastError();
        const Driver d(dll);
        ASSERT_TRUE(d.complete());
        g_info = settings();
        d.setComInfo(&g_info);
        EXPECT_EQ(d.queryFinishFlag(), 1);
        EXPECT_EQ(d.addressChange(0, &bitText), 10);

        // A fresh object: an image of zeros and no variable to poll.
        QByteArray values("\xAA\xAA\xAA", 3);
        EXPECT_EQ(d.getRegisterData(&label, 3, &word, 1, &values, 1), 1);
        EXPECT_EQ(values, QByteArray("\x00\x00\xAA", 3));
        EXPECT_EQ(d.comCommunication(), nullptr);

        // State that the destructor has to free: a value in the image, a variable in a list.
        EXPECT_EQ(d.setRegisterData(&label, 3, &word, 1, &written, 1, 0, 0), 1);
        values.clear();
        EXPECT_EQ(d.getRegisterData(&label, 3, &word, 1, &values, 1), 1);
        EXPECT_EQ(values, written);
        PlcVar var{};
        var.linkId = 1;
        var.area = 3;
        var.addressText = word;
        var.address = 10;
        var.station = 1;
        var.count = 4;
        EXPECT_EQ(d.addListReadVar(&var), 1);
        EXPECT_NE(d.comCommunication(), nullptr);

        ASSERT_TRUE(FreeLibrary(dll));
        EXPECT_EQ(GetModuleHandleW(kDll), nullptr) << "the DLL is still loaded";
    }
}

// One load and unload; with `fill`, many variables in the lists first, with their texts.
void loadAndUnload(bool fill) {
    HMODULE dll = LoadLibraryW(kDll);
    ASSERT_NE(dll, nullptr) << "LoadLibrary failed: " << GetLastError();
    const Driver d(dll);
    ASSERT_TRUE(d.complete());
    g_info = settings();
    d.setComInfo(&g_info);
    const QString label = QStringLiteral("a label long enough to need its own allocation");
    for (int i = 0; fill && i < 200; ++i) {
        PlcVar var{};
        var.linkId = 1;
        var.area = 3;
        var.addressText = QString::number(2 * i);
        var.label = label + QString::number(i);
        var.address = i;
        var.station = 1;
        var.count = 1;
        d.addListReadVar(&var);
    }
    ASSERT_TRUE(FreeLibrary(dll));
}

// Heap growth over `rounds` loads and unloads.
size_t growth(int rounds, bool fill) {
    const size_t before = heapInUse();
    for (int i = 0; i < rounds; ++i) loadAndUnload(fill);
    const size_t after = heapInUse();
    return after > before ? after - before : 0;
}

TEST(DllLoading, UnloadingFreesWhatTheDriverHeld) {
    loadAndUnload(true);  // the first round may leave what Qt keeps for the process
    // Each load of a DLL with a static libstdc++ leaves the same few kilobytes behind, whatever the
    // DLL did (libstdc++'s emergency exception pool): rounds with nothing in the driver measure
    // that. Rounds that fill the lists must leave no more; 20 rounds of 200 records with their
    // texts that the destructor did not free would be far above the slack.
    const size_t plain = growth(20, false);
    const size_t filled = growth(20, true);
    EXPECT_LE(filled, plain + 16 * 1024)
        << "plain rounds " << plain << ", filled rounds " << filled;
}

}  // namespace
