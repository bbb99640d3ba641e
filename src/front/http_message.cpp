/*
 * Turns HTTP/1.x heads held in memory into a target and a head to pass on, keeping no state
 * between calls. head_end finds where a head stops in a buffer. read_request and read_response
 * split such a head into lines and fields, check them, and rebuild what is forwarded without the
 * fields that concern one connection only. The helpers throw Fault at the first error, and these
 * two functions catch it and return its text as the reason. answer builds a complete plain-text
 * reply from a status and a detail.
 */
#include "front/http_message.h"

#include <QByteArrayList>
#include <QHostAddress>
#include <QSet>

#include <algorithm>

namespace http_message {

namespace {

constexpr int MAX_NAME_LENGTH = 255;  // a SOCKS5 name is one length byte and the name
// Serves both ways: the port of a URL that names none, and the port left out of the Host line.
constexpr quint16 HTTP_PORT = 80;

// Raised on the first fault; the text is what the client is told.
struct Fault {
    QString reason;
};

// The name keeps the case it was sent in, so lookups lower it first; the value has lost its
// surrounding blanks.
struct Field {
    QByteArray name;
    QByteArray value;
};

bool is_token_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           QByteArray("!#$%&'*+-.^_`|~").contains(c);
}

bool is_token(const QByteArray& text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), is_token_character);
}

// Visible characters, spaces, tabs and octets beyond ASCII; no other control character.
bool is_field_value(const QByteArray& value)
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, octets from 0x80 up would be negative and fail the 0x20 test
        // without this cast.
        const auto octet = static_cast<unsigned char>(c);
        return octet == '\t' || (octet >= 0x20 && octet != 0x7f);
    });
}

QByteArray trimmed_whitespace(const QByteArray& text)
{
    int begin = 0;
    int end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return text.mid(begin, end - begin);
}

// The head's lines without their endings; the final empty line is left out.
QByteArrayList split_lines(const QByteArray& head)
{
    QByteArrayList lines;
    int start = 0;
    while (start < head.size()) {
        const int newline = head.indexOf('\n', start);
        const int end = newline < 0 ? head.size() : newline;
        QByteArray line = head.mid(start, end - start);
        // Only one carriage return belongs to the line ending. A second one, as in "a\r\r\n",
        // stays in the line and is refused just below, since another parser might take it for a
        // line break.
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.contains('\r'))
            throw Fault{QStringLiteral("a bare carriage return in the head")};
        lines << line;
        start = end + 1;
    }
    // head_end does not count empty lines before the first text as the end of a head, so they can
    // be present here and have to go before the first line is read as the start line.
    while (!lines.isEmpty() && lines.first().isEmpty())
        lines.removeFirst();
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QList<Field> read_fields(const QByteArrayList& lines)
{
    QList<Field> fields;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        // The trailing empty lines were dropped in split_lines, so an empty one here has text
        // after it. Refusing it also makes line[0] below valid.
        if (line.isEmpty())
            throw Fault{QStringLiteral("an empty line inside the head")};
        if (line[0] == ' ' || line[0] == '\t')
            throw Fault{QStringLiteral("a folded header line (obsolete line folding)")};
        const int colon = line.indexOf(':');
        const QByteArray name = line.left(colon);
        // No colon gives -1 and an empty name gives 0; both are refused. The token test also
        // refuses a blank before the colon: "Host : a" yields the name "Host ".
        if (colon <= 0 || !is_token(name))
            throw Fault{QStringLiteral("a malformed header line")};
        const QByteArray value = trimmed_whitespace(line.mid(colon + 1));
        if (!is_field_value(value))
            throw Fault{QStringLiteral("a control character in the header %1").arg(QString::fromLatin1(name))};
        fields.append({name, value});
    }
    return fields;
}

// Splits a comma-separated value and drops empty items: "a, ,b" gives "a" and "b".
QByteArrayList list_items(const QByteArray& value)
{
    QByteArrayList items;
    for (const QByteArray& item : value.split(','))
        if (const QByteArray trimmed = trimmed_whitespace(item); !trimmed.isEmpty())
            items << trimmed;
    return items;
}

