/*
 * Turns a target into the opening SOCKS5 bytes and judges the answer to them, keeping no state
 * between calls, so the reply is parsed from its first byte each time.
 */
#include "front/socks_handshake.h"

#include "net/socks5.h"

QByteArray socks_handshake(const http_message::Target& target)
{
    using Kind = http_message::Target::Kind;
    const socks5::AddressType type = target.kind == Kind::Ipv4   ? socks5::AddressType::Ipv4
                                     : target.kind == Kind::Ipv6 ? socks5::AddressType::Ipv6
                                                                 : socks5::AddressType::Name;
    // The explicit size keeps the greeting's zero byte, where a C string would end.
    return QByteArray(socks5::GREETING, sizeof socks5::GREETING) +
           socks5::connect_request(type, target.host, target.port);
}

SocksReply read_socks_reply(const QByteArray& data)
{
    constexpr int CHOICE = sizeof socks5::NO_AUTHENTICATION_CHOSEN;
    // Length 0 with an empty error means more bytes are needed.
    if (data.size() < CHOICE)
        return {};
    if (!socks5::is_no_authentication_choice(data.left(CHOICE)))
        return {0, QStringLiteral("the tunnel's SOCKS5 port refused the greeting")};
    const socks5::Reply reply = socks5::read_reply(data.mid(CHOICE));
    if (reply.malformed)
        return {0, QStringLiteral("the tunnel's SOCKS5 port gave a malformed reply")};
    if (reply.code != 0)
        return {0, QStringLiteral("the tunnel could not connect: ") + socks5::reply_meaning(reply.code)};
    // A 2-byte choice and a 10-byte IPv4 reply give 12; bytes past that belong to the target's
    // stream.
    return reply.length == 0 ? SocksReply{} : SocksReply{CHOICE + reply.length, QString()};
}
