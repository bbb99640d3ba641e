#include "config/ss_link.h"

#include "config/plugin.h"

#include <QByteArray>
#include <QTextCodec>
#include <QUrl>

namespace config {
namespace {

constexpr char SCHEME[] = "ss://";
// A value a refusal names is shown whole up to this length, and visibly shortened beyond it.
constexpr int SHOWN_VALUE_CHARACTERS = 64;

LinkReading refuse(const QString& problem)
{
    return LinkReading{std::nullopt, problem};
}

QString shown(const QString& value)
{
    return value.size() <= SHOWN_VALUE_CHARACTERS ? value : value.left(SHOWN_VALUE_CHARACTERS) + QStringLiteral("…");
}

// `what` from the link, refused when it holds a control character.
std::optional<LinkReading> refuse_control_characters(const QString& text, const char* what)
{
    const QString problem = control_character_problem(text, QLatin1String(what));
    return problem.isEmpty() ? std::nullopt : std::optional<LinkReading>(refuse(as_sentence(problem)));
}

// Bytes that are UTF-8 text, strictly; NUL passes here and is refused as a control character.
std::optional<QString> utf8_text(const QByteArray& bytes)
{
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    // An incomplete character at the end of the bytes, such as the first two of a three-byte one,
    // shows up in remainingChars and not in invalidChars.
    if (state.invalidChars != 0 || state.remainingChars != 0)
        return std::nullopt;
    return text;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Strictly: every "%" followed by two hexadecimal digits, and the bytes UTF-8 text.
std::optional<QString> percent_decoded(const QString& text)
{
    // Working on UTF-8 bytes lets escapes and plain characters mix: "%C3%A9" and a literal "é"
    // give the same two bytes. The result is decoded as a whole at the end, as one character may
    // span several escapes.
    const QByteArray encoded = text.toUtf8();
    QByteArray bytes;
    for (int i = 0; i < encoded.size(); ++i) {
        // A "+" stays a "+" here and is not read as a space.
        if (encoded[i] != '%') {
            bytes += encoded[i];
            continue;
        }
        // Both digits must be inside the text: in "%4" the size is 2, so 0 + 2 < 2 fails and the
        // text is refused. "%41" gives 4 * 16 + 1 = 65, "A".
        const int high = i + 2 < encoded.size() ? hex_digit(encoded[i + 1]) : -1;
        const int low = high < 0 ? -1 : hex_digit(encoded[i + 2]);
        if (low < 0)
            return std::nullopt;
        bytes += char(high * 16 + low);
        i += 2;
    }
    return utf8_text(bytes);
}

// Both alphabets, padding or none, as links come from all kinds of tools; nothing else is base64.
std::optional<QString> decode_base64_text(QString text)
{
    // The URL-safe alphabet is mapped onto the standard one, so that a single decoder setting
    // serves both.
    text.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    while (text.endsWith(QLatin1Char('=')))
        text.chop(1);
    // Four characters hold three bytes; a remainder of 2 or 3 gives one or two more, but a single
    // one has just 6 bits, too few for a byte.
    if (text.isEmpty() || text.size() % 4 == 1)
        return std::nullopt;
    for (const QChar c : text) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('+') && c != QLatin1Char('/'))
            return std::nullopt;
    }
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors | QByteArray::OmitTrailingEquals);
    if (!decoded)
        return std::nullopt;
    return utf8_text(decoded.decoded);
}

// "method:password": the password may hold colons, the method does not.
std::optional<LinkReading> read_credentials(const QString& text, Server* server)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return refuse(QStringLiteral("The link has no cipher before the password."));
    // Lower-cased because read_ss_link later looks for the method in tunnel_ciphers by exact
    // match.
    server->method = text.left(colon).toLower();
    server->password = text.mid(colon + 1);
    if (auto refused = refuse_control_characters(server->method, "the link's cipher"))
        return refused;
    if (auto refused = refuse_control_characters(server->password, "the link's password"))
        return refused;
    if (server->password.isEmpty())
        return refuse(QStringLiteral("The link has no password."));
    return std::nullopt;
}

