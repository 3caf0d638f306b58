// The dump's output file: regular files replaced atomically, FIFOs and devices written straight
// into, links followed, nothing else replaced and nothing left behind.
#include "output_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using plcsim::writeOutputFile;

namespace {

class OutputFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const char* name) const { return dir.filePath(name); }
    QStringList entries() const { return QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System); }
    static QByteArray content(const QString& p)
    {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }
    static bool isFifo(const QString& p)
    {
        struct stat st {};
        return lstat(p.toLocal8Bit().constData(), &st) == 0 && S_ISFIFO(st.st_mode);
    }
    bool makeFifo(const char* name) const { return mkfifo(path(name).toLocal8Bit().constData(), 0600) == 0; }
    // The read end of a FIFO, opened before anything writes to it.
    int openReader(const char* name) const { return ::open(path(name).toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK); }
    static QByteArray drain(int fd)
    {
        QByteArray got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            got.append(buf, int(n));
        return got;
    }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(OutputFile, RegularFilesAreWrittenWholeAndLinksFollowed)
{
    QString error;
    ASSERT_TRUE(writeOutputFile(path("new.json"), "first", &error)) << error.toStdString();
    EXPECT_EQ(content(path("new.json")), "first");
    ASSERT_TRUE(writeOutputFile(path("new.json"), "second, longer", &error)) << error.toStdString();
    EXPECT_EQ(content(path("new.json")), "second, longer");

    ASSERT_TRUE(QFile::link(path("new.json"), path("link.json")));
    ASSERT_TRUE(writeOutputFile(path("link.json"), "through the link", &error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo(path("link.json")).isSymLink()) << "the link stays a link";
    EXPECT_EQ(content(path("new.json")), "through the link");
    EXPECT_EQ(entries(), QStringList({"link.json", "new.json"})) << "no temporary file left";
}

TEST_F(OutputFile, AFifoIsWrittenStraightIntoAndStaysAFifo)
{
    ASSERT_TRUE(makeFifo("fifo"));
    ASSERT_TRUE(QFile::link(path("fifo"), path("link")));
    const int reader = openReader("fifo");
    ASSERT_GE(reader, 0);
    QString error;
    ASSERT_TRUE(writeOutputFile(path("fifo"), "into the fifo", &error)) << error.toStdString();
    ASSERT_TRUE(writeOutputFile(path("link"), ", through its link", &error)) << error.toStdString();
    EXPECT_EQ(drain(reader), "into the fifo, through its link");
    ::close(reader);
    EXPECT_TRUE(isFifo(path("fifo")));
    EXPECT_TRUE(QFileInfo(path("link")).isSymLink());
    EXPECT_EQ(entries(), QStringList({"fifo", "link"}));
}

TEST_F(OutputFile, WhatCannotBeWrittenIsAnErrorAndStaysAsItWas)
{
    ASSERT_TRUE(makeFifo("fifo"));
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    struct Case {
        const char* name;
        const char* why;
    };
    for (const Case& c : {Case{"fifo", "no reader"}, Case{"sub", "directory"}, Case{"missing/dump.json", ""}}) {
        QString error;
        EXPECT_FALSE(writeOutputFile(path(c.name), "data", &error)) << c.name;
        EXPECT_TRUE(error.startsWith(path(c.name))) << error.toStdString();
        EXPECT_TRUE(error.contains(c.why)) << error.toStdString();
    }
    EXPECT_TRUE(isFifo(path("fifo")));
    EXPECT_TRUE(QFileInfo(path("sub")).isDir());
    EXPECT_EQ(entries(), QStringList({"fifo", "sub"}));
}
