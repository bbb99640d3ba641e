#include "base/private_directory.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t PRIVATE_MODE = 0700;

QString system_reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool refuse(const QString& path, const QString& why, QString* error)
{
    *error = QStringLiteral("refusing %1: %2").arg(path, why);
    return false;
}

bool make_parents(const QString& path, QString* error)
{
    const std::filesystem::path parent = std::filesystem::path(QFile::encodeName(path).toStdString()).parent_path();
    if (parent.empty())
        return true;
    std::error_code code;
    std::filesystem::create_directories(parent, code);
    if (code)
        *error = QString::fromLocal8Bit(code.message().c_str());
    return !code;
}

// Another user who may write to the parent (without the sticky bit) can rename our directory away
// and put one of their own in its place between our check and our use.
bool parent_is_shared_unsafely(const QString& path)
{
    struct stat parent {};
    const QString folder = QFileInfo(path).absolutePath();
    if (::stat(QFile::encodeName(folder).constData(), &parent) != 0)
        return false;  // the directory itself was just opened, so this does not happen in practice
    return (parent.st_mode & S_IWOTH) && !(parent.st_mode & S_ISVTX);
}

}  // namespace

bool prepare_private_directory(const QString& path, QString* error)
{
    if (!make_parents(path, error))
        return false;
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), PRIVATE_MODE) != 0 && errno != EEXIST) {
        *error = system_reason(errno);
        return false;
    }

    struct stat link {};
    if (::lstat(native.constData(), &link) != 0) {
        *error = system_reason(errno);
        return false;
    }
    if (S_ISLNK(link.st_mode))
        return refuse(path, QStringLiteral("it is a symbolic link"), error);
    if (!S_ISDIR(link.st_mode))
        return refuse(path, QStringLiteral("it is not a directory"), error);

    // From here on the checks and the change of mode go through one descriptor, so that a
    // directory swapped in meanwhile is never the one that gets checked or changed.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return refuse(path, system_reason(errno), error);
    struct stat own {};
    bool usable = false;
    if (::fstat(fd, &own) != 0)
        *error = system_reason(errno);
    else if (own.st_uid != ::geteuid())
        refuse(path, QStringLiteral("it belongs to another user (uid %1)").arg(own.st_uid), error);
    else if (parent_is_shared_unsafely(path))
        refuse(path, QStringLiteral("its parent directory may be changed by every user"), error);
    else if ((own.st_mode & 07777) != PRIVATE_MODE && ::fchmod(fd, PRIVATE_MODE) != 0)
        refuse(path, QStringLiteral("cannot make it private: ") + system_reason(errno), error);
    else
        usable = true;
    ::close(fd);
    return usable;
}