// "host:port" or "[v6]:port".
std::optional<LinkReading> read_endpoint(const QString& text, Server* server)
{
    // The last colon, as an IPv6 address has colons of its own: "[2001:db8::1]:8388" splits into
    // "[2001:db8::1]" and "8388".
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (text.isEmpty() || colon < 0)
        return refuse(QStringLiteral("The link has no server address and port after the \"@\"."));
    QString host = text.left(colon);
    const QString port_text = text.mid(colon + 1);
    if (auto refused = refuse_control_characters(host, "the link's server address"))
        return refused;
    if (auto refused = refuse_control_characters(port_text, "the link's port"))
        return refused;
    // The server is stored without brackets; link_after_credentials puts them back. An IPv6
    // address without them is refused, because its last group could not be told from a port.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(QLatin1Char(':')))
        return refuse(QStringLiteral("An IPv6 server address must stand in brackets, e.g. [2001:db8::1]:8388."));
    if (host.isEmpty())
        return refuse(QStringLiteral("The link has no server address."));
    if (!is_server_host(host))
        return refuse(QStringLiteral("The server address \"%1\" is not an IPv4 or IPv6 address or a host name.")
                          .arg(shown(host)));
    server->host = host;
    if (port_text.isEmpty())
        return refuse(QStringLiteral("The link has no port."));
    server->port = parse_port(port_text);
    if (server->port == 0)
        return refuse(QStringLiteral("The port \"%1\" is not a number from 1 to 65535.").arg(shown(port_text)));
    return std::nullopt;
}

// The plugin's name: one a link may name, and one this system's tunnel program can start.
std::optional<LinkReading> refuse_plugin_name(const QString& plugin)
{
    if (plugin.isEmpty())
        return refuse(QStringLiteral("The link's plugin has no name."));
    if (!is_program_name(plugin))
        return refuse(QStringLiteral("The link's plugin \"%1\" is a path; a plugin is named by its program's name.")
                          .arg(shown(plugin)));
    // A link may name only what known_plugins lists, whereas plugin_problem lets a settings file
    // name any program.
    if (!known_plugins().contains(plugin))
        return refuse(QStringLiteral("The link's plugin \"%1\" is not one a link may name (%2).")
                          .arg(shown(plugin), known_plugins().join(QStringLiteral(", "))));
    if (!tunnel_has_plugins())
        return refuse(QStringLiteral("The link's server sits behind the plugin \"%1\", but %2.")
                          .arg(plugin, no_plugins_reason()));
    return std::nullopt;
}

// SIP003: "plugin=name;options", percent-encoded; the options are the plugin's own text.
std::optional<LinkReading> read_plugin(const QString& query, Server* server)
{
    // Other parameters are ignored. Should "plugin=" occur twice, each is checked and the last one
    // stays.
    for (const QString& item : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        if (!item.startsWith(QLatin1String("plugin=")))
            continue;
        // sizeof counts the closing NUL, so 8 - 1 = 7 characters are skipped. Decoding comes after
        // the split at "&", so an escaped %26 stays part of the options.
        const std::optional<QString> value = percent_decoded(item.mid(int(sizeof("plugin=")) - 1));
        if (!value)
            return refuse(QStringLiteral("The link's plugin is not percent-encoded UTF-8 text."));
        // Only the first semicolon separates: "name;a=1;b=2" gives the options "a=1;b=2".
        const int semicolon = value->indexOf(QLatin1Char(';'));
        const QString name = semicolon < 0 ? *value : value->left(semicolon);
        if (auto refused = refuse_control_characters(name, "the link's plugin"))
            return refused;
        server->plugin = name.trimmed();
        server->plugin_opts = semicolon < 0 ? QString() : value->mid(semicolon + 1);
        if (auto refused = refuse_control_characters(server->plugin_opts, "the link's plugin options"))
            return refused;
        if (auto refused = refuse_plugin_name(server->plugin))
            return refused;
        const QString problem =
            plugin_options_problem(server->plugin_opts, QStringLiteral("the link's plugin options"));
        if (!problem.isEmpty())
            return refuse(as_sentence(problem));
    }
    return std::nullopt;
}

// SIP002: the credentials alone are encoded (base64, that base64 percent-encoded, or the plain
// text percent-encoded), the rest is a URL.
LinkReading read_sip002(const QString& user_info, QString rest, const QString& query)
{
    // "host:8388/?plugin=..." leaves "host:8388/" here; the slash would otherwise be read as part
    // of the port.
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    Server server;
    if (auto refused = read_plugin(query, &server))
        return *refused;
    const std::optional<QString> user_text = percent_decoded(user_info);
    if (!user_text)
        return refuse(QStringLiteral("The part before \"@\" is not percent-encoded UTF-8 text."));
    std::optional<QString> credentials = user_text;
    // A colon is not in the base64 alphabet, so one in the decoded text shows that the credentials
    // are plain. Percent-decoding has to come first, since base64 padding or the colon itself may
    // be escaped.
    if (!user_text->contains(QLatin1Char(':')))
        credentials = decode_base64_text(*user_text);
    if (!credentials)
        return refuse(QStringLiteral("The part before \"@\" is not valid base64."));
    if (auto refused = read_credentials(*credentials, &server))
        return *refused;
    if (auto refused = read_endpoint(rest, &server))
        return *refused;
    return LinkReading{server, QString()};
}

