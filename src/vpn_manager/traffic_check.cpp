/*
 * Runs one HTTP request through the local SOCKS5 port as a small state machine driven by socket
 * signals. start() connects, on_connected() sends the greeting, and on_ready_read() moves stage_
 * from Greeting through Connecting to Answer, collecting bytes in received_ and cutting off what
 * each handshake step has used. Success, refusal, early close, socket error and timeout all leave
 * through end(), which resets the state before it emits finished(). Stage Idle marks that no check
 * is under way, and the disconnect and error handlers ignore signals that arrive in it.
 */
#include "vpn_manager/traffic_check.h"

#include "config/config.h"
#include "net/socks5.h"

#include <QHostAddress>

namespace {

// Bounds the wait for a line end, so that an answer without a newline still gives a result.
constexpr int STATUS_LINE_LIMIT = 200;

QString socks_failure(int code)
{
    return QStringLiteral("the tunnel refused the connection (SOCKS5 reply %1: %2)")
        .arg(code)
        .arg(socks5::reply_meaning(code));
}

}  // namespace

TrafficCheck::TrafficCheck(quint16 socks_port, const QUrl& url, QObject* parent)
    : QObject(parent), socks_port_(socks_port), url_(url)
{
    deadline_.setSingleShot(true);
    deadline_.setInterval(TIMEOUT_MS);
    // The stage tells which side was slow: in Answer the tunnel is already up and the web server
    // is silent, before that the tunnel itself is.
    connect(&deadline_, &QTimer::timeout, this, [this] {
        end(false, stage_ == Stage::Answer
                       ? QStringLiteral("no answer within %1 s").arg(TIMEOUT_MS / 1000)
                       : QStringLiteral("the tunnel did not set up the connection within %1 s").arg(TIMEOUT_MS / 1000));
    });
    connect(&socket_, &QTcpSocket::connected, this, &TrafficCheck::on_connected);
    connect(&socket_, &QTcpSocket::readyRead, this, &TrafficCheck::on_ready_read);
    connect(&socket_, &QTcpSocket::disconnected, this, &TrafficCheck::on_disconnected);
    connect(&socket_, &QTcpSocket::errorOccurred, this, &TrafficCheck::on_error);
}

// Clears the previous check first, so that its bytes cannot be read as the new greeting reply; the
// stage is set afterwards because abort() resets it to Idle.
void TrafficCheck::start()
{
    abort();
    stage_ = Stage::Greeting;
    deadline_.start();
    socket_.connectToHost(QHostAddress(QHostAddress::LocalHost), socks_port_);
}

// The stage turns Idle before the socket is aborted, since aborting an open socket emits
// disconnected at once and on_disconnected() would otherwise report a failure.
void TrafficCheck::abort()
{
    deadline_.stop();
    stage_ = Stage::Idle;
    received_.clear();
    socket_.abort();
}

void TrafficCheck::on_connected()
{
    socket_.write(socks5::GREETING, sizeof socks5::GREETING);
}

// TCP may split or join the replies, so bytes are gathered first and the stages are tried in turn
// without else: one call can pass through several of them.
void TrafficCheck::on_ready_read()
{
    received_ += socket_.readAll();
    if (stage_ == Stage::Greeting) {
        if (received_.size() < 2)
            return;
        if (!socks5::is_no_authentication_choice(received_.left(2)))
            return end(false, QStringLiteral("the local port does not speak SOCKS5 without authentication"));
        received_.remove(0, 2);
        stage_ = Stage::Connecting;
        socket_.write(connect_request());
    }
    if (stage_ == Stage::Connecting) {
        QString failure;
        // False without a failure text means that the reply is still incomplete, so this waits for
        // more bytes.
        if (!take_connect_reply(&failure))
            return failure.isEmpty() ? void() : end(false, failure);
        stage_ = Stage::Answer;
        socket_.write(http_request());
    }
    // Five bytes are the length of "HTTP/", the least that can be judged.
    if (stage_ == Stage::Answer && received_.size() >= 5) {
        if (!received_.startsWith("HTTP/"))
            return end(false, QStringLiteral("the answer is not HTTP"));
        const int line_end = received_.indexOf('\n');
        // For "HTTP/1.1 204 No Content\r\n" the newline is at index 24; the 24 bytes before it
        // include the carriage return, which trimmed() removes. The status code is not looked at,
        // so a 404 passes too.
        if (line_end >= 0 || received_.size() >= STATUS_LINE_LIMIT)
            end(true, QString::fromLatin1(received_.left(line_end >= 0 ? line_end : STATUS_LINE_LIMIT)).trimmed());
    }
}

void TrafficCheck::on_disconnected()
{
    if (stage_ == Stage::Idle)
        return;
    // A server may close before it ends its status line; a start of "HTTP/" is enough to pass.
    if (stage_ == Stage::Answer && received_.startsWith("HTTP/"))
        return end(true, QString::fromLatin1(received_.left(STATUS_LINE_LIMIT)).trimmed());
    end(false, QStringLiteral("the tunnel closed the connection without an answer"));
}

void TrafficCheck::on_error()
{
    if (stage_ == Stage::Idle || socket_.error() == QAbstractSocket::RemoteHostClosedError)
        return;  // a close is told by on_disconnected, after what came before it has been read
    end(false, QStringLiteral("the local SOCKS5 port: ") + socket_.errorString());
}

QByteArray TrafficCheck::connect_request() const
{
    // The encoded form of the host is plain ASCII, so toLatin1() loses nothing.
    const QString host = url_.host(QUrl::FullyEncoded);
    QHostAddress address;
    const bool is_address = address.setAddress(host);
    // By name: the far side resolves it, so no name lookup leaves this machine outside the tunnel.
    const socks5::AddressType type = !is_address                                           ? socks5::AddressType::Name
                                     : address.protocol() == QAbstractSocket::IPv4Protocol ? socks5::AddressType::Ipv4
                                                                                           : socks5::AddressType::Ipv6;
    // A SOCKS5 name carries its length in one byte, hence the cut at 255.
    return socks5::connect_request(type, is_address ? address.toString().toLatin1() : host.toLatin1().left(255),
                                   static_cast<quint16>(url_.port(80)));
}

QByteArray TrafficCheck::http_request() const
{
    QByteArray target = url_.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url_.hasQuery())
        target += '?' + url_.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url_.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 address needs brackets to keep its colons apart from the port's: ::1 with port 8080
    // becomes [::1]:8080.
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url_.port() != -1)
        host += ':' + QByteArray::number(url_.port());
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + QByteArray(config::APP_NAME) + '/' +
           QByteArray(config::APP_VERSION) + "\r\nConnection: close\r\n\r\n";
}

bool TrafficCheck::take_connect_reply(QString* failure)
{
    const socks5::Reply reply = socks5::read_reply(received_);
    if (reply.malformed) {
        *failure = QStringLiteral("the tunnel's SOCKS5 reply is garbled");
        return false;
    }
    // Tested before the length, so a refusal is reported without waiting for the rest of the
    // reply.
    if (reply.code != 0) {
        *failure = socks_failure(reply.code);
        return false;
    }
    if (reply.length == 0)
        return false;
    received_.remove(0, reply.length);
    return true;
}

// Resets before emitting, so that a slot connected to finished() sees running() false and may call
// start() again.
void TrafficCheck::end(bool passed, const QString& detail)
{
    abort();
    emit finished(passed, detail);
}
