// SPDX-License-Identifier: MIT
// The store on disk (store/change_store.h): order, the bounds of size and age, what a restart
// and a crash leave, the owner and the lock, the write-ahead log.
#include "store/change_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using host::ChangeStore;
using host::StoreBounds;
using host::StoredChange;

namespace {

constexpr char kOwner[] = "json site/line1";

StoredChange change(qint64 ts, const QString& key, int quality, const QByteArray& value,
                    const QString& note = QString()) {
    StoredChange c;
    c.timeMs = ts;
    c.key = key;
    c.quality = quality;
    c.value = value;
    c.note = note;
    return c;
}

QVector<StoredChange> readAll(ChangeStore& store) {
    QVector<StoredChange> out;
    QString error;
    EXPECT_TRUE(store.read(0, 1 << 30, &out, &error)) << error.toStdString();
    return out;
}

class ChangeStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path() const { return dir.filePath("line1.store"); }
    void openStore(ChangeStore& s, const StoreBounds& bounds = StoreBounds(),
                   const QString& owner = kOwner) {
        QString error;
        ASSERT_TRUE(s.open(path(), owner, bounds, &error)) << error.toStdString();
    }
    void append(ChangeStore& s, QVector<StoredChange> changes) {
        QString error;
        ASSERT_TRUE(s.apply(&changes, {}, &error)) << error.toStdString();
    }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(ChangeStoreTest, KeepsEveryChangeInOrderOfArrivalAcrossARestart) {
    {
        ChangeStore s;
        openStore(s);
        // Keys, qualities, values (any bytes) and notes each as given; times need not rise.
        QVector<StoredChange> batch{change(1000, "Tank.Level", 1, "50.5"),
                                    change(999, "Pump/Run", 2, "true", "stale"),
                                    change(1001, "Tank.Level", 4, QByteArray("\0\xff", 2),
                                           QStringLiteral("the PLC holds NaN")),
                                    change(1002, QStringLiteral("Temp \u00b0C"), 1, "[1,2]")};
        QString error;
        ASSERT_TRUE(s.apply(&batch, {}, &error));
        EXPECT_LT(batch[0].id, batch[1].id);
        EXPECT_LT(batch[2].id, batch[3].id);
        append(s, {change(1003, "Pump/Run", 1, "false")});
        EXPECT_EQ(s.count(), 5);
    }
    ChangeStore s;
    openStore(s);
    const QVector<StoredChange> all = readAll(s);
    ASSERT_EQ(all.size(), 5);
    const QStringList keys{"Tank.Level", "Pump/Run", "Tank.Level", QStringLiteral("Temp \u00b0C"),
                           "Pump/Run"};
    const QList<qint64> times{1000, 999, 1001, 1002, 1003};
    for (int i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].key, keys[i]) << i;
        EXPECT_EQ(all[i].timeMs, times[i]) << i;
        if (i > 0) {
            EXPECT_GT(all[i].id, all[i - 1].id);
        }
    }
    EXPECT_EQ(all[1].note, "stale");
    EXPECT_TRUE(all[0].note.isEmpty());
    EXPECT_EQ(all[2].value, QByteArray("\0\xff", 2));
    EXPECT_EQ(all[2].quality, 4);
    // Read on from a change, a few at a time.
    QVector<StoredChange> next;
    QString error;
    ASSERT_TRUE(s.read(all[1].id, 2, &next, &error));
    ASSERT_EQ(next.size(), 2);
    EXPECT_EQ(next[0].id, all[2].id);
    EXPECT_EQ(next[1].id, all[3].id);
}

TEST_F(ChangeStoreTest, DeletesWhatWasAcknowledgedAndNeverGivesAnIdTwice) {
    ChangeStore s;
    openStore(s);
    append(s, {change(1, "a", 1, "1"), change(2, "a", 1, "2"), change(3, "a", 1, "3")});
    QVector<StoredChange> all = readAll(s);
    QVector<StoredChange> none;
    QString error;
    // A deletion and new changes in one transaction.
    QVector<StoredChange> more{change(4, "b", 1, "4")};
    ASSERT_TRUE(s.apply(&more, {all[0].id, all[2].id}, &error));
    all = readAll(s);
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].value, "2");
    EXPECT_EQ(all[1].value, "4");
    const qint64 highest = all[1].id;
    ASSERT_TRUE(s.apply(&none, {all[0].id, all[1].id}, &error));
    EXPECT_EQ(s.count(), 0);
    // Emptied, the store still counts on: a reader that stopped at `highest` misses nothing.
    append(s, {change(5, "a", 1, "5")});
    all = readAll(s);
    ASSERT_EQ(all.size(), 1);
    EXPECT_GT(all[0].id, highest);
}