// Fields that belong to one connection only (RFC 9110, 7.6.1): the fixed ones and whatever the
// Connection field names. The framing of the body is never removed: the body passes unchanged.
QSet<QByteArray> hop_by_hop_names(const QList<Field>& fields)
{
    QSet<QByteArray> names{"connection", "proxy-connection", "keep-alive", "te", "upgrade", "proxy-authorization"};
    for (const Field& field : fields)
        if (field.name.toLower() == "connection")
            for (const QByteArray& option : list_items(field.value))
                names.insert(option.toLower());
    // Done after the Connection options are added, so that "Connection: content-length" cannot
    // strip the length from a body that is still passed on.
    names.remove("content-length");
    names.remove("transfer-encoding");
    return names;
}

// The names in `left_out` must be in lower case. The remaining fields keep their order, their
// repeats and the case of their names.
QByteArray field_lines(const QList<Field>& fields, const QSet<QByteArray>& left_out)
{
    QByteArray lines;
    for (const Field& field : fields)
        if (!left_out.contains(field.name.toLower()))
            lines += field.name + ": " + field.value + "\r\n";
    return lines;
}

// `name` must be in lower case. A field with an empty value still adds an entry, so the result is
// empty only when the field is absent.
QByteArrayList values_of(const QList<Field>& fields, const char* name)
{
    QByteArrayList values;
    for (const Field& field : fields)
        if (field.name.toLower() == name)
            values << field.value;
    return values;
}

// A body's length must be beyond doubt, or the far side could read a second request into it
// (RFC 9112, 6.1 and 6.3).
void check_body_framing(const QList<Field>& fields, const QByteArray& version)
{
    const QByteArrayList encodings = values_of(fields, "transfer-encoding");
    const QByteArrayList lengths = values_of(fields, "content-length");
    if (!encodings.isEmpty()) {
        if (version == "HTTP/1.0")
            throw Fault{QStringLiteral("Transfer-Encoding in an HTTP/1.0 request")};
        if (!lengths.isEmpty())
            throw Fault{QStringLiteral("both Transfer-Encoding and Content-Length")};
        // Repeated fields are joined as one list, so the last coding of the last field decides:
        // "gzip, chunked" passes, "chunked, gzip" does not. An empty Transfer-Encoding leaves no
        // coding and is refused too.
        const QByteArrayList codings = list_items(encodings.join(','));
        if (codings.isEmpty() || codings.last().toLower() != "chunked")
            throw Fault{QStringLiteral("a Transfer-Encoding that does not end in chunked")};
    }
    QByteArrayList distinct;
    for (const QByteArray& length : list_items(lengths.join(','))) {
        if (!std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw Fault{QStringLiteral("an invalid Content-Length")};
        // Lengths are compared as text: "5, 5" leaves one distinct value and passes, while "5, 6"
        // and even "5, 05" leave two and are refused.
        if (!distinct.contains(length))
            distinct << length;
    }
    if (distinct.size() > 1)
        throw Fault{QStringLiteral("conflicting Content-Length values")};
}

bool is_decimal_octet(const QByteArray& part)
{
    bool number = false;
    const int value = part.toInt(&number);
    // No sign, no leading zero (RFC 3986's dec-octet), at most 255.
    return number && part.size() <= 3 && (part.size() == 1 || part[0] != '0') && part[0] != '+' && part[0] != '-' &&
           value <= 255;
}

bool is_ipv4_text(const QByteArray& host)
{
    const QByteArrayList parts = host.split('.');
    return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), is_decimal_octet);
}

// RFC 3986's reg-name: unreserved, sub-delims and percent signs.
bool is_name(const QByteArray& host)
{
    return !host.isEmpty() && host.size() <= MAX_NAME_LENGTH && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               QByteArray("-._~!$&'()*+,;=%").contains(c);
    });
}

quint16 read_port(const QByteArray& text)
{
    bool number = false;
    const int port = text.toInt(&number);
    // toInt alone would accept a sign, as in "+80"; the digit test does not. The range test keeps
    // the cast to quint16 from losing bits.
    if (!number || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) || port < 1 || port > 65535)
        throw Fault{QStringLiteral("an invalid port")};
    return static_cast<quint16>(port);
}

