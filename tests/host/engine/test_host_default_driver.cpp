// SPDX-License-Identifier: MIT
// Which driver library tessal-host loads when no --library is given.
#include "engine/driver_api.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(HostDefaultDriver, TheDefaultNameIsTheBuiltLibrarysName) {
    // A host built against one Qt major must not pick up the other major's library by default.
    const QString built = QFileInfo(QStringLiteral(NT_LIBRARY_PATH)).fileName();
    EXPECT_TRUE(built.startsWith(host::driverFileName())) << built.toStdString();
}

TEST(HostDefaultDriver, TakesTheLibraryBesideTheProgramWhenItIsThere) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString beside = QDir(dir.path()).filePath(host::driverFileName());
    QFile file(beside);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(host::defaultDriverPath(dir.path()), beside);
}

#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
TEST(HostDefaultDriver, ElseTheInstalledLibraryByItsVersionedName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fallback = host::defaultDriverPath(dir.path());
    EXPECT_FALSE(fallback.contains(QLatin1Char('/'))) << "left to the dynamic loader's search";
    EXPECT_TRUE(fallback.startsWith(host::driverFileName() + QLatin1Char('.')))
        << fallback.toStdString();

    // The built library carries that name too (its soname link), and it loads under it.
    const QString sonameLink = QFileInfo(QStringLiteral(NT_LIBRARY_PATH)).dir().filePath(fallback);
    ASSERT_TRUE(QFileInfo::exists(sonameLink)) << sonameLink.toStdString();
    host::DriverLibrary lib;
    QString error;
    EXPECT_TRUE(lib.load(sonameLink, &error)) << error.toStdString();
}
#endif

TEST(HostOtherQtMajor, ALibraryBuiltAgainstTheOtherQtIsRefused) {
    const QString other = QStringLiteral(NT_OTHER_QT_DRIVER_PATH);
    if (other.isEmpty()) GTEST_SKIP() << "the other Qt major is not installed";
    host::DriverLibrary lib;
    QString error;
    EXPECT_FALSE(lib.load(other, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("another Qt major"))) << error.toStdString();
    EXPECT_TRUE(error.contains(host::driverFileName())) << error.toStdString();
    EXPECT_EQ(lib.api().SetComInfo, nullptr);

    // The host's own library still loads afterwards.
    EXPECT_TRUE(lib.load(QStringLiteral(NT_LIBRARY_PATH), &error)) << error.toStdString();
}
