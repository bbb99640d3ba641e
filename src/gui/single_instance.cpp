// One program per user: the lock file, the local socket a later launch talks to, and its request.
#include "gui/single_instance.h"

#include "config/log.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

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

}  // namespace

SingleInstance::SingleInstance(const QString& app_dir, QObject* parent)
    : QObject(parent), lock(QDir(app_dir).absoluteFilePath(QLatin1String(LOCK_FILE_NAME))), name(socket_name(app_dir))
{
    // Only a dead owner makes the lock stale, however old it is: a program may run for weeks.
    lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socket_name(const QString& app_dir)
{
    QString beside_lock = QDir(app_dir).absoluteFilePath(QLatin1String(SOCKET_FILE_NAME));
#ifndef Q_OS_WIN
    if (QFile::encodeName(beside_lock).size() < MAX_SOCKET_PATH_BYTES)
        return beside_lock;
#endif
    // Windows pipe names cannot hold a path; a long path does not fit a socket address. A digest of
    // the directory keeps the name apart for every user and every application directory.
    const QByteArray digest =
        QCryptographicHash::hash(QDir(app_dir).absolutePath().toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("vexmora-vpn-") + QString::fromLatin1(digest.toHex().left(24));
}

SingleInstance::Claim SingleInstance::claim()
{
    if (lock.tryLock(0)) {
        listen();
        return Claim::Acquired;
    }
    return lock.error() == QLockFile::LockFailedError ? Claim::HeldByAnother : Claim::Unavailable;
}

void SingleInstance::listen()
{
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