// The older form: everything between ss:// and # is one base64 text.
LinkReading read_whole_base64(const QString& body)
{
    const std::optional<QString> decoded = decode_base64_text(body);
    if (!decoded)
        return refuse(QStringLiteral("The link is not valid base64."));
    // The last "@", as the password may contain some: in "method:p@ss@host:8388" the password is
    // "p@ss".
    const int at = decoded->lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return refuse(QStringLiteral("The link has no \"@\" between the password and the server."));
    Server server;
    if (auto refused = read_credentials(decoded->left(at), &server))
        return *refused;
    if (auto refused = read_endpoint(decoded->mid(at + 1), &server))
        return *refused;
    return LinkReading{server, QString()};
}

// The body after ss:// and before #: SIP002 when the part before its query names a server after "@".
LinkReading read_body(const QString& body)
{
    const int question = body.indexOf(QLatin1Char('?'));
    const QString before_query = question < 0 ? body : body.left(question);
    // Looking only before the "?" keeps an "@" in the plugin options from being taken for this
    // one. A link in the older form has none, as base64 has no "@".
    const int at = before_query.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return read_whole_base64(body);
    return read_sip002(before_query.left(at), before_query.mid(at + 1),
                       question < 0 ? QString() : body.mid(question + 1));
}

// What follows the credentials: "@host:port", the plugin and the name.
QString link_after_credentials(const Server& server)
{
    const QString host =
        server.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + server.host + QLatin1Char(']') : server.host;
    QString link = QLatin1Char('@') + host + QLatin1Char(':') + QString::number(server.port);
    if (!server.plugin.isEmpty()) {
        const QString plugin =
            server.plugin_opts.isEmpty() ? server.plugin : server.plugin + QLatin1Char(';') + server.plugin_opts;
        // Percent-encoding the whole value hides the characters that have a meaning in the link:
        // ";" becomes %3B, "&" becomes %26 and "#" becomes %23.
        link += QStringLiteral("/?plugin=") + QString::fromLatin1(QUrl::toPercentEncoding(plugin));
    }
    if (!server.name.isEmpty())
        link += QLatin1Char('#') + QString::fromLatin1(QUrl::toPercentEncoding(server.name));
    return link;
}

}  // namespace

QString write_ss_link(const Server& server)
{
    // Unpadded URL-safe base64 needs no percent-encoding and cannot contain "@", "?" or "#", so
    // the reader finds the separators where they were put.
    const QByteArray credentials = (server.method + QLatin1Char(':') + server.password)
                                       .toUtf8()
                                       .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QLatin1String(SCHEME) + QString::fromLatin1(credentials) + link_after_credentials(server);
}

// The mask has a fixed length and covers the cipher too, so it tells nothing of the password's
// length.
QString masked_ss_link(const Server& server)
{
    return QLatin1String(SCHEME) + QStringLiteral("••••••••") + link_after_credentials(server);
}

LinkReading read_ss_link(const QString& text)
{
    // Measured in UTF-8 bytes, spaces around the link included, so an overlong text is refused
    // before any of it is decoded.
    if (text.toUtf8().size() > MAX_LINK_BYTES)
        return refuse(
            QStringLiteral("The link is longer than %1 KiB; no real link is that long.").arg(MAX_LINK_BYTES / 1024));
    const QString link = text.trimmed();
    if (!link.startsWith(QLatin1String(SCHEME), Qt::CaseInsensitive))
        return refuse(QStringLiteral("This is not an ss:// link."));
    // This sees only what stands in the link unescaped; the decoded parts are checked again,
    // because %0A becomes a line break only then.
    if (auto refused = refuse_control_characters(link, "the link"))
        return *refused;
    QString body = link.mid(int(sizeof(SCHEME)) - 1);
    QString name;
    // The name goes first, so a "?" or "@" after the "#" cannot be mistaken for a separator.
    if (const int hash = body.indexOf(QLatin1Char('#')); hash >= 0) {
        const std::optional<QString> decoded = percent_decoded(body.mid(hash + 1));
        if (!decoded)
            return refuse(QStringLiteral("The link's name is not percent-encoded UTF-8 text."));
        if (auto refused = refuse_control_characters(*decoded, "the link's name"))
            return *refused;
        name = *decoded;
        body = body.left(hash);
    }
    if (body.isEmpty())
        return refuse(QStringLiteral("The link is empty after ss://."));
    LinkReading reading = read_body(body);
    // Tested here once for both forms of link.
    if (reading.server && !tunnel_ciphers().contains(reading.server->method)) {
        return refuse(QStringLiteral("The cipher \"%1\" is not one this system's tunnel program has (%2).")
                          .arg(shown(reading.server->method), tunnel_ciphers().join(QStringLiteral(", "))));
    }
    if (reading.server)
        reading.server->name = name;
    return reading;
}

}  // namespace config
