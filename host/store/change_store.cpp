// SPDX-License-Identifier: MIT
#include "store/change_store.h"

#include <sqlite3.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

// Keeps changes in an SQLite file in order of arrival, so that they outlive the process until the
// caller removes them or a bound drops them. Opening takes a file lock, checks whose store it is
// and loads the keys, the row count and the highest id into memory; the other methods rely on
// these and keep them in step with the tables. Changes are added and removed in one transaction,
// read by ascending id, and dropped oldest first by age, then by size. The connection has no mutex
// and its prepared statements are shared, so calls from several threads must not overlap.
constexpr const char* kFormat = "1";
// The size bound is kept by dropping down to this share of it, so that one drop makes room for
// many changes rather than one.
constexpr double kDropTo = 0.98;

QString errnoText() { return QString::fromLocal8Bit(strerror(errno)); }

}  // namespace

ChangeStore::~ChangeStore() { close(); }

// SQLite keeps only the error of the latest call on the connection, so this has to be read before
// another call replaces it.
QString ChangeStore::lastError() const {
    return db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QStringLiteral("not open");
}

bool ChangeStore::exec(const char* sql, QString* error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    *error = QString::fromUtf8(message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return false;
}

// For the statements kept while the store is open and for short-lived ones alike; the caller
// finalizes what it gets. The tables a statement names must exist already, since SQLite resolves
// them here.
bool ChangeStore::prepare(sqlite3_stmt** stmt, const char* sql, QString* error) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) == SQLITE_OK)
        return true;
    *error = lastError();
    return false;
}

