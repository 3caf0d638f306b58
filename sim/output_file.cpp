#include "output_file.h"

#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plcsim {

namespace {

bool fail(const QString& path, const QString& why, QString* error)
{
    *error = path + ": " + why;
    return false;
}

QString lastError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Into a device, FIFO, socket or stream, as it stands.
bool writeStraight(const QString& path, const QByteArray& data, QString* error)
{
    const QByteArray name = path.toLocal8Bit();
    // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of blocking the exit
    const int fd = ::open(name.constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(path, errno == ENXIO ? QStringLiteral("no reader") : lastError(), error);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, std::size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const QString why = lastError();
            ::close(fd);
            return fail(path, why, error);
        }
        done += n;
    }
    if (::close(fd) != 0)
        return fail(path, lastError(), error);
    return true;
}

}  // namespace

bool writeOutputFile(const QString& path, const QByteArray& data, QString* error)
{
    struct stat st {};
    const QByteArray name = path.toLocal8Bit();
    if (::stat(name.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return fail(path, QStringLiteral("is a directory"), error);
        if (!S_ISREG(st.st_mode))
            return writeStraight(path, data, error);
    } else if (errno != ENOENT) {
        return fail(path, lastError(), error);
    }
    // a regular file or nothing: QSaveFile writes beside the final file (of a symbolic link: beside
    // its target) and renames into place; it never writes into the final file directly
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        return fail(path, file.errorString(), error);
    return true;
}

}  // namespace plcsim
