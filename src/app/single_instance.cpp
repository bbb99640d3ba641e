// One program per user: the lock file, the local socket a later launch talks to, and its request.
#include "app/single_instance.h"

#include "base/log.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace {

constexpr char LOCK_FILE_NAME[] = "instance.lock";
// A request is one line, a link at most a few kilobytes; anything longer is not from this program.
constexpr qint64 MAX_REQUEST_BYTES = 8192;
// How long a later launch waits between attempts while the running program is not listening yet.
constexpr int CONNECT_RETRY_MS = 50;

int remaining_ms(const QDeadlineTimer& deadline)
{
    return static_cast<int>(qMax<qint64>(0, deadline.remainingTime()));
}

}  // namespace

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

QString SingleInstance::directory_digest_name(const QString& app_dir)
{
    const QByteArray digest =
        QCryptographicHash::hash(QDir(app_dir).absolutePath().toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("vexmora-vpn-") + QString::fromLatin1(digest.toHex().left(24));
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
            const QByteArray request = client->readLine(MAX_REQUEST_BYTES + 1);
            const bool is_link = request.startsWith(LINK_REQUEST) && request.endsWith('\n');
            if (request == SHOW_REQUEST || is_link) {
                emit show_requested();
                if (is_link)
                    emit link_received(QString::fromUtf8(request.mid(int(sizeof(LINK_REQUEST)) - 1).chopped(1)));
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

bool SingleInstance::ask_running_to_show(int timeout_ms, const QString& link) const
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
    // A link is one line: a line break in it would end the request early.
    QString one_line = link;
    one_line.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
    socket.write(one_line.isEmpty() ? QByteArray(SHOW_REQUEST) : LINK_REQUEST + one_line.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(remaining_ms(deadline)))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(remaining_ms(deadline)))
            return false;
    }
    return socket.readLine(MAX_REQUEST_BYTES + 1) == SHOWN_REPLY;
}