qint64 ChangeStore::pragma(const char* name) {
    const QByteArray sql = QByteArray("PRAGMA ") + name;
    sqlite3_stmt* stmt = nullptr;
    qint64 value = -1;
    if (sqlite3_prepare_v2(db_, sql.constData(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

bool ChangeStore::open(const QString& path, const QString& owner, const StoreBounds& bounds,
                       QString* error) {
    close();
    path_ = path;
    bounds_ = bounds;
    const QByteArray file = path.toLocal8Bit();
    // The reason is passed in as finished text, so a message from lastError() is taken before
    // close() discards the connection it came from.
    auto fail = [&](const QString& why) {
        *error = QStringLiteral("the store %1: %2").arg(path, why);
        close();
        return false;
    };
    // A lock of its own (flock, which SQLite's locks do not touch), held while the store is
    // open: a second host of the line would interleave its changes with ours.
    lockFd_ = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) return fail(QStringLiteral("cannot open it: %1").arg(errnoText()));
    // LOCK_NB makes a second host fail at once instead of waiting. The kernel drops the lock when
    // the process ends, even by a crash, so no stale lock has to be cleared by hand.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return fail(QStringLiteral("another tessal-host holds it (one store per line)"));
        return fail(QStringLiteral("cannot lock it: %1").arg(errnoText()));
    }
    if (sqlite3_open_v2(file.constData(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        return fail(lastError());
    // A reader (sqlite3 on the command line, say) holds a lock for moments at most.
    sqlite3_busy_timeout(db_, 5000);
    QString why;
    // Pages freed by forwarded changes go back to the file system once the store is empty
    // (auto_vacuum must be chosen before the first table).
    if (!exec("PRAGMA auto_vacuum=INCREMENTAL", &why)) return fail(why);
    {
        sqlite3_stmt* stmt = nullptr;
        QString mode;
        if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            mode = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        const QString err = lastError();
        sqlite3_finalize(stmt);
        if (mode.isEmpty()) return fail(err);
        if (mode != QLatin1String("wal"))
            return fail(QStringLiteral("its file system does not take a write-ahead log (journal "
                                       "mode %1)")
                            .arg(mode));
    }
    // Every commit reaches the file before the next pass: a crash of the host loses nothing
    // committed (a power loss may take the last commits back, as WAL with NORMAL has it).
    const QByteArray walLimit =
        QByteArray("PRAGMA journal_size_limit=") + QByteArray::number(kWalLimitBytes);
    // The size limit makes SQLite cut the log file back after a checkpoint; without it the file
    // would stay at the largest size it ever reached.
    if (!exec("PRAGMA synchronous=NORMAL", &why) || !exec(walLimit.constData(), &why))
        return fail(why);
    // AUTOINCREMENT keeps the id of a deleted change from being given out again, so a reader that
    // goes on after the last id it saw does not miss a new change. A change holds the number of
    // its key, and the text is stored once in keys.
    if (!exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) "
              "WITHOUT ROWID;"
              "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, key TEXT NOT NULL "
              "UNIQUE);"
              "CREATE TABLE IF NOT EXISTS changes(id INTEGER PRIMARY KEY AUTOINCREMENT, "
              "ts INTEGER NOT NULL, key INTEGER NOT NULL, quality INTEGER NOT NULL, "
              "value BLOB NOT NULL, note TEXT);",
              &why))
        return fail(why);

    // The owner and the format: a store written by another line, or by a later release, is not
    // read as if it were this one's.
    QHash<QString, QString> meta;
    {
        sqlite3_stmt* stmt = nullptr;
        if (!prepare(&stmt, "SELECT key, value FROM meta", &why)) return fail(why);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            meta.insert(
                QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))),
                QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))));
        sqlite3_finalize(stmt);
    }
    if (meta.contains(QStringLiteral("format")) &&
        meta.value(QStringLiteral("format")) != QLatin1String(kFormat))
        return fail(QStringLiteral("it is of format %1, which this tessal-host does not read")
                        .arg(meta.value(QStringLiteral("format"))));
    if (meta.contains(QStringLiteral("owner")) && meta.value(QStringLiteral("owner")) != owner)
        return fail(QStringLiteral("it holds the changes of %1, not of %2: give each line a store "
                                   "of its own")
                        .arg(meta.value(QStringLiteral("owner")), owner));
    // Only a new store has no meta rows. Format and owner go in with a single INSERT, so a crash
    // cannot leave one without the other.
    if (meta.isEmpty()) {
        sqlite3_stmt* stmt = nullptr;
        if (!prepare(&stmt, "INSERT INTO meta(key, value) VALUES ('format', ?1), ('owner', ?2)",
                     &why))
            return fail(why);
        const QByteArray o = owner.toUtf8();
        sqlite3_bind_text(stmt, 1, kFormat, -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, o.constData(), o.size(), SQLITE_TRANSIENT);
        const int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) return fail(lastError());
    }

    {
        // Nothing here deletes from keys, so once loaded the two maps cover every key a stored
        // change refers to, and read needs no join.
        sqlite3_stmt* stmt = nullptr;
        if (!prepare(&stmt, "SELECT id, key FROM keys", &why)) return fail(why);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const qint64 id = sqlite3_column_int64(stmt, 0);
            const QString key =
                QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
            keys_.insert(key, id);
            keyNames_.insert(id, key);
        }
        sqlite3_finalize(stmt);
        // The rows are counted once here; afterwards count_ is adjusted with each insert and
        // delete. An empty table gives 0 for the highest id, which is below any id SQLite assigns.
        if (!prepare(&stmt, "SELECT count(*), coalesce(max(id), 0) FROM changes", &why))
            return fail(why);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            count_ = sqlite3_column_int64(stmt, 0);
            lastId_ = sqlite3_column_int64(stmt, 1);
        }
        // sqlite3_finalize returns the error of the last step, so a failed count is noticed here
        // although the step above only looks for a row.
        const int rc = sqlite3_finalize(stmt);
        if (rc != SQLITE_OK) return fail(lastError());
    }
    if (!prepare(&insert_,
                 "INSERT INTO changes(ts, key, quality, value, note) VALUES (?1, ?2, ?3, ?4, ?5)",
                 &why) ||
        !prepare(&remove_, "DELETE FROM changes WHERE id = ?1", &why) ||
        !prepare(&select_,
                 "SELECT id, ts, key, quality, value, note FROM changes WHERE id > ?1 ORDER BY "
                 "id LIMIT ?2",
                 &why) ||
        !prepare(&insertKey_, "INSERT INTO keys(key) VALUES (?1)", &why))
        return fail(why);
    return true;
}

