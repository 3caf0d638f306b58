// SPDX-License-Identifier: MIT
// The store on disk for the time without a broker: every change of value or quality that a
// bridge could not publish, with the time it changed, in order of arrival, kept in an SQLite
// database (write-ahead log) until the broker has acknowledged it.
//
//   changes(id, ts, key, quality, value, note)   id: the order of arrival (never reused);
//                                                ts: ms since 1970 UTC; key: what changed, as a
//                                                number of keys(id, key)
//   keys(id, key)                                a label, or a device's metric (the bridge says)
//   meta(key, value)                             the format, and the owner: the line's prefix
//                                                (or Sparkplug node) that fills the store
//
// What a change's key, quality, value and note mean is the bridge's own (JSON topics and
// Sparkplug B each keep theirs); the store only keeps them in order. A store belongs to one
// owner: another line's host refuses to open it, and a second host of the same line, while the
// first holds it, too.
//
// Two bounds, both checked by enforceBounds: the changes held take at most maxBytes of the
// database (pages in use; the file grows to about that, with at most kWalLimitBytes of
// write-ahead log beside it), and none is older than maxAgeMs. What goes beyond is dropped,
// oldest first, and counted.
//
// The class is a plain wrapper of one SQLite connection: not thread-safe, every call waits for
// the disk. The worker of store/store_and_forward.h calls it on a thread of its own.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

struct sqlite3;
struct sqlite3_stmt;

namespace host {

struct StoredChange {
    qint64 id = 0;      // given by the store: a later change has a higher id
    qint64 timeMs = 0;  // when it changed, ms since 1970 UTC
    QString key;        // what changed
    int quality = 0;
    QByteArray value;
    QString note;  // empty: none
};

struct StoreBounds {
    qint64 maxBytes = qint64(256) << 20;
    qint64 maxAgeMs = qint64(7) * 24 * 3600 * 1000;
};

// The write-ahead log is cut back to this after each checkpoint.
constexpr qint64 kWalLimitBytes = qint64(4) << 20;

class ChangeStore {
public:
    ChangeStore() = default;
    ~ChangeStore();
    ChangeStore(const ChangeStore&) = delete;
    ChangeStore& operator=(const ChangeStore&) = delete;

    // Opens the store at `path`, or makes it: write-ahead log, the owner checked (or set, in a
    // new store) and the file locked against a second host. False with *error otherwise.
    bool open(const QString& path, const QString& owner, const StoreBounds& bounds, QString* error);
    void close();
    bool isOpen() const { return db_ != nullptr; }
    const QString& path() const { return path_; }

    // In one transaction: appends `added` in their order (their ids are set) and deletes the
    // changes with the ids in `removed`. False with *error (the disk full, say), nothing done.
    bool apply(QVector<StoredChange>* added, const QVector<qint64>& removed, QString* error);
    // The oldest changes with an id above `after`, at most `limit` of them, in order.
    bool read(qint64 after, int limit, QVector<StoredChange>* out, QString* error);

    // Drops the oldest changes while any is older than the age bound (judged in order of
    // arrival: the first within it ends the drop), then while the changes take more than the
    // size bound. The counts go to *byAge and *bySize.
    bool enforceBounds(qint64 nowMs, quint64* byAge, quint64* bySize, QString* error);

    // Changes held.
    qint64 count() const { return count_; }
    // Bytes of the database its pages in use take.
    qint64 bytesUsed();
    // The id of the last change appended (0: none ever).
    qint64 lastId() const { return lastId_; }
    const StoreBounds& bounds() const { return bounds_; }

private:
    bool exec(const char* sql, QString* error);
    bool prepare(sqlite3_stmt** stmt, const char* sql, QString* error);
    QString lastError() const;
    qint64 pragma(const char* name);
    bool keyId(const QString& key, qint64* id, QString* error);
    // Deletes the `n` oldest changes; how many went.
    bool dropOldest(qint64 n, qint64* dropped, QString* error);
    bool dropBefore(qint64 id, qint64* dropped, QString* error);

    sqlite3* db_ = nullptr;
    int lockFd_ = -1;
    QString path_;
    StoreBounds bounds_;
    qint64 count_ = 0;
    qint64 lastId_ = 0;
    QHash<QString, qint64> keys_;
    QHash<qint64, QString> keyNames_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* insertKey_ = nullptr;
};

}  // namespace host
