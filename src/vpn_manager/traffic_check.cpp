#include "traffic_check.h"

#include "config/config.h"

#include <QHostAddress>

namespace {

constexpr char SOCKS_VERSION = 5;
constexpr char NO_AUTHENTICATION = 0;
constexpr char COMMAND_CONNECT = 1;
constexpr char ADDRESS_IPV4 = 1;
constexpr char ADDRESS_NAME = 3;
constexpr char ADDRESS_IPV6 = 4;
constexpr int STATUS_LINE_LIMIT = 200;

// RFC 1928's reply codes, for the log line.
QString socks_failure(int code)
{
    static const char* const reasons[] = {"succeeded",
                                          "general SOCKS server failure",
                                          "connection not allowed by ruleset",
                                          "network unreachable",
                                          "host unreachable",
                                          "connection refused",
                                          "TTL expired",
                                          "command not supported",
                                          "address type not supported"};
    const QString reason = code >= 0 && code < 9 ? QLatin1String(reasons[code]) : QStringLiteral("unknown error");
    return QStringLiteral("the tunnel refused the connection (SOCKS5 reply %1: %2)").arg(code).arg(reason);
}

}  // namespace

TrafficCheck::TrafficCheck(quint16 socks_port, const QUrl& url, QObject* parent)
    : QObject(parent), socks_port_(socks_port), url_(url)
{
    deadline_.setSingleShot(true);
    deadline_.setInterval(TIMEOUT_MS);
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

void TrafficCheck::start()
{
    abort();
    stage_ = Stage::Greeting;
    deadline_.start();
    socket_.connectToHost(QHostAddress(QHostAddress::LocalHost), socks_port_);
}

void TrafficCheck::abort()
{
    deadline_.stop();
    stage_ = Stage::Idle;
    received_.clear();
    socket_.abort();
}

void TrafficCheck::on_connected()
{
    const char greeting[] = {SOCKS_VERSION, 1, NO_AUTHENTICATION};
    socket_.write(greeting, sizeof greeting);
}

void TrafficCheck::on_ready_read()
{
    received_ += socket_.readAll();
    if (stage_ == Stage::Greeting) {
        if (received_.size() < 2)
            return;
        if (received_.at(0) != SOCKS_VERSION || received_.at(1) != NO_AUTHENTICATION)
            return end(false, QStringLiteral("the local port does not speak SOCKS5 without authentication"));
        received_.remove(0, 2);
        stage_ = Stage::Connecting;
        socket_.write(connect_request());
    }
    if (stage_ == Stage::Connecting) {
        QString failure;
        if (!take_connect_reply(&failure))
            return failure.isEmpty() ? void() : end(false, failure);
        stage_ = Stage::Answer;
        socket_.write(http_request());
    }
    if (stage_ == Stage::Answer && received_.size() >= 5) {
        if (!received_.startsWith("HTTP/"))
            return end(false, QStringLiteral("the answer is not HTTP"));
        const int line_end = received_.indexOf('\n');
        if (line_end >= 0 || received_.size() >= STATUS_LINE_LIMIT)
            end(true, QString::fromLatin1(received_.left(line_end >= 0 ? line_end : STATUS_LINE_LIMIT)).trimmed());
    }
}

void TrafficCheck::on_disconnected()
{
    if (stage_ == Stage::Idle)
        return;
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
    const char head[] = {SOCKS_VERSION, COMMAND_CONNECT, 0};
    QByteArray request(head, sizeof head);
    const QString host = url_.host(QUrl::FullyEncoded);
    QHostAddress address;
    if (address.setAddress(host) && address.protocol() == QAbstractSocket::IPv4Protocol) {
        request += ADDRESS_IPV4;
        const quint32 ipv4 = address.toIPv4Address();
        for (int shift = 24; shift >= 0; shift -= 8)
            request += static_cast<char>((ipv4 >> shift) & 0xff);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        request += ADDRESS_IPV6;
        const Q_IPV6ADDR ipv6 = address.toIPv6Address();
        request.append(reinterpret_cast<const char*>(ipv6.c), 16);
    } else {
        // By name: the far side resolves it, so no name lookup leaves this machine outside the tunnel.
        const QByteArray name = host.toLatin1().left(255);
        request += ADDRESS_NAME;
        request += static_cast<char>(name.size());
        request += name;
    }
    const int port = url_.port(80);
    request += static_cast<char>((port >> 8) & 0xff);
    request += static_cast<char>(port & 0xff);
    return request;
}

QByteArray TrafficCheck::http_request() const
{
    QByteArray target = url_.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url_.hasQuery())
        target += '?' + url_.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url_.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url_.port() != -1)
        host += ':' + QByteArray::number(url_.port());
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + QByteArray(config::APP_NAME) + '/' +
           QByteArray(config::APP_VERSION) + "\r\nConnection: close\r\n\r\n";
}

bool TrafficCheck::take_connect_reply(QString* failure)
{
    if (received_.size() < 5)
        return false;
    if (received_.at(0) != SOCKS_VERSION) {
        *failure = QStringLiteral("the local port does not speak SOCKS5");
        return false;
    }
    if (received_.at(1) != 0) {
        *failure = socks_failure(static_cast<unsigned char>(received_.at(1)));
        return false;
    }
    int address_size = 0;
    switch (received_.at(3)) {
    case ADDRESS_IPV4: address_size = 4; break;
    case ADDRESS_IPV6: address_size = 16; break;
    case ADDRESS_NAME: address_size = 1 + static_cast<unsigned char>(received_.at(4)); break;
    default: *failure = QStringLiteral("the tunnel's SOCKS5 reply is garbled"); return false;
    }
    const int reply_size = 4 + address_size + 2;
    if (received_.size() < reply_size)
        return false;
    received_.remove(0, reply_size);
    return true;
}

void TrafficCheck::end(bool passed, const QString& detail)
{
    abort();
    emit finished(passed, detail);
}