// Can be called on a store that is closed or only partly open, as the destructor and a failed open
// do: finalizing a null statement does nothing, and the other handles are tested first.
void ChangeStore::close() {
    // Statements go before the connection, because sqlite3_close refuses to close one that still
    // has unfinalized statements.
    for (sqlite3_stmt** s : {&insert_, &remove_, &select_, &insertKey_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    // After SQLite let go of the file: closing any descriptor of a file ends the process's
    // POSIX locks on it, SQLite's among them.
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    keys_.clear();
    keyNames_.clear();
    count_ = 0;
    lastId_ = 0;
}

// Looks in the cache first and inserts the key only when it is new. The insert belongs to the
// caller's transaction but the cache does not, so a caller that rolls back must take the new entry
// out again.
bool ChangeStore::keyId(const QString& key, qint64* id, QString* error) {
    const auto it = keys_.constFind(key);
    if (it != keys_.constEnd()) {
        *id = it.value();
        return true;
    }
    const QByteArray k = key.toUtf8();
    sqlite3_reset(insertKey_);
    sqlite3_bind_text(insertKey_, 1, k.constData(), k.size(), SQLITE_TRANSIENT);
    if (sqlite3_step(insertKey_) != SQLITE_DONE) {
        *error = lastError();
        return false;
    }
    *id = sqlite3_last_insert_rowid(db_);
    keys_.insert(key, *id);
    keyNames_.insert(*id, key);
    return true;
}

// All or nothing: on success each added change has its id; on failure the ids are set to 0 and
// neither the table nor count_ has changed. Ids in `removed` that no longer exist are no error.
bool ChangeStore::apply(QVector<StoredChange>* added, const QVector<qint64>& removed,
                        QString* error) {
    if (!db_) {
        *error = lastError();
        return false;
    }
    if (added->isEmpty() && removed.isEmpty()) return true;
    // IMMEDIATE takes the write lock at the start, so a conflict with another connection shows up
    // here, after the busy timeout, and not halfway through the inserts.
    if (!exec("BEGIN IMMEDIATE", error)) return false;
    QVector<QString> newKeys;  // taken back from the cache if the transaction fails
    qint64 removedCount = 0;
    bool ok = true;
    for (StoredChange& c : *added) {
        qint64 key = 0;
        // Has to be asked before keyId, which puts an unknown key into the cache.
        const bool known = keys_.contains(c.key);
        if (!keyId(c.key, &key, error)) {
            ok = false;
            break;
        }
        if (!known) newKeys.append(c.key);
        sqlite3_reset(insert_);
        sqlite3_bind_int64(insert_, 1, c.timeMs);
        sqlite3_bind_int64(insert_, 2, key);
        sqlite3_bind_int(insert_, 3, c.quality);
        // SQLITE_STATIC avoids a copy: the bytes belong to `added`, which is not changed until the
        // step is done. The note below is a local of this iteration, so SQLite is told to copy it.
        sqlite3_bind_blob(insert_, 4, c.value.constData(), c.value.size(), SQLITE_STATIC);
        const QByteArray note = c.note.toUtf8();
        // Resetting a statement keeps its bindings, so an empty note is bound as NULL explicitly;
        // otherwise the row would get the note of the change before it.
        if (c.note.isEmpty())
            sqlite3_bind_null(insert_, 5);
        else
            sqlite3_bind_text(insert_, 5, note.constData(), note.size(), SQLITE_TRANSIENT);
        if (sqlite3_step(insert_) != SQLITE_DONE) {
            *error = lastError();
            ok = false;
            break;
        }
        c.id = sqlite3_last_insert_rowid(db_);
    }
    for (int i = 0; ok && i < removed.size(); ++i) {
        sqlite3_reset(remove_);
        sqlite3_bind_int64(remove_, 1, removed[i]);
        if (sqlite3_step(remove_) != SQLITE_DONE) {
            *error = lastError();
            ok = false;
            break;
        }
        // Counts rows really deleted: an id that is already gone adds 0, which keeps count_ equal
        // to the table.
        removedCount += sqlite3_changes(db_);
    }
    sqlite3_reset(insert_);
    sqlite3_reset(remove_);
    if (ok) ok = exec("COMMIT", error);
    if (!ok) {
        QString ignored;
        exec("ROLLBACK", &ignored);
        // The rollback took these rows out of keys as well. A cached number left behind would
        // refer to no row, or later to a different key that was given the same number.
        for (const QString& k : newKeys) keyNames_.remove(keys_.take(k));
        for (StoredChange& c : *added) c.id = 0;
        return false;
    }
    count_ += added->size() - removedCount;
    if (!added->isEmpty()) lastId_ = added->constLast().id;
    // An empty store hands its pages back to the file system: the file shrinks to its start.
    if (count_ == 0 && removedCount > 0) {
        QString ignored;
        // The changes are already committed, so a failure here only leaves the file larger and is
        // not reported.
        exec("PRAGMA incremental_vacuum", &ignored);
    }
    return true;
}

// Pages through the store: pass 0 first, then the last id received. With ids 5, 6 and 9, after = 6
// gives only 9. An empty result with true means there is nothing further.
bool ChangeStore::read(qint64 after, int limit, QVector<StoredChange>* out, QString* error) {
    out->clear();
    if (!db_) {
        *error = lastError();
        return false;
    }
    sqlite3_reset(select_);
    sqlite3_bind_int64(select_, 1, after);
    sqlite3_bind_int(select_, 2, limit);
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
        StoredChange c;
        c.id = sqlite3_column_int64(select_, 0);
        c.timeMs = sqlite3_column_int64(select_, 1);
        c.key = keyNames_.value(sqlite3_column_int64(select_, 2));
        c.quality = sqlite3_column_int(select_, 3);
        c.value = QByteArray(static_cast<const char*>(sqlite3_column_blob(select_, 4)),
                             sqlite3_column_bytes(select_, 4));
        if (sqlite3_column_type(select_, 5) != SQLITE_NULL)
            c.note =
                QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(select_, 5)),
                                  sqlite3_column_bytes(select_, 5));
        out->append(c);
    }
    // Ends the read at once; a statement left in the middle would hold its snapshot and keep a
    // checkpoint from resetting the log.
    sqlite3_reset(select_);
    // An error may come after some rows, so a partial list is cleared and not handed out.
    if (rc != SQLITE_DONE) {
        *error = lastError();
        out->clear();
        return false;
    }
    return true;
}

