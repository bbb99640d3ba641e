/*
 * Holds the one table that drives reading, checking and applying the settings, and the small
 * functions its rows and its callers use. A row's problem function turns a text into a sentence of
 * complaint or an empty string; its apply function converts the text into a field of Settings
 * without checking again, so the check has to come first. Since callers walk the table from the
 * top, the order of its rows decides which of several problems is reported.
 */
#include "config/setting_table.h"

#include "config/config.h"
#include "config/plugin.h"
#include "config/server.h"

#include <QUrl>

#include <algorithm>
#include <stdexcept>

namespace config {
namespace {

QString host_problem(const SettingRow&, const QString& text, const Origin& origin)
{
    // Tested before the form, so that a missing host is reported as missing and not as malformed.
    if (text.isEmpty())
        return QStringLiteral("no host in %1").arg(server_place(origin));
    if (!is_server_host(text))
        return QStringLiteral("the host in %1 is not an IPv4 or IPv6 address or a host name").arg(server_place(origin));
    return QString();
}

QString port_problem(const SettingRow&, const QString& text, const Origin& origin)
{
    return parse_port(text) == 0
               ? QStringLiteral("the port in %1 is not a number from 1 to 65535").arg(server_place(origin))
               : QString();
}

QString method_problem(const SettingRow&, const QString& text, const Origin& origin)
{
    return tunnel_ciphers().contains(text)
               ? QString()
               : QStringLiteral("the method in %1 is not one of %2")
                     .arg(server_place(origin), tunnel_ciphers().join(QStringLiteral(", ")));
}

// A settings file may name any plugin program, by its name alone: whoever writes the file decides.
QString plugin_problem(const SettingRow&, const QString& text, const Origin& origin)
{
    // Naming no plugin is fine on every system. This must come before the next test, or a server
    // without a plugin would be refused wherever the tunnel program has no plugin support.
    if (text.isEmpty())
        return QString();
    if (!tunnel_has_plugins())
        return QStringLiteral("%1 names the plugin \"%2\", but %3")
            .arg(server_place(origin), text, no_plugins_reason());
    if (!is_program_name(text))
        return QStringLiteral("the plugin in %1 is a path; a plugin is named by its program's name")
            .arg(server_place(origin));
    return QString();
}

QString plugin_opts_problem(const SettingRow&, const QString& text, const Origin& origin)
{
    return plugin_options_problem(text, QStringLiteral("the plugin options in %1").arg(server_place(origin)));
}

// Plain HTTP only: the check sends its request itself, through the tunnel, without TLS.
QString check_url_problem(const SettingRow& row, const QString& text, const Origin& origin)
{
    if (text.isEmpty())
        return QString();
    // StrictMode, because the default mode would repair some malformed addresses instead of
    // calling them invalid.
    const QUrl url(text, QUrl::StrictMode);
    // QUrl gives the scheme in lower case, so one written as HTTP passes too; an https address or
    // one with a user name does not.
    if (url.isValid() && url.scheme() == QLatin1String("http") && !url.host().isEmpty() && url.userInfo().isEmpty())
        return QString();
    const QString source = origin.kind == Origin::Environment ? origin.name
                           : origin.kind == Origin::File      ? QLatin1String(row.name)
                                                              : QStringLiteral("the default");
    // An address that parses is shown without its user name and password.
    return QStringLiteral("Vexmora VPN: the traffic check address %1 (from %2) is not an http:// address with a host; "
                          "leave it empty to turn the check off")
        .arg(url.isValid() ? url.toDisplayString(QUrl::RemoveUserInfo) : text, source);
}

QString true_or_false_problem(const SettingRow& row, const QString& text, const Origin& origin)
{
    // Only these two spellings pass: apply compares with "true" alone, so "True" or "1" would
    // otherwise silently mean false.
    if (text == QLatin1String("true") || text == QLatin1String("false"))
        return QString();
    const QString source = origin.kind == Origin::Environment ? origin.name : QStringLiteral("the file");
    return QStringLiteral("Vexmora VPN: %1 (from %2) is \"%3\"; it takes true or false")
        .arg(QLatin1String(row.name), source, text);
}

// Serves the fixed rows, whose defaults no check looks at. A port of at most 65535 fits quint16,
// so the cast loses nothing.
quint16 port_number(const QString& text)
{
    return static_cast<quint16>(parse_port(text));
}

bool in_quotes(const QString& text)
{
    // The length test keeps a lone quotation mark from counting as both the opening and the
    // closing one.
    return text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"'));
}

}  // namespace

// The server's rows stand in the order of its checks: a host before its port, a plugin before the
// password, which may instead be in the keyring.
const std::vector<SettingRow>& setting_table()
{
    // Built once, on the first call, and kept for the rest of the run, so the references that
    // setting_row returns stay valid. The functions capture nothing, as they are stored as plain
    // function pointers.
    static const std::vector<SettingRow> table{
        {Key::Host, "host", HOST_VARIABLE, "", Scope::Server, host_problem,
         [](Settings& settings, const QString& text) { settings.VPN_HOST = text; }},
        {Key::Port, "port", nullptr, QString::number(DEFAULT_VPN_PORT), Scope::Server, port_problem,
         [](Settings& settings, const QString& text) { settings.VPN_PORT = parse_port(text); }},
        {Key::Method, "method", nullptr, DEFAULT_VPN_METHOD, Scope::Server, method_problem,
         [](Settings& settings, const QString& text) { settings.VPN_METHOD = text; }},
        {Key::Plugin, "plugin", nullptr, "", Scope::Server, plugin_problem,
         [](Settings& settings, const QString& text) { settings.VPN_PLUGIN = text; }},
        {Key::PluginOpts, "plugin_opts", nullptr, "", Scope::Server, plugin_opts_problem,
         [](Settings& settings, const QString& text) { settings.VPN_PLUGIN_OPTS = text; }},
        {Key::Name, "name", nullptr, "", Scope::Server, nullptr,
         [](Settings& settings, const QString& text) { settings.VPN_NAME = text; }},
        {Key::Password, "password", PASSWORD_VARIABLE, "", Scope::Server, nullptr,
         [](Settings& settings, const QString& text) { settings.VPN_PASSWORD = text; }},
        {Key::PasswordStore, PASSWORD_STORE_KEY, nullptr, "", Scope::Server, nullptr,
         [](Settings& settings, const QString& text) {
             settings.password_in_keyring = text == QLatin1String(PASSWORD_IN_KEYRING);
         }},
        {Key::CheckUrl, "check_url", "VEXMORA_VPN_CHECK_URL", DEFAULT_CHECK_URL, Scope::Preference, check_url_problem,
         [](Settings& settings, const QString& text) { settings.CHECK_URL = text; }},
        {Key::BypassLocal, "bypass_local", "VEXMORA_VPN_BYPASS_LOCAL", "true", Scope::Preference, true_or_false_problem,
         [](Settings& settings, const QString& text) { settings.BYPASS_LOCAL = text == QLatin1String("true"); }},
        {Key::ConnectAtStart, "connect_at_start", "VEXMORA_VPN_CONNECT_AT_START", "false", Scope::Preference,
         true_or_false_problem,
         [](Settings& settings, const QString& text) { settings.CONNECT_AT_START = text == QLatin1String("true"); }},
        {Key::LocalPort, "local_port", nullptr, "1080", Scope::Fixed, nullptr,
         [](Settings& settings, const QString& text) { settings.LOCAL_PORT = port_number(text); }},
        {Key::HttpFrontPort, "http_front_port", nullptr, "1081", Scope::Fixed, nullptr,
         [](Settings& settings, const QString& text) { settings.HTTP_FRONT_PORT = port_number(text); }},
    };
    return table;
}

// A Default origin would give an empty name; FoundSettings::check_server rules that out by making
// sure there is a server first.
QString server_place(const Origin& origin)
{
    return origin.kind == Origin::Environment ? QStringLiteral("the environment") : origin.name;
}

const SettingRow& setting_row(Key key)
{
    const std::vector<SettingRow>& table = setting_table();
    const auto row =
        std::find_if(table.begin(), table.end(), [key](const SettingRow& each) { return each.key == key; });
    // Reached only when a Key was added without its row: a programming error, not a fault in the
    // user's settings.
    if (row == table.end())
        throw std::logic_error("a setting without a row in the table");
    return *row;
}

std::optional<Key> key_in_files(const QString& name)
{
    for (const SettingRow& row : setting_table()) {
        // The name must match exactly. A line such as local_port=1090 finds nothing, because that
        // row is Fixed, and the default 1080 stands.
        if (row.scope != Scope::Fixed && name == QLatin1String(row.name))
            return row.key;
    }
    return std::nullopt;
}

QString setting_problem(Key key, const QString& text, const Origin& origin)
{
    const SettingRow& row = setting_row(key);
    return row.problem ? row.problem(row, text, origin) : QString();
}

// Quotes that belong to the password get a second pair: "x" is written as ""x"", and value_as_read
// takes off only the outer pair. A password with just an opening quote, "x, is written as it is.
QString password_as_written(const QString& password)
{
    return password != password.trimmed() || in_quotes(password) ? QLatin1Char('"') + password + QLatin1Char('"')
                                                                 : password;
}

QString value_as_read(Key key, const QString& trimmed_text)
{
    // Other keys keep their quotes: name="Home" gives a name with the quotes in it.
    return key == Key::Password && in_quotes(trimmed_text) ? trimmed_text.mid(1, trimmed_text.size() - 2)
                                                           : trimmed_text;
}

}  // namespace config
