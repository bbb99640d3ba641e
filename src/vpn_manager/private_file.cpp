/*
 * Puts new contents in place in two builds, one for Windows and one for other systems. Outside
 * Windows the order is create, write, fsync, close, rename, then fsync of the folder; a failure up
 * to the rename deletes the temporary and leaves the old file untouched. A process killed midway
 * leaves its temporary behind, and remove_abandoned_temporaries finds such files by name.
 */
#include "private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <stdexcept>

#ifdef Q_OS_WIN
#include <QSaveFile>
#else
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

[[noreturn]] void fail(const QString& what, const QString& path, const QString& reason)
{
    throw std::runtime_error(QStringLiteral("cannot %1 %2: %3").arg(what, path, reason).toStdString());
}

}  // namespace

void remove_abandoned_temporaries(const QString& path)
{
    const QFileInfo target(path);
    // Escaping keeps the dots literal: for state.json, state.json.aB3xY9 matches and
    // state.json.old does not. The temporary of a write still under way matches too, so this must
    // not run beside one.
    const QRegularExpression temporary(
        QStringLiteral("\\A%1\\.[A-Za-z0-9]{6}\\z").arg(QRegularExpression::escape(target.fileName())));
    QDir folder = target.absoluteDir();
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (temporary.match(name).hasMatch())
            folder.remove(name);
}

#ifdef Q_OS_WIN

void write_private_file(const QString& path, const QByteArray& contents)
{
    // The file lives in the user's own profile, whose ACL already keeps other users out.
    QSaveFile file(path);
    // With the fallback off, open fails when no temporary can be created, rather than overwriting
    // the target in place.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("create"), path, file.errorString());
    // A short write skips commit, and QSaveFile then discards its temporary when destroyed.
    if (file.write(contents) != contents.size() || !file.commit())
        fail(QStringLiteral("write"), path, file.errorString());
}

#else

namespace {

// The rename lives in the directory: until that is on disk, a power loss can bring the old file back.
void sync_directory_of(const QString& path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail(QStringLiteral("open the directory of"), path, QString::fromLocal8Bit(std::strerror(errno)));
    const bool synced = ::fsync(fd) == 0;
    // Saved at once, because close may change errno.
    const int error = errno;
    ::close(fd);
    if (!synced)
        fail(QStringLiteral("sync the directory of"), path, QString::fromLocal8Bit(std::strerror(error)));
}

}  // namespace

void write_private_file(const QString& path, const QByteArray& contents)
{
    // mkostemp creates the file with mode 0600 and O_EXCL, whatever the umask says.
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    // The Xs are overwritten in place, so temporary then holds the real name for the unlink and
    // rename below.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        fail(QStringLiteral("create a file beside"), path, QString::fromLocal8Bit(std::strerror(errno)));

    const char* data = contents.constData();
    qint64 left = contents.size();
    // One write may take only part: of 10000 bytes, 4096 accepted leaves 5904 for the next round.
    // Empty contents skip the loop and give an empty file.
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
    // The data must be on disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    const bool synced = ::fsync(fd) == 0;
    const int sync_error = errno;
    // close comes first in the test so that the descriptor is released even after a failed fsync,
    // whose error is then the one reported.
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
    // A throw from here comes after the replacement: the new contents are already at path.
    sync_directory_of(path);
}

#endif
