// One program per user: the lock file, the local socket a later launch talks to, and its request.
#include "app/single_instance.h"

#include "base/log.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

namespace {

constexpr char LOCK_FILE_NAME[] = "instance.lock";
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
    listener.reset();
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
    const Claim claimed = take_lock();
    if (claimed == Claim::Acquired)
        listen();
    return claimed;
}

SingleInstance::Claim SingleInstance::take_lock()
{
    return lock_file(lock_path, &lock);
}

void SingleInstance::listen()
{
    if (name.isEmpty()) {
        log_detail(QStringLiteral("Vexmora VPN: a later launch cannot reach this one (no private place for its "
                                  "socket: XDG_RUNTIME_DIR is not usable and %1 is too long)")
                       .arg(QDir::toNativeSeparators(QFileInfo(lock_path).absolutePath())));
        return;
    }
    QString error;
    if (!start_listener(&error))
        log_detail(QStringLiteral("Vexmora VPN: a later launch cannot reach this one (%1: %2)")
                       .arg(QDir::toNativeSeparators(name), error));
}

void SingleInstance::take_connection(QLocalSocket* client)
{
    // A burst of connections costs no more than MAX_CLIENTS descriptors and buffers.
    if (clients >= MAX_CLIENTS) {
        client->abort();
        client->deleteLater();
        return;
    }
    ++clients;
    client->setParent(this);
    client->setReadBufferSize(MAX_REQUEST_BYTES + 1);
    connect(client, &QObject::destroyed, this, [this] { --clients; });
    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    connect(client, &QLocalSocket::readyRead, this, [this, client] { read_request(client); });
    // Silent, or a line that never ends: the connection goes, answered or not.
    QTimer::singleShot(REQUEST_DEADLINE_MS, client, [client] {
        client->abort();
        client->deleteLater();
    });
    // The request may have arrived with the connection, before readyRead was connected.
    read_request(client);
}

void SingleInstance::read_request(QLocalSocket* client)
{
    if (client->state() != QLocalSocket::ConnectedState)
        return;
    if (!client->canReadLine()) {
        if (client->bytesAvailable() > MAX_REQUEST_BYTES) {
            client->abort();
            client->deleteLater();
        }
        return;
    }
    const QByteArray request = client->readLine(MAX_REQUEST_BYTES + 1);
    const bool is_link = request.startsWith(LINK_REQUEST) && request.endsWith('\n');
    if (request == SHOW_REQUEST || is_link) {
        client->write(SHOWN_REPLY);
        client->flush();
        received(true, is_link ? QString::fromUtf8(request.mid(int(sizeof(LINK_REQUEST)) - 1).chopped(1)) : QString());
    }
    client->disconnectFromServer();
}

void SingleInstance::received(bool show, const QString& link)
{
    if (!delivering) {
        show_held = show_held || show;
        if (!link.isEmpty())
            link_held = link;
        return;
    }
    emit show_requested();
    if (!link.isEmpty())
        emit link_received(link);
}

void SingleInstance::deliver_requests()
{
    delivering = true;
    if (std::exchange(show_held, false))
        received(true, std::exchange(link_held, QString()));
}

SingleInstance::HandOff SingleInstance::hand_over(int timeout_ms, const QString& link, QString* why) const
{
    QString reason;
    if (!why)
        why = &reason;
    if (link.size() > MAX_LINK_CHARACTERS) {
        *why = QStringLiteral("the link is %1 characters long, more than the %2 a link may have")
                   .arg(link.size())
                   .arg(MAX_LINK_CHARACTERS);
        return HandOff::LinkTooLong;
    }
    if (name.isEmpty()) {
        *why = QStringLiteral("cannot be reached (no private place for its socket)");
        return HandOff::NoAnswer;
    }
    const QDeadlineTimer deadline(timeout_ms);
    QLocalSocket socket;
    // The running program takes the lock a moment before it listens: try until the deadline.
    for (;;) {
        socket.connectToServer(name);
        if (socket.waitForConnected(remaining_ms(deadline)))
            break;
        if (deadline.hasExpired()) {
            *why = QStringLiteral("did not answer within %1 s").arg(timeout_ms / 1000);
            return HandOff::NoAnswer;
        }
        QThread::msleep(CONNECT_RETRY_MS);
    }
    if (!server_is_own(socket, why))
        return HandOff::NotOurs;
    // A link is one line: a line break in it would end the request early.
    QString one_line = link;
    one_line.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
    socket.write(one_line.isEmpty() ? QByteArray(SHOW_REQUEST) : LINK_REQUEST + one_line.toUtf8() + '\n');
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(remaining_ms(deadline))) {
            *why = QStringLiteral("did not take the request within %1 s").arg(timeout_ms / 1000);
            return HandOff::NoAnswer;
        }
    }
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(remaining_ms(deadline))) {
            *why = QStringLiteral("did not answer within %1 s").arg(timeout_ms / 1000);
            return HandOff::NoAnswer;
        }
    }
    if (socket.readLine(sizeof(SHOWN_REPLY)) != SHOWN_REPLY) {
        *why = QStringLiteral("gave an answer that is not this program's");
        return HandOff::NoAnswer;
    }
    return HandOff::Shown;
}