// Free pages are left out because a delete moves pages to the free list without shrinking the
// file. With 1000 pages of 4096 bytes, 200 of them free, this gives 800 * 4096 = 3276800. The log
// file is not counted.
qint64 ChangeStore::bytesUsed() {
    if (!db_) return 0;
    return (pragma("page_count") - pragma("freelist_count")) * pragma("page_size");
}

// The change with this very id goes too. The delete is a transaction of its own, and count_
// follows only once it has succeeded.
bool ChangeStore::dropBefore(qint64 id, qint64* dropped, QString* error) {
    sqlite3_stmt* stmt = nullptr;
    if (!prepare(&stmt, "DELETE FROM changes WHERE id <= ?1", error)) return false;
    sqlite3_bind_int64(stmt, 1, id);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
        *error = lastError();
        return false;
    }
    *dropped = sqlite3_changes(db_);
    count_ -= *dropped;
    return true;
}

// Ids can have gaps, so the n-th oldest is looked up, not calculated: with ids 3, 5, 9 and n = 2,
// offset 1 finds 5, and 3 and 5 go. If there are fewer than n changes, no row is found and lastId_
// makes them all go. n must be at least 1.
bool ChangeStore::dropOldest(qint64 n, qint64* dropped, QString* error) {
    sqlite3_stmt* stmt = nullptr;
    if (!prepare(&stmt, "SELECT id FROM changes ORDER BY id LIMIT 1 OFFSET ?1", error))
        return false;
    sqlite3_bind_int64(stmt, 1, n - 1);
    const int rc = sqlite3_step(stmt);
    const qint64 last = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : lastId_;
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        *error = lastError();
        return false;
    }
    return dropBefore(last, dropped, error);
}

// Adds to *byAge and *bySize without resetting them, so they can be running totals. The drops are
// separate transactions: if a later one fails, the earlier ones stay done and counted.
bool ChangeStore::enforceBounds(qint64 nowMs, quint64* byAge, quint64* bySize, QString* error) {
    if (!db_ || count_ == 0) return db_ != nullptr;
    // Age: the oldest changes, in order of arrival, until the first that is within the bound.
    const qint64 cutoff = nowMs - bounds_.maxAgeMs;
    qint64 lastOld = 0;
    {
        sqlite3_stmt* stmt = nullptr;
        if (!prepare(&stmt, "SELECT id, ts FROM changes WHERE id > ?1 ORDER BY id LIMIT 512",
                     error))
            return false;
        bool more = true;
        while (more) {
            more = false;
            sqlite3_reset(stmt);
            sqlite3_bind_int64(stmt, 1, lastOld);
            int rows = 0;
            int rc = SQLITE_OK;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                ++rows;
                // Stops at the first change that is young enough, even if older times follow, as
                // after a clock set back. With a cutoff of 40000 and times 30000, 35000, 50000,
                // 20000, the first two go and the last stays for now. A time equal to the cutoff
                // is kept.
                if (sqlite3_column_int64(stmt, 1) >= cutoff) break;
                lastOld = sqlite3_column_int64(stmt, 0);
            }
            // Leaving by the break keeps rc at SQLITE_ROW, so another batch is read only when all
            // 512 rows were too old; it starts after lastOld.
            if (rc == SQLITE_DONE && rows == 512) more = true;
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                *error = lastError();
                sqlite3_finalize(stmt);
                return false;
            }
        }
        sqlite3_finalize(stmt);
    }
    if (lastOld > 0) {
        qint64 dropped = 0;
        if (!dropBefore(lastOld, &dropped, error)) return false;
        *byAge += quint64(dropped);
    }
    // Size: the oldest go until the rest fits, with some room to spare.
    for (int round = 0; round < 16 && count_ > 0; ++round) {
        const qint64 used = bytesUsed();
        if (used <= bounds_.maxBytes) break;
        // Assumes changes of average size. With 1100000 bytes used by 1000 changes and a bound of
        // 1000000, a change takes 1100 and the target is 980000, so 120000 / 1100 = 109 and one
        // more makes 110. Pages become free only when emptied, so the next round measures again.
        const double perChange = double(used) / double(count_);
        const qint64 n =
            qint64((double(used) - double(bounds_.maxBytes) * kDropTo) / perChange) + 1;
        qint64 dropped = 0;
        if (!dropOldest(qMin(n, count_), &dropped, error)) return false;
        *bySize += quint64(dropped);
        // Without progress another round would do the same, so the loop ends even if the bound is
        // still exceeded.
        if (dropped == 0) break;
    }
    return true;
}

}  // namespace host
