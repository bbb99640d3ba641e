#pragma once

#include <QByteArray>
#include <QString>

// The bytes of SOCKS5 (RFC 1928) that the program speaks to ss-local: the greeting without
// authentication, a CONNECT request, and the reply to it.
namespace socks5 {

// Version 5, one method offered: none.
constexpr char GREETING[] = {5, 1, 0};
// The server's choice of that method.
constexpr char NO_AUTHENTICATION_CHOSEN[] = {5, 0};

bool is_no_authentication_choice(const QByteArray& two_bytes);

enum class AddressType : char { Ipv4 = 1, Name = 3, Ipv6 = 4 };

// A CONNECT request for host:port. An address goes as its bytes (its text in `host`); a name goes
// as a name, so that the far side of the tunnel resolves it.
QByteArray connect_request(AddressType type, const QByteArray& host, quint16 port);

// The CONNECT reply at the start of `data`: its length once it is whole (0 before), its reply
// code (0: succeeded), or malformed.
struct Reply {
    int length = 0;
    int code = 0;
    bool malformed = false;
};
Reply read_reply(const QByteArray& data);

// A reply code's meaning, as RFC 1928 names it.
QString reply_meaning(int code);

}  // namespace socks5
