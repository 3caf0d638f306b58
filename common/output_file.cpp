// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#if defined(Q_OS_UNIX)
#    include <cerrno>
#    include <cstdio>
#    include <cstring>

#    include <fcntl.h>
#    include <sys/stat.h>
#    include <unistd.h>
#endif

namespace nt {

namespace {

bool fail(const QString& path, const QString& why, QString* error) {
    if (error) *error = QStringLiteral("%1: %2").arg(path, why);
    return false;
}

#if defined(Q_OS_UNIX)

mode_t currentUmask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

bool writeAll(int fd, const QByteArray& data) {
    const char* p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

// A device, FIFO, socket or stream: written as it is.
bool writeStraight(const QString& path, const QByteArray& data, QString* error) {
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking open: a FIFO without a reader fails at once (ENXIO) instead of waiting.
    const int fd = ::open(name.constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return fail(path,
                    err == ENXIO ? QStringLiteral("no process reads this FIFO") : errnoText(err),
                    error);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const bool ok = writeAll(fd, data);
    const int err = errno;
    ::close(fd);
    return ok ? true : fail(path, errnoText(err), error);
}

// A regular file or nothing: a temporary file beside it, then renamed or linked into place.
bool writeAtomically(const QString& path, const QByteArray& data, bool exists, mode_t mode,
                     QString* error) {
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp = target + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail(path, errnoText(errno), error);
    // mkstemp makes the file private; it gets the mode of the file it replaces, or the mode a new
    // file would get.
    ::fchmod(fd, exists ? (mode & 07777) : (0666 & ~currentUmask()));
    bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) {
        if (exists) {
            // Only a regular file is ever replaced: look again right before.
            struct stat st {};
            if (::lstat(target.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
                ::unlink(temp.constData());
                return fail(path, QStringLiteral("is no longer a regular file; not replaced"),
                            error);
            }
            ok = ::rename(temp.constData(), target.constData()) == 0;
            err = errno;
        } else {
            // link() never replaces: something that appeared meanwhile stays as it is.
            ok = ::link(temp.constData(), target.constData()) == 0;
            err = errno;
            ::unlink(temp.constData());
            if (!ok) return fail(path, errnoText(err), error);
            return true;
        }
    }
    if (!ok) {
        ::unlink(temp.constData());
        return fail(path, errnoText(err), error);
    }
    return true;
}

// A regular file is replaced only where its user may write it: renaming over a file needs
// only the folder's permission, which would let a run replace a file its user made read-only.
// The check is the system's for the effective user; the super-user, whom the system lets write
// anything, is held to the file's owner write bit instead, as careful tools do.
bool mayReplace(const QString& path, mode_t mode, QString* error) {
    const QByteArray name = QFile::encodeName(path);
    const bool root = ::geteuid() == 0;
    if (root) {
        if (mode & S_IWUSR) return true;
    } else if (::faccessat(AT_FDCWD, name.constData(), W_OK, AT_EACCESS) == 0) {
        return true;
    } else if (errno != EACCES && errno != EPERM && errno != EROFS) {
        return fail(path, errnoText(errno), error);
    }
    if (root || (mode & 0222) == 0) {
        const QString octal = QString::number(mode & 07777, 8).rightJustified(4, QLatin1Char('0'));
        return fail(path, QStringLiteral("is read-only (mode %1); not replaced").arg(octal), error);
    }
    return fail(path, QStringLiteral("may not be written by this user; not replaced"), error);
}

bool isStreamAlias(const QString& path) {
    return path == QLatin1String("/dev/stdout") || path == QLatin1String("/dev/stderr") ||
           path.startsWith(QLatin1String("/dev/fd/")) || path.startsWith(QLatin1String("/proc/"));
}

#endif

}  // namespace

bool writeOutputFile(const QString& path, const QByteArray& data, QString* error) {
    if (path.isEmpty()) return fail(path, QStringLiteral("no file name"), error);
#if defined(Q_OS_UNIX)
    QString real = path;
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno != ENOENT) return fail(path, errnoText(errno), error);
        return writeAtomically(path, data, false, 0, error);
    }
    if (S_ISLNK(st.st_mode)) {
        if (isStreamAlias(path)) return writeStraight(path, data, error);
        if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
            if (errno != ENOENT) return fail(path, errnoText(errno), error);
            return fail(path, QStringLiteral("is a symbolic link to nothing; not followed"), error);
        }
        if (!S_ISREG(st.st_mode))
            return S_ISDIR(st.st_mode) ? fail(path, QStringLiteral("is a directory"), error)
                                       : writeStraight(path, data, error);
        real = QFileInfo(path).canonicalFilePath();
        if (real.isEmpty())
            return fail(path, QStringLiteral("cannot follow the symbolic link"), error);
        if (!mayReplace(path, st.st_mode, error)) return false;
        if (!writeAtomically(real, data, true, st.st_mode, error)) return false;
        return true;
    }
    if (S_ISDIR(st.st_mode)) return fail(path, QStringLiteral("is a directory"), error);
    if (!S_ISREG(st.st_mode)) return writeStraight(path, data, error);
    if (!mayReplace(path, st.st_mode, error)) return false;
    return writeAtomically(path, data, true, st.st_mode, error);
#else
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        return fail(path, file.errorString(), error);
    return true;
#endif
}

}  // namespace nt
