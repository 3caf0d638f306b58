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

// An installation of its own (cmake --install --prefix DIR): DIR/bin/tessal-host takes the library
// of DIR, by path, before anything the loader would find elsewhere; the library beside the
// program still comes first.
TEST(HostDefaultDriver, ThenTheLibraryOfTheProgramsOwnInstallation) {
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    const QString bin = QDir(prefix.path()).filePath(QStringLiteral("bin"));
    const QString lib = QDir::cleanPath(bin + QLatin1Char('/') + host::libraryDirFromProgramDir());
    ASSERT_TRUE(QDir().mkpath(bin) && QDir().mkpath(lib));
    EXPECT_TRUE(host::libraryDirFromProgramDir().startsWith(QLatin1String("../")))
        << host::libraryDirFromProgramDir().toStdString();
    const QString versioned = QFileInfo(host::defaultDriverPath(bin)).fileName();
    EXPECT_EQ(host::defaultDriverPath(bin), versioned) << "nothing installed yet";

    const QString installed = QDir(lib).filePath(versioned);
    ASSERT_TRUE(QFile::copy(QStringLiteral(NT_LIBRARY_PATH), installed));
    EXPECT_EQ(host::defaultDriverPath(bin), installed);
    host::DriverLibrary loaded;
    QString error;
    EXPECT_TRUE(loaded.load(host::defaultDriverPath(bin), &error)) << error.toStdString();

    QFile beside(QDir(bin).filePath(host::driverFileName()));
    ASSERT_TRUE(beside.open(QIODevice::WriteOnly));
    beside.close();
    EXPECT_EQ(host::defaultDriverPath(bin), beside.fileName());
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
