// One program per user: the lock file, the local socket a later launch talks to, and its request.
#include "gui/single_instance.h"

#include "base/log.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr char LOCK_FILE_NAME[] = "instance.lock";
constexpr char SOCKET_FILE_NAME[] = "instance.socket";
// A socket address holds 108 bytes on Linux and 104 on other Unix systems, the final NUL included.
constexpr int MAX_SOCKET_PATH_BYTES = 100;
// A request is one short line; anything longer is not from this program.
constexpr qint64 MAX_REQUEST_BYTES = 64;
// How long a later launch waits between attempts while the running program is not listening yet.
constexpr int CONNECT_RETRY_MS = 50;

int remaining_ms(const QDeadlineTimer& deadline)
{
    return static_cast<int>(qMax<qint64>(0, deadline.remainingTime()));
}

// The same for every launch in the same application directory, different for every other one.
QString directory_digest_name(const QString& app_dir)
{
    const QByteArray digest =
        QCryptographicHash::hash(QDir(app_dir).absolutePath().toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("vexmora-vpn-") + QString::fromLatin1(digest.toHex().left(24));
}

#ifndef Q_OS_WIN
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
#endif

}  // namespace

#ifdef Q_OS_WIN

struct SingleInstance::HeldLock {
    HANDLE file = INVALID_HANDLE_VALUE;
    OVERLAPPED range{};

    ~HeldLock()
    {
        UnlockFileEx(file, 0, 1, 0, &range);
        CloseHandle(file);
    }
};

// The lock is a byte range of the file, which Windows releases when the handle closes, also when
// the process is killed. The file itself stays: deleting it could let two launches lock two files.
SingleInstance::Claim SingleInstance::lock_file(const QString& path, std::unique_ptr<HeldLock>* held)
{
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    const HANDLE file = CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Claim::Unavailable;
    auto lock = std::make_unique<HeldLock>();
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lock->range)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        return error == ERROR_LOCK_VIOLATION ? Claim::HeldByAnother : Claim::Unavailable;
    }
    lock->file = file;
    *held = std::move(lock);
    return Claim::Acquired;
}

#else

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

namespace {

constexpr int LOCK_ATTEMPTS = 5;

bool same_file(int fd, const QByteArray& path)
{
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::stat(path.constData(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

// flock: the kernel drops the lock when the last descriptor of it closes, also when the process is
// killed. The file's content is only a note for people (the holder's PID).
SingleInstance::Claim SingleInstance::lock_file(const QString& path, std::unique_ptr<HeldLock>* held)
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
        auto lock = std::make_unique<HeldLock>();
        lock->fd = fd;
        lock->path = native;
        *held = std::move(lock);
        return Claim::Acquired;
    }
    return Claim::Unavailable;
}

#endif

SingleInstance::SingleInstance(const QString& app_dir, QObject* parent)
    : QObject(parent), lock_path(QDir(app_dir).absoluteFilePath(QLatin1String(LOCK_FILE_NAME))),
      name(socket_name(app_dir))
{
}

SingleInstance::~SingleInstance()
{
    // The socket goes before the lock: once the lock is free, a new program may listen there.
    delete server;
    server = nullptr;
    lock.reset();
}

QString SingleInstance::socket_name(const QString& app_dir)
{
#ifdef Q_OS_WIN
    return directory_digest_name(app_dir);
#else
    const QString runtime_dir = private_runtime_dir();
    if (!runtime_dir.isEmpty()) {
        QString in_runtime_dir = QDir(runtime_dir).filePath(directory_digest_name(app_dir));
        if (fits_socket_address(in_runtime_dir))
            return in_runtime_dir;
    }
    const QString beside_lock = QDir(app_dir).absoluteFilePath(QLatin1String(SOCKET_FILE_NAME));
    return fits_socket_address(beside_lock) ? beside_lock : QString();
#endif
}

SingleInstance::Claim SingleInstance::claim()
{
    const Claim claimed = lock_file(lock_path, &lock);
    if (claimed == Claim::Acquired)
        listen();
    return claimed;
}

void SingleInstance::listen()
{
    if (name.isEmpty()) {
        log_detail(QStringLiteral("Vexmora VPN: a later launch cannot reach this one (no private place for its "
                                  "socket: XDG_RUNTIME_DIR is not usable and %1 is too long)")
                       .arg(QDir::toNativeSeparators(QFileInfo(lock_path).absolutePath())));
        return;
    }
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // The lock is ours, so a socket still in place was left behind by a killed program.
    QLocalServer::removeServer(name);
    if (!server->listen(name)) {
        log_detail(QStringLiteral("Vexmora VPN: a later launch cannot reach this one (%1: %2)")
                       .arg(QDir::toNativeSeparators(name), server->errorString()));
        return;
    }
    connect(server, &QLocalServer::newConnection, this, &SingleInstance::answer_pending_connections);
}
void SingleInstance::answer_pending_connections()
{
    while (QLocalSocket* client = server->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        auto read_request = [this, client] {
            if (!client->canReadLine()) {
                if (client->bytesAvailable() > MAX_REQUEST_BYTES)
                    client->abort();
                return;
            }
            if (client->readLine(MAX_REQUEST_BYTES + 1) == SHOW_REQUEST) {
                emit show_requested();
                client->write(SHOWN_REPLY);
                client->flush();
            }
            client->disconnectFromServer();
        };
        connect(client, &QLocalSocket::readyRead, this, read_request);
        // The request may have arrived with the connection, before readyRead was connected.
        read_request();
    }
}

bool SingleInstance::ask_running_to_show(int timeout_ms) const
{
    if (name.isEmpty())
        return false;
    const QDeadlineTimer deadline(timeout_ms);
    QLocalSocket socket;
    // The running program takes the lock a moment before it listens: try until the deadline.
    for (;;) {
        socket.connectToServer(name);
        if (socket.waitForConnected(remaining_ms(deadline)))
            break;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(CONNECT_RETRY_MS);
    }
    socket.write(SHOW_REQUEST);
    if (!socket.waitForBytesWritten(remaining_ms(deadline)))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(remaining_ms(deadline)))
            return false;
    }
    return socket.readLine(MAX_REQUEST_BYTES + 1) == SHOWN_REPLY;
}
