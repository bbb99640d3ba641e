#include "config/ss_link.h"

#include <QByteArray>
#include <QTextCodec>
#include <QUrl>

namespace config {
namespace {

constexpr char SCHEME[] = "ss://";

LinkReading refuse(const QString& problem)
{
    return LinkReading{std::nullopt, QString(), problem};
}

// Both alphabets, padding or none, as links come from all kinds of tools; nothing else is base64.
std::optional<QString> decode_base64_text(QString text)
{
    text.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    while (text.endsWith(QLatin1Char('=')))
        text.chop(1);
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
    const QByteArray& bytes = decoded.decoded;
    QTextCodec::ConverterState state;
    const QString result = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars != 0 || state.remainingChars != 0)
        return std::nullopt;
    return result;
}

// "method:password": the password may hold colons, the method does not.
std::optional<LinkReading> read_credentials(const QString& text, Server* server)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return refuse(QStringLiteral("The link has no cipher before the password."));
    server->method = text.left(colon).toLower();
    server->password = text.mid(colon + 1);
    if (server->password.isEmpty())
        return refuse(QStringLiteral("The link has no password."));
    return std::nullopt;
}

// "host:port" or "[v6]:port".
std::optional<LinkReading> read_endpoint(const QString& text, Server* server)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (text.isEmpty() || colon < 0)
        return refuse(QStringLiteral("The link has no server address and port after the \"@\"."));
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(QLatin1Char(':')))
        return refuse(QStringLiteral("An IPv6 server address must stand in brackets, e.g. [2001:db8::1]:8388."));
    if (host.isEmpty())
        return refuse(QStringLiteral("The link has no server address."));
    if (!is_server_host(host))
        return refuse(
            QStringLiteral("The server address \"%1\" is not an IPv4 or IPv6 address or a host name.").arg(host));
    server->host = host;
    const QString port_text = text.mid(colon + 1);
    if (port_text.isEmpty())
        return refuse(QStringLiteral("The link has no port."));
    server->port = parse_port(port_text);
    if (server->port == 0)
        return refuse(QStringLiteral("The port \"%1\" is not a number from 1 to 65535.").arg(port_text));
    return std::nullopt;
}

// SIP003: "plugin=name;options", percent-encoded; the options are the plugin's own text.
std::optional<LinkReading> read_plugin(const QString& query, Server* server)
{
    for (const QString& item : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        if (!item.startsWith(QLatin1String("plugin=")))
            continue;
        const QString value = QUrl::fromPercentEncoding(item.mid(int(sizeof("plugin=")) - 1).toUtf8());
        const int semicolon = value.indexOf(QLatin1Char(';'));
        server->plugin = (semicolon < 0 ? value : value.left(semicolon)).trimmed();
        server->plugin_opts = semicolon < 0 ? QString() : value.mid(semicolon + 1);
        if (server->plugin.isEmpty())
            return refuse(QStringLiteral("The link's plugin has no name."));
        // ss-local runs the plugin: a link may name a program on PATH, never a file elsewhere.
        if (server->plugin.contains(QLatin1Char('/')) || server->plugin.contains(QLatin1Char('\\')))
            return refuse(QStringLiteral("The link's plugin \"%1\" is a path; a plugin is named by its program's name.")
                              .arg(server->plugin));
        if (!tunnel_has_plugins())
            return refuse(QStringLiteral("The link's server sits behind the plugin \"%1\", but %2.")
                              .arg(server->plugin, no_plugins_reason()));
    }
    return std::nullopt;
}

// SIP002: the credentials alone are encoded, the rest is a URL.
LinkReading read_sip002(const QString& body, const QString& name)
{
    const int at = body.lastIndexOf(QLatin1Char('@'));
    const QString user_info = body.left(at);
    QString rest = body.mid(at + 1);
    QString query;
    if (const int question = rest.indexOf(QLatin1Char('?')); question >= 0) {
        query = rest.mid(question + 1);
        rest = rest.left(question);
    }
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    Server server;
    if (auto refused = read_plugin(query, &server))
        return *refused;

    QString credentials;
    if (user_info.contains(QLatin1Char('%')) || user_info.contains(QLatin1Char(':'))) {
        credentials = QUrl::fromPercentEncoding(user_info.toUtf8());
    } else if (const std::optional<QString> decoded = decode_base64_text(user_info)) {
        credentials = *decoded;
    } else {
        return refuse(QStringLiteral("The part before \"@\" is not valid base64."));
    }
    if (auto refused = read_credentials(credentials, &server))
        return *refused;
    if (auto refused = read_endpoint(rest, &server))
        return *refused;
    return LinkReading{server, name, QString()};
}

// The older form: everything between ss:// and # is one base64 text.
LinkReading read_whole_base64(const QString& body, const QString& name)
{
    const std::optional<QString> decoded = decode_base64_text(body);
    if (!decoded)
        return refuse(QStringLiteral("The link is not valid base64."));
    const int at = decoded->lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return refuse(QStringLiteral("The link has no \"@\" between the password and the server."));
    Server server;
    if (auto refused = read_credentials(decoded->left(at), &server))
        return *refused;
    if (auto refused = read_endpoint(decoded->mid(at + 1), &server))
        return *refused;
    return LinkReading{server, name, QString()};
}

}  // namespace

QString write_ss_link(const Server& server, const QString& name)
{
    const QByteArray credentials = (server.method + QLatin1Char(':') + server.password)
                                       .toUtf8()
                                       .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const QString host =
        server.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + server.host + QLatin1Char(']') : server.host;
    QString link = QLatin1String(SCHEME) + QString::fromLatin1(credentials) + QLatin1Char('@') + host +
                   QLatin1Char(':') + QString::number(server.port);
    if (!server.plugin.isEmpty()) {
        const QString plugin =
            server.plugin_opts.isEmpty() ? server.plugin : server.plugin + QLatin1Char(';') + server.plugin_opts;
        link += QStringLiteral("/?plugin=") + QString::fromLatin1(QUrl::toPercentEncoding(plugin));
    }
    if (!name.isEmpty())
        link += QLatin1Char('#') + QString::fromLatin1(QUrl::toPercentEncoding(name));
    return link;
}

LinkReading read_ss_link(const QString& text)
{
    const QString link = text.trimmed();
    if (!link.startsWith(QLatin1String(SCHEME), Qt::CaseInsensitive))
        return refuse(QStringLiteral("This is not an ss:// link."));
    QString body = link.mid(int(sizeof(SCHEME)) - 1);
    QString name;
    if (const int hash = body.indexOf(QLatin1Char('#')); hash >= 0) {
        name = QUrl::fromPercentEncoding(body.mid(hash + 1).toUtf8());
        body = body.left(hash);
    }
    if (body.isEmpty())
        return refuse(QStringLiteral("The link is empty after ss://."));
    LinkReading reading = body.contains(QLatin1Char('@')) ? read_sip002(body, name) : read_whole_base64(body, name);
    if (reading.server && !tunnel_ciphers().contains(reading.server->method)) {
        return refuse(QStringLiteral("The cipher \"%1\" is not one this system's tunnel program has (%2).")
                          .arg(reading.server->method, tunnel_ciphers().join(QStringLiteral(", "))));
    }
    return reading;
}

}  // namespace config
