// Writing a private file on POSIX systems: mkostemp beside the target, fsync, rename, then the
// directory synced.
#include "base/private_file.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const QString& what, const QString& path, const QString& reason)
{
    throw std::runtime_error(QStringLiteral("cannot %1 %2: %3").arg(what, path, reason).toStdString());
}

// The rename lives in the directory: until that is on disk, a power loss can bring the old file back.
void sync_directory_of(const QString& path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail(QStringLiteral("open the directory of"), path, QString::fromLocal8Bit(std::strerror(errno)));
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced)
        fail(QStringLiteral("sync the directory of"), path, QString::fromLocal8Bit(std::strerror(error)));
}

}  // namespace

void write_private_file(const QString& path, const QByteArray& contents, FileLife life)
{
    // mkostemp creates the file with mode 0600 and O_EXCL, whatever the umask says.
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        fail(QStringLiteral("create a file beside"), path, QString::fromLocal8Bit(std::strerror(errno)));

    const char* data = contents.constData();
    qint64 left = contents.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.constData());
            fail(QStringLiteral("write"), path, QString::fromLocal8Bit(std::strerror(error)));
        }
        data += written;
        left -= written;
    }
    const bool synced = life == FileLife::Transient || ::fsync(fd) == 0;
    const int sync_error = errno;
    if (::close(fd) != 0 || !synced) {
        const int error = synced ? errno : sync_error;
        ::unlink(temporary.constData());
        fail(QStringLiteral("write"), path, QString::fromLocal8Bit(std::strerror(error)));
    }
    if (std::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        fail(QStringLiteral("replace"), path, QString::fromLocal8Bit(std::strerror(error)));
    }
    if (life == FileLife::Lasting)
        sync_directory_of(path);
}
