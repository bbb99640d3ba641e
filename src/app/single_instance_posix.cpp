// One program per user on POSIX systems: flock on the file, and a socket in a private directory.
#include "app/single_instance.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char SOCKET_FILE_NAME[] = "instance.socket";
// A socket address holds 108 bytes on Linux and 104 on other Unix systems, the final NUL included.
constexpr int MAX_SOCKET_PATH_BYTES = 100;

// $XDG_RUNTIME_DIR when it is what the XDG specification promises: a directory of this user that
// nobody else may enter. Empty otherwise.
QString private_runtime_dir()
{
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!QDir::isAbsolutePath(dir))
        return QString();
    struct stat info {};
    if (::lstat(QFile::encodeName(dir).constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return QString();
    return dir;
}

bool fits_socket_address(const QString& path)
{
    return QFile::encodeName(path).size() < MAX_SOCKET_PATH_BYTES;
}

constexpr int LOCK_ATTEMPTS = 5;

bool same_file(int fd, const QByteArray& path)
{
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::stat(path.constData(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

struct SingleInstance::HeldLock {
    int fd = -1;
    QByteArray path;

    // The file goes while still locked; a launch that opened it just before takes its lock only to
    // find that the path no longer names it, and tries again.
    ~HeldLock()
    {
        ::unlink(path.constData());
        ::close(fd);
    }
};

// flock: the kernel drops the lock when the last descriptor of it closes, also when the process is
// killed. The file's content is only a note for people (the holder's PID).
SingleInstance::Claim SingleInstance::lock_file(const QString& path, LockHandle* held)
{
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return Claim::Unavailable;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? Claim::HeldByAnother : Claim::Unavailable;
        }
        if (!same_file(fd, native)) {
            ::close(fd);
            continue;
        }
        const QByteArray note = QByteArray::number(static_cast<qint64>(::getpid())) + '\n';
        if (::ftruncate(fd, 0) == 0) {
            [[maybe_unused]] const ssize_t written = ::write(fd, note.constData(), static_cast<size_t>(note.size()));
        }
        LockHandle lock(new HeldLock);
        lock->fd = fd;
        lock->path = native;
        *held = std::move(lock);
        return Claim::Acquired;
    }
    return Claim::Unavailable;
}

void SingleInstance::ReleaseLock::operator()(HeldLock* held) const
{
    delete held;
}

QString SingleInstance::socket_name(const QString& app_dir)
{
    const QString runtime_dir = private_runtime_dir();
    if (!runtime_dir.isEmpty()) {
        QString in_runtime_dir = QDir(runtime_dir).filePath(directory_digest_name(app_dir));
        if (fits_socket_address(in_runtime_dir))
            return in_runtime_dir;
    }
    const QString beside_lock = QDir(app_dir).absoluteFilePath(QLatin1String(SOCKET_FILE_NAME));
    return fits_socket_address(beside_lock) ? beside_lock : QString();
}

struct SingleInstance::Listener {
    QLocalServer server;
};

void SingleInstance::CloseListener::operator()(Listener* listener) const
{
    delete listener;
}

bool SingleInstance::start_listener(QString* error)
{
    auto started = std::unique_ptr<Listener, CloseListener>(new Listener);
    started->server.setSocketOptions(QLocalServer::UserAccessOption);
    // The lock is ours, so a socket still in place was left behind by a killed program.
    QLocalServer::removeServer(name);
    if (!started->server.listen(name)) {
        *error = started->server.errorString();
        return false;
    }
    QLocalServer* server = &started->server;
    connect(server, &QLocalServer::newConnection, this, [this, server] {
        while (QLocalSocket* client = server->nextPendingConnection())
            take_connection(client);
    });
    listener = std::move(started);
    return true;
}

// The socket lies in a directory of this user's alone; its peer's credentials say the same of the
// program at the other end.
bool SingleInstance::server_is_own(const QLocalSocket& socket, QString* why)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        *why = QStringLiteral("cannot tell who listens on %1: %2")
                   .arg(socket.serverName(), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (peer.uid != ::geteuid()) {
        *why = QStringLiteral("%1 is served by a program of user %2, not of this user")
                   .arg(socket.serverName())
                   .arg(peer.uid);
        return false;
    }
    return true;
}
