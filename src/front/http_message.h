#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Reading and rewriting the HTTP/1.x heads that pass the proxy front (RFC 9110, RFC 9112). Bodies
// are never touched: they are relayed as they come, so every request is sent on with
// "Connection: close" and each client connection carries one exchange.
namespace http_message {

// The offset just past the empty line that ends the head at the start of `data`, or -1 while that
// line has not come. A bare LF ends a line as CR LF does, and empty lines before a request line
// are skipped (RFC 9112, 2.2).
int head_end(const char* data, int size);

// Where a request goes, as the client named it: the name is passed on unresolved, so that the
// far side of the tunnel resolves it.
struct Target {
    enum class Kind { Name, Ipv4, Ipv6 };
    Kind kind = Kind::Name;
    QByteArray host;  // a name, or an address's text without brackets
    quint16 port = 0;
};

struct Request {
    bool tunnel = false;  // CONNECT: what follows the head goes both ways unchanged
    Target target;
    // Absolute-URI requests: the head to send to the far side: origin-form, the Host of the URI,
    // hop-by-hop fields removed, "Connection: close". Empty for CONNECT.
    QByteArray forward_head;
};

// A request, or why it earns a 400.
struct RequestReading {
    std::optional<Request> request;
    QString error;
};
RequestReading read_request(const QByteArray& head);

// A response head from the far side, made fit to pass on: hop-by-hop fields removed and, in a final
// response, "Connection: close" (the front closes after it). Or why it earns a 502.
struct ResponseReading {
    bool valid = false;
    bool interim = false;  // 1xx: another head follows
    QByteArray forward_head;
    QString error;
};
ResponseReading read_response(const QByteArray& head);

// A whole answer of the front itself, with a one-line explanation as its body.
QByteArray answer(int status, const QString& detail);

}  // namespace http_message