// host:port, [v6]:port or host alone (with `default_port` > 0).
Target read_authority(const QByteArray& authority, quint16 default_port)
{
    Target target;
    QByteArray port_text;
    bool has_port = false;
    if (authority.startsWith('[')) {
        const int close = authority.indexOf(']');
        if (close < 0)
            throw Fault{QStringLiteral("an unclosed IPv6 address")};
        // The host is kept without its brackets, which authority_text puts back. "[::1]:8080" has
        // its bracket at 4, so the host is "::1", `rest` is ":8080" and the port text "8080".
        target.host = authority.mid(1, close - 1);
        const QByteArray rest = authority.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(':'))
            throw Fault{QStringLiteral("text after an IPv6 address")};
        has_port = !rest.isEmpty();
        port_text = rest.mid(1);
        QHostAddress address;
        if (!address.setAddress(QString::fromLatin1(target.host)) ||
            address.protocol() != QAbstractSocket::IPv6Protocol)
            throw Fault{QStringLiteral("an invalid IPv6 address")};
        target.kind = Target::Kind::Ipv6;
    } else {
        // With the last colon as the separator, an IPv6 address without brackets leaves colons in
        // the host, and is_name refuses it.
        const int colon = authority.lastIndexOf(':');
        has_port = colon >= 0;
        target.host = has_port ? authority.left(colon) : authority;
        port_text = has_port ? authority.mid(colon + 1) : QByteArray();
        if (!is_name(target.host))
            throw Fault{QStringLiteral("an invalid host name")};
        target.kind = is_ipv4_text(target.host) ? Target::Kind::Ipv4 : Target::Kind::Name;
    }
    // An empty port after the colon means the scheme's default (RFC 3986, 3.2.3).
    if (has_port && !port_text.isEmpty())
        target.port = read_port(port_text);
    else if (default_port > 0)
        target.port = default_port;
    else
        throw Fault{QStringLiteral("CONNECT needs host:port")};
    return target;
}

// The Host value for a parsed target: port 80 is left out, any other is written, as in
// "example.com:8080".
QByteArray authority_text(const Target& target)
{
    const QByteArray host = target.kind == Target::Kind::Ipv6 ? '[' + target.host + ']' : target.host;
    return target.port == HTTP_PORT ? host : host + ':' + QByteArray::number(target.port);
}

// Fills in the target only: a tunnel has no head to forward. The '/' and '@' test comes first so
// that a URL given to CONNECT is told what is needed, not that its host or port is invalid.
Request read_connect(const QByteArray& target_text)
{
    if (target_text.contains('/') || target_text.contains('@'))
        throw Fault{QStringLiteral("CONNECT needs host:port")};
    Request request;
    request.tunnel = true;
    request.target = read_authority(target_text, 0);
    return request;
}

Request read_absolute(const QByteArray& method, const QByteArray& target_text, const QByteArray& version,
                      const QList<Field>& fields)
{
    // A literal, not a static object: one built here on first use would be destroyed at exit()
    // before the exit handler has stopped the front's thread, which may be running this.
    constexpr char scheme[] = "http://";
    // The scheme is matched in any case, on a lowered copy; the rest of the URL keeps its own.
    if (!target_text.toLower().startsWith(scheme)) {
        if (target_text.contains("://"))
            throw Fault{QStringLiteral("only http:// URLs are fetched here; https goes through CONNECT")};
        throw Fault{QStringLiteral("%1 needs an absolute http:// URL (is this program set as the proxy?)")
                        .arg(QString::fromLatin1(method))};
    }
    // sizeof counts the literal's closing null, hence the 1 taken off: 7 characters are skipped.
    const QByteArray rest = target_text.mid(static_cast<int>(sizeof scheme - 1));
    if (rest.contains('#'))
        throw Fault{QStringLiteral("a fragment in the request URL")};
    int authority_end = rest.indexOf('/');
    // A query may follow the host directly and contain a slash. In "example.com?q=a/b" the slash
    // is at 15 but the question mark at 11, so the authority ends at 11 and the path becomes
    // "/?q=a/b".
    if (const int query = rest.indexOf('?'); query >= 0 && (authority_end < 0 || query < authority_end))
        authority_end = query;
    const QByteArray authority = authority_end < 0 ? rest : rest.left(authority_end);
    // Looked for in the authority alone: an '@' in the path or query is allowed.
    if (authority.contains('@'))
        throw Fault{QStringLiteral("user information in the request URL")};
    QByteArray path = authority_end < 0 ? QByteArray() : rest.mid(authority_end);
    if (!path.startsWith('/'))
        path.prepend('/');
    check_body_framing(fields, version);

    Request request;
    request.target = read_authority(authority, HTTP_PORT);
    // The request is sent on with the client's own version, so that the far side frames its
    // answer for what the client understands: the front passes bodies through unchanged.
    request.forward_head = method + ' ' + path + ' ' + version + "\r\nHost: " + authority_text(request.target) +
                           "\r\n" + field_lines(fields, hop_by_hop_names(fields) + QSet<QByteArray>{"host"}) +
                           "Connection: close\r\n\r\n";
    return request;
}