TEST_F(ChangeStoreTest, IsInWriteAheadLogModeAndSurvivesAKillMidWrite) {
    // A child writes batches and is killed without closing anything, as SIGKILL leaves a host.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ChangeStore s;
        QString error;
        if (!s.open(path(), kOwner, StoreBounds(), &error)) _exit(3);
        for (int b = 0; b < 20; ++b) {
            QVector<StoredChange> batch;
            for (int i = 0; i < 50; ++i)
                batch.append(change(b * 50 + i, "Counter", 1, QByteArray::number(b * 50 + i)));
            if (!s.apply(&batch, {}, &error)) _exit(4);
        }
        raise(SIGKILL);
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // What the killed host committed sits in the log beside the database.
    EXPECT_TRUE(QFileInfo(path() + "-wal").size() > 0);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    ChangeStore s;
    openStore(s);
    const QVector<StoredChange> all = readAll(s);
    ASSERT_EQ(all.size(), 1000);
    for (int i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].value, QByteArray::number(i)) << i;
}

TEST_F(ChangeStoreTest, BelongsToOneLineAndOneHostAtATime) {
    ChangeStore first;
    openStore(first);
    append(first, {change(1, "a", 1, "1")});
    // A second host of the line, while the first holds it.
    ChangeStore second;
    QString error;
    EXPECT_FALSE(second.open(path(), kOwner, StoreBounds(), &error));
    EXPECT_NE(error.indexOf("another tessal-host holds it"), -1) << error.toStdString();
    first.close();
    // Another line's host.
    EXPECT_FALSE(second.open(path(), "json site/line2", StoreBounds(), &error));
    EXPECT_NE(error.indexOf("holds the changes of json site/line1, not of json site/line2"), -1)
        << error.toStdString();
    // Its own host once the first let go, with the change it left.
    openStore(second);
    EXPECT_EQ(second.count(), 1);
    // A file that is no store is refused with a reason, not read.
    second.close();
    const QString other = dir.filePath("notes.txt");
    QFile f(other);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'x'));
    f.close();
    ChangeStore bad;
    EXPECT_FALSE(bad.open(other, kOwner, StoreBounds(), &error));
    EXPECT_NE(error.indexOf("notes.txt"), -1) << error.toStdString();
    EXPECT_FALSE(bad.isOpen());
}

TEST_F(ChangeStoreTest, DropsTheOldestBeyondTheAgeBoundInOrderOfArrival) {
    StoreBounds bounds;
    bounds.maxAgeMs = 1000;
    ChangeStore s;
    openStore(s, bounds);
    // 100 and 200 are old; 5000 is new; 300 came after it and stays (the first change within
    // the bound ends the drop: a clock set back does not take newer changes with it).
    append(s, {change(100, "a", 1, "1"), change(200, "a", 1, "2"), change(5000, "a", 1, "3"),
               change(300, "a", 1, "4")});
    quint64 byAge = 0, bySize = 0;
    QString error;
    ASSERT_TRUE(s.enforceBounds(5500, &byAge, &bySize, &error)) << error.toStdString();
    EXPECT_EQ(byAge, 2u);
    EXPECT_EQ(bySize, 0u);
    const QVector<StoredChange> rest = readAll(s);
    ASSERT_EQ(rest.size(), 2);
    EXPECT_EQ(rest[0].value, "3");
    EXPECT_EQ(rest[1].value, "4");
    EXPECT_EQ(s.count(), 2);
}

TEST_F(ChangeStoreTest, DropsTheOldestBeyondTheSizeBoundAndGivesTheSpaceBackWhenEmptied) {
    StoreBounds bounds;
    bounds.maxBytes = 1 << 20;
    ChangeStore s;
    openStore(s, bounds);
    const QByteArray value(200, 'v');
    int total = 0;
    quint64 byAge = 0, bySize = 0;
    QString error;
    // Four times what fits, the bounds kept after every batch as the worker does.
    while (total < 4 * (1 << 20) / 200) {
        QVector<StoredChange> batch;
        for (int i = 0; i < 500; ++i, ++total)
            batch.append(change(1000 + total, "Counter", 1, value + QByteArray::number(total)));
        ASSERT_TRUE(s.apply(&batch, {}, &error)) << error.toStdString();
        ASSERT_TRUE(s.enforceBounds(2000, &byAge, &bySize, &error)) << error.toStdString();
        EXPECT_LE(s.bytesUsed(), bounds.maxBytes);
    }
    EXPECT_EQ(byAge, 0u);
    EXPECT_GT(bySize, 0u);
    const QVector<StoredChange> rest = readAll(s);
    ASSERT_EQ(quint64(rest.size()) + bySize, quint64(total));
    // The newest stay, unbroken, and most of the bound holds changes.
    for (int i = 0; i < rest.size(); ++i)
        EXPECT_EQ(rest[i].value, value + QByteArray::number(total - rest.size() + i)) << i;
    EXPECT_GT(s.bytesUsed(), bounds.maxBytes * 9 / 10);
    const qint64 fullFile = QFileInfo(path()).size() + QFileInfo(path() + "-wal").size();
    EXPECT_LT(fullFile, bounds.maxBytes + host::kWalLimitBytes + (256 << 10));
    // Everything forwarded: the file gives its pages back.
    QVector<qint64> ids;
    for (const StoredChange& c : rest) ids.append(c.id);
    QVector<StoredChange> none;
    ASSERT_TRUE(s.apply(&none, ids, &error));
    EXPECT_EQ(s.count(), 0);
    s.close();
    EXPECT_LT(QFileInfo(path()).size(), 64 << 10);
}
