/*
 * Builds and parses the client's side of the SOCKS5 exchange in memory, with no socket and no
 * state kept between calls. connect_request turns a target into wire bytes. read_reply can be
 * called again on a growing buffer until it reports a length, a refusal or malformed data, and a
 * refusal's code is what reply_meaning puts into words.
 */
#include "net/socks5.h"

#include <QHostAddress>

namespace socks5 {

bool is_no_authentication_choice(const QByteArray& two_bytes)
{
    // The size is passed because the second byte is 0: read as a C string, the array would shrink
    // to one byte.
    return two_bytes == QByteArray(NO_AUTHENTICATION_CHOSEN, sizeof NO_AUTHENTICATION_CHOSEN);
}

QByteArray connect_request(AddressType type, const QByteArray& host, quint16 port)
{
    QByteArray request("\x05\x01\x00", 3);
    request += static_cast<char>(type);
    const QHostAddress address(QString::fromLatin1(host));
    switch (type) {
    case AddressType::Ipv4: {
        const quint32 ipv4 = address.toIPv4Address();
        for (const int shift : {24, 16, 8, 0})
            request += static_cast<char>((ipv4 >> shift) & 0xff);
        break;
    }
    case AddressType::Ipv6: {
        const Q_IPV6ADDR ipv6 = address.toIPv6Address();
        request.append(reinterpret_cast<const char*>(ipv6.c), 16);
        break;
    }
    case AddressType::Name:
        request += static_cast<char>(host.size());
        request += host;
        break;
    }
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    return request;
}

Reply read_reply(const QByteArray& data)
{
    const auto byte = [&data](int i) { return static_cast<unsigned char>(data[i]); };
    constexpr int HEAD = 5;  // version, code, reserved, address type, first address byte
    if (data.size() < HEAD)
        return {};
    if (byte(0) != 5)
        return {0, 0, true};
    // A refusal comes back with length 0, as an incomplete reply does, so callers must look at the
    // code too.
    if (byte(1) != 0)
        return {0, byte(1), false};
    int address = 0;
    switch (static_cast<AddressType>(byte(3))) {
    case AddressType::Ipv4: address = 4; break;
    case AddressType::Name: address = 1 + byte(4); break;
    case AddressType::Ipv6: address = 16; break;
    default: return {0, 0, true};
    }
    // Head, address and port: 4 + 4 + 2 = 10 bytes for IPv4, 4 + (1 + 9) + 2 = 16 for a nine-byte
    // name.
    const int length = 4 + address + 2;
    return data.size() < length ? Reply{} : Reply{length, 0, false};
}

QString reply_meaning(int code)
{
    static const char* const meanings[] = {"succeeded",
                                           "general SOCKS server failure",
                                           "connection not allowed by ruleset",
                                           "network unreachable",
                                           "host unreachable",
                                           "connection refused",
                                           "TTL expired",
                                           "command not supported",
                                           "address type not supported"};
    return code >= 0 && code < 9 ? QLatin1String(meanings[code]) : QStringLiteral("unknown error");
}

}  // namespace socks5
