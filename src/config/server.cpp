/*
 * Decides whether a server's fields are usable and words the reason when they are not.
 * server_problem runs the checks in a fixed order and returns the first failure as a lower-case
 * piece, which as_sentence can turn into a full sentence. Host text passes when it fits one of
 * three forms: dotted IPv4, plain IPv6 or a host name.
 */
#include "config/server.h"

#include "config/config.h"
#include "config/plugin.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <utility>

namespace config {
namespace {

constexpr int MAX_HOST_NAME_LENGTH = 253;

bool is_ipv6(const QString& text)
{
    // QHostAddress takes scope ids and IPv4 in other notations as well: only the plain IPv6 text.
    static const QRegularExpression ipv6_characters(QStringLiteral(R"(\A[0-9A-Fa-f:.]+\z)"));
    // The ":" is required, so IPv4 text alone never passes here. A scope id such as "fe80::1%eth0"
    // fails on its "%" before QHostAddress sees it.
    if (!text.contains(QLatin1Char(':')) || !ipv6_characters.match(text).hasMatch())
        return false;
    const QHostAddress address(text);
    return address.protocol() == QAbstractSocket::IPv6Protocol;
}

// getaddrinfo, which the tunnel program asks, reads an all-digit last label as an IPv4 address in
// some other notation ("10.1", "3221225985"): such a name is not a name.
bool is_host_name(const QString& text)
{
    // One label is 1 to 63 characters: a letter or digit, then optionally up to 61 characters and
    // a closing letter or digit, so no hyphen stands at either end.
    static const QRegularExpression label(QStringLiteral(R"(\A[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\z)"));
    static const QRegularExpression digits(QStringLiteral(R"(\A[0-9]+\z)"));
    if (text.isEmpty() || text.size() > MAX_HOST_NAME_LENGTH)
        return false;
    // The split keeps empty parts, so "a..b" and a name with a trailing dot fail the label test.
    const QStringList labels = text.split(QLatin1Char('.'));
    for (const QString& part : labels) {
        if (!label.match(part).hasMatch())
            return false;
    }
    return !digits.match(labels.last()).hasMatch();
}

// The first control character in a text field of `server`, named as the sentences name it.
QString first_control_character_problem(const Server& server)
{
    const std::pair<const QString*, const char*> fields[] = {
        {&server.host, "the server address"},        {&server.method, "the cipher"},
        {&server.password, "the password"},          {&server.plugin, "the plugin"},
        {&server.plugin_opts, "the plugin options"}, {&server.name, "the name"}};
    for (const auto& [text, what] : fields) {
        if (QString problem = control_character_problem(*text, QLatin1String(what)); !problem.isEmpty())
            return problem;
    }
    return QString();
}

}  // namespace

bool is_server_host(const QString& text)
{
    return is_dotted_ipv4(text) || is_ipv6(text) || is_host_name(text);
}

int parse_port(const QString& text)
{
    // Five digits at most keep toInt from overflowing. "00080" gives 80, while "99999" matches but
    // falls to the range check and gives 0.
    static const QRegularExpression digits(QStringLiteral(R"(\A[0-9]{1,5}\z)"));
    if (!digits.match(text).hasMatch())
        return 0;
    const int port = text.toInt();
    return port >= 1 && port <= 65535 ? port : 0;
}

bool is_control_character(QChar c)
{
    const ushort code = c.unicode();
    return code < 0x20 || code == 0x7f || code == 0x2028 || code == 0x2029;
}

QString control_character_problem(const QString& text, const QString& what)
{
    // Stops at the first hit. The code is padded to four hex digits, so a line feed shows as
    // U+000A.
    for (const QChar c : text) {
        if (is_control_character(c))
            return QStringLiteral("there is a control character (U+%1) in %2")
                .arg(QStringLiteral("%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper(), what);
    }
    return QString();
}

QString as_sentence(QString piece)
{
    if (!piece.isEmpty())
        piece[0] = piece[0].toUpper();
    return piece + QLatin1Char('.');
}

QString server_problem(const Server& server, bool check_password)
{
    // Runs before the other checks because their messages quote the host, cipher and plugin back,
    // and a control character must not get into that text.
    if (QString problem = first_control_character_problem(server); !problem.isEmpty())
        return problem;
    if (server.host.isEmpty())
        return QStringLiteral("the server address is missing");
    if (!is_server_host(server.host))
        return QStringLiteral("the server address \"%1\" is not an IPv4 or IPv6 address or a host name")
            .arg(server.host);
    if (server.port < 1 || server.port > 65535)
        return QStringLiteral("the port must be a number from 1 to 65535");
    if (!tunnel_ciphers().contains(server.method))
        return QStringLiteral("the cipher \"%1\" is not one this system's tunnel program has (%2)")
            .arg(server.method, tunnel_ciphers().join(QStringLiteral(", ")));
    if (!server.plugin.isEmpty() && !tunnel_has_plugins())
        return no_plugins_reason();
    // An empty plugin passes, as it holds no slash.
    if (!is_program_name(server.plugin))
        return QStringLiteral("the plugin \"%1\" is a path; a plugin is named by its program's name")
            .arg(server.plugin);
    // The options are checked even when no plugin is named.
    if (QString problem = plugin_options_problem(server.plugin_opts); !problem.isEmpty())
        return problem;
    if (check_password && server.password.isEmpty())
        return QStringLiteral("the password is missing");
    return QString();
}

}  // namespace config