bool is_http1_version(const QByteArray& version)
{
    // The size is tested first, so that index 7 exists. The match is case-sensitive and takes any
    // minor digit.
    return version.size() == 8 && version.startsWith("HTTP/1.") && version[7] >= '0' && version[7] <= '9';
}

Request read_request_or_throw(const QByteArray& head)
{
    const QByteArrayList lines = split_lines(head);
    if (lines.isEmpty())
        throw Fault{QStringLiteral("an empty request")};
    // split keeps empty parts, so a doubled space makes more than three parts and the line is
    // refused.
    const QByteArrayList parts = lines.first().split(' ');
    if (parts.size() != 3 || !is_token(parts[0]) || parts[1].isEmpty() || !is_http1_version(parts[2]))
        throw Fault{QStringLiteral("a malformed request line")};
    // Read before the method is looked at, so a malformed header refuses a CONNECT too.
    const QList<Field> fields = read_fields(lines);
    if (parts[0] == "CONNECT")
        return read_connect(parts[1]);
    return read_absolute(parts[0], parts[1], parts[2], fields);
}

const char* reason_phrase(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
    }
}

}  // namespace

// Returns the number of bytes up to and including the empty line that ends the head, or -1 while
// it has not come. Lines may end in "\n" or "\r\n". In "\r\nGET / HTTP/1.1\r\n\r\n" the first
// empty line comes before any text and is passed over; the last newline is at 19, so the result is
// 20.
int head_end(const char* data, int size)
{
    bool seen_text = false;
    int line_start = 0;
    for (int i = 0; i < size; ++i) {
        if (data[i] != '\n')
            continue;
        const int length = i - line_start;
        const bool empty = length == 0 || (length == 1 && data[line_start] == '\r');
        if (empty && seen_text)
            return i + 1;
        seen_text = seen_text || !empty;
        line_start = i + 1;
    }
    return -1;
}

RequestReading read_request(const QByteArray& head)
{
    try {
        return {read_request_or_throw(head), QString()};
    } catch (const Fault& fault) {
        return {std::nullopt, fault.reason};
    }
}

ResponseReading read_response(const QByteArray& head)
{
    try {
        const QByteArrayList lines = split_lines(head);
        // value() gives an empty array where there is no such element, so an empty head reaches
        // the test below and is refused there; lines.first() further down relies on that.
        const QByteArrayList parts = lines.value(0).split(' ');
        bool number = false;
        const int status = parts.value(1).toInt(&number);
        // At least two parts, not exactly three as in a request line: the reason phrase may hold
        // spaces or be missing. Three characters can still be "-10" or "099", which the lower
        // bound refuses.
        if (parts.size() < 2 || !is_http1_version(parts[0]) || parts[1].size() != 3 || !number || status < 100)
            throw Fault{QStringLiteral("the far side did not answer with HTTP/1.x")};
        // The front asks for no protocol switch (it drops Upgrade), so one is never passed on.
        if (status == 101)
            throw Fault{QStringLiteral("the far side switched protocols unasked")};
        const QList<Field> fields = read_fields(lines);
        const bool interim = status < 200;
        QByteArray forwarded = lines.first() + "\r\n" + field_lines(fields, hop_by_hop_names(fields));
        // An interim answer is followed by the final one on the same connection, so only the final
        // one announces the close.
        if (!interim)
            forwarded += "Connection: close\r\n";
        return {true, interim, forwarded + "\r\n", QString()};
    } catch (const Fault& fault) {
        return {false, false, QByteArray(), fault.reason};
    }
}

QByteArray answer(int status, const QString& detail)
{
    // The length sent is that of the UTF-8 bytes with the newline, not of the characters: "é"
    // counts 3.
    const QByteArray body = detail.toUtf8() + '\n';
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason_phrase(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace http_message
