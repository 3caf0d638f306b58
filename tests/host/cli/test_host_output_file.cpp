// SPDX-License-Identifier: MIT
// Output files: regular files are replaced atomically, devices and FIFOs are written straight
// into, and nothing but a regular file at the path is ever replaced.
#include "output_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace {

class OutputFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
    // Everything in the directory: no temporary file may be left behind.
    QStringList entries() const {
        return QDir(dir_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    }
    static QByteArray read(const QString& p) {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }
    static mode_t typeOf(const QString& p) {
        struct stat st {};
        return ::lstat(QFile::encodeName(p).constData(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
    }
    QTemporaryDir dir_;
};

TEST_F(OutputFile, ARegularFileIsCreatedOrReplacedWhole) {
    QString error;
    ASSERT_TRUE(nt::writeOutputFile(path("v.json"), "first", &error)) << error.toStdString();
    EXPECT_EQ(read(path("v.json")), "first");
    ::chmod(QFile::encodeName(path("v.json")).constData(), 0640);
    ASSERT_TRUE(nt::writeOutputFile(path("v.json"), "second", &error)) << error.toStdString();
    EXPECT_EQ(read(path("v.json")), "second");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path("v.json")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file's mode stays
    EXPECT_EQ(entries(), QStringList{QStringLiteral("v.json")});
}

// A symbolic link stays a link; what it points to is written as if named directly.
// A file that did not exist gets the mode any new file gets: 0666 less the umask.
TEST_F(OutputFile, ANewFileGetsTheModeTheUmaskLeaves) {
    const mode_t saved = ::umask(0);
    for (const mode_t mask : {mode_t(022), mode_t(027), mode_t(077), mode_t(0), mode_t(0222)}) {
        SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
        ::umask(mask);
        const QString name = path("new") + QString::number(mask, 8);
        QString error;
        EXPECT_TRUE(nt::writeOutputFile(name, "fresh", &error)) << error.toStdString();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(name).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    }
    ::umask(saved);
}

TEST_F(OutputFile, ALinkIsFollowedAndKept) {
    ASSERT_TRUE(nt::writeOutputFile(path("target"), "old", nullptr));
    ASSERT_TRUE(QFile::link(path("target"), path("link")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), path("null")));
    QString error;
    ASSERT_TRUE(nt::writeOutputFile(path("link"), "new", &error)) << error.toStdString();
    EXPECT_EQ(read(path("target")), "new");
    EXPECT_EQ(typeOf(path("link")), mode_t(S_IFLNK));
    ASSERT_TRUE(nt::writeOutputFile(path("null"), "into the device", &error))
        << error.toStdString();
    EXPECT_EQ(typeOf(path("null")), mode_t(S_IFLNK));
    EXPECT_EQ(QFileInfo(path("null")).symLinkTarget(), QStringLiteral("/dev/null"));
    EXPECT_EQ(typeOf(QStringLiteral("/dev/null")), mode_t(S_IFCHR));
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("link"), QStringLiteral("null"),
                                      QStringLiteral("target")}));
}

TEST_F(OutputFile, AFifoIsWrittenStraightIntoAndStaysAFifo) {
    const QByteArray fifo = QFile::encodeName(path("fifo"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    QByteArray got;
    std::thread reader([&] {
        const int fd = ::open(fifo.constData(), O_RDONLY);
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, int(n));
        ::close(fd);
    });
    // The reader opens the FIFO in its own time; the writer waits for no one, so try until it is there.
    QString error;
    bool ok = false;
    for (int i = 0; i < 200 && !ok; ++i) {
        ok = nt::writeOutputFile(path("fifo"), "through the pipe", &error);
        if (!ok) ::usleep(10000);
    }
    reader.join();
    EXPECT_TRUE(ok) << error.toStdString();
    EXPECT_EQ(got, "through the pipe");
    EXPECT_EQ(typeOf(path("fifo")), mode_t(S_IFIFO));
    EXPECT_EQ(entries(), QStringList{QStringLiteral("fifo")});
}

// More than a pipe holds, to a reader that takes it slowly: the writer waits for room and every
// byte arrives, in order.
TEST_F(OutputFile, AFifoWithASlowReaderGetsAllOfALargeFile) {
    const QByteArray fifo = QFile::encodeName(path("fifo"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    QByteArray data;
    for (int i = 0; data.size() < 300 * 1024; ++i) data += QByteArray::number(i) + ',';
    QByteArray got;
    std::thread reader([&] {
        const int fd = ::open(fifo.constData(), O_RDONLY);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
            got.append(buf, int(n));
            ::usleep(500);  // slower than the writer: the pipe fills up
        }
        ::close(fd);
    });
    QString error;
    bool ok = false;
    for (int i = 0; i < 200 && !ok; ++i) {
        ok = nt::writeOutputFile(path("fifo"), data, &error);
        if (!ok) ::usleep(10000);
    }
    reader.join();
    EXPECT_TRUE(ok) << error.toStdString();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

// A file its user made read-only is not replaced, although the folder would let a rename do it;
// the super-user, whom the system lets write anything, is held to the owner's write bit.
TEST_F(OutputFile, WhatCannotBeWrittenIsLeftAsItWas) {
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("sub")));
    ASSERT_TRUE(QFile::link(path("missing"), path("dangling")));
    ASSERT_TRUE(nt::writeOutputFile(path("readonly"), "kept", nullptr));
    ASSERT_EQ(::chmod(QFile::encodeName(path("readonly")).constData(), 0444), 0);
    ASSERT_TRUE(QFile::link(path("readonly"), path("link-to-readonly")));
    ASSERT_TRUE(nt::writeOutputFile(path("owner-readonly"), "kept", nullptr));
    ASSERT_EQ(::chmod(QFile::encodeName(path("owner-readonly")).constData(), 0466), 0);
    struct Case {
        const char* name;
        const char* why;
    };
    const Case cases[] = {
        {"fifo", "no process reads"},  // no reader: an error at once, not a wait
        {"sub", "directory"},
        {"dangling", "link to nothing"},
        {"readonly", "is read-only (mode 0444); not replaced"},
        {"link-to-readonly", "is read-only (mode 0444); not replaced"},
        // Writable by the others, not by its owner: as the owner (or the super-user) refused.
        {"owner-readonly", ::geteuid() == 0 ? "is read-only (mode 0466)" : "may not be written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mode_t before = typeOf(path(c.name));
        const QByteArray content =
            before == S_IFREG || before == S_IFLNK ? read(path(c.name)) : QByteArray();
        QString error;
        EXPECT_FALSE(nt::writeOutputFile(path(c.name), "x", &error));
        EXPECT_TRUE(error.contains(QLatin1String(c.why))) << error.toStdString();
        EXPECT_EQ(typeOf(path(c.name)), before);
        if (!content.isEmpty()) {
            EXPECT_EQ(read(path(c.name)), content);
        }
    }
    EXPECT_EQ(entries(),
              (QStringList{QStringLiteral("dangling"), QStringLiteral("fifo"),
                           QStringLiteral("link-to-readonly"), QStringLiteral("owner-readonly"),
                           QStringLiteral("readonly"), QStringLiteral("sub")}));
}

}  // namespace
