// GNOME's proxy settings (org.gnome.system.proxy and its children), read and written through the
// gsettings tool, which speaks to whatever store the session uses.
#include "vpn_manager/proxy/gnome_proxy.h"

#include "base/log.h"
#include "process/tool_process.h"
#include "vpn_manager/proxy/gnome_ignore_hosts.h"
#include "vpn_manager/proxy/gsettings_user_values.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <stdexcept>

using proxy_record::Record;
using proxy_record::Value;
using proxy_record::Values;

namespace {

const std::string GNOME_MODE = "org.gnome.system.proxy mode";
const std::string GNOME_SOCKS_HOST = "org.gnome.system.proxy.socks host";
const std::string GNOME_SOCKS_PORT = "org.gnome.system.proxy.socks port";
const std::string GNOME_IGNORE_HOSTS = "org.gnome.system.proxy ignore-hosts";

// gsettings normally answers at once; a settings backend that hangs must not hang the program.
constexpr int GSETTINGS_TIMEOUT_MS = 10000;

// Runs gsettings to its end. Returns its standard output when `capture` is set; otherwise its
// output goes straight to ours. Its error output is only ever shown inside the failure's description.
QString run_gsettings(const QStringList& arguments, bool capture = false)
{
    const QByteArray output =
        run_tool_to_end(QStringLiteral("gsettings"), arguments, capture, ToolStatus::Checked, GSETTINGS_TIMEOUT_MS);
    return QString::fromUtf8(output);
}

// "'none'\n" -> "none"
QString strip_quoting(QString text)
{
    text = text.trimmed();
    while (text.startsWith(QLatin1Char('\'')))
        text.remove(0, 1);
    while (text.endsWith(QLatin1Char('\'')))
        text.chop(1);
    return text;
}

// gsettings prints values as GVariant text ('manual', '', 1080) and reads them back the same way.
// A plain word is written bare ("manual", "none") and an empty string as '', the tool's usual
// notation; anything else is handed back exactly as it was printed.
QString gsettings_argument(const std::string& printed)
{
    // Never destroyed: the switch-off also runs from an exit handler, after static destructors.
    static const QRegularExpression& plain_word = *new QRegularExpression(QStringLiteral(R"(\A'[A-Za-z0-9._:/-]+'\z)"));
    const QString text = QString::fromStdString(printed);
    return plain_word.match(text).hasMatch() ? text.mid(1, text.size() - 2) : text;
}

class GnomeProxy : public ProxyBackend {
public:
    const std::vector<std::string>& settings() const override
    {
        // Never destroyed: the switch-off also runs from an exit handler, after static destructors.
        static const std::vector<std::string>& names = *new std::vector<std::string>{
            GNOME_MODE,
            GNOME_SOCKS_HOST,
            GNOME_SOCKS_PORT,
            "org.gnome.system.proxy.http host",
            "org.gnome.system.proxy.https host",
            "org.gnome.system.proxy.ftp host",
            "org.gnome.system.proxy autoconfig-url",
            "org.gnome.system.proxy.http port",
            "org.gnome.system.proxy.https port",
            "org.gnome.system.proxy.ftp port",
            "org.gnome.system.proxy.http use-authentication",
            GNOME_IGNORE_HOSTS,
        };
        return names;
    }

    // One run lists the schema and its children. The listing also holds the user's proxy password
    // (http authentication-password): only the settings we keep are taken from it, and no part of
    // it ever reaches a log line. GIO tells which of them the user has set.
    Values read() override
    {
        const QString listing =
            run_gsettings({QStringLiteral("list-recursively"), QStringLiteral("org.gnome.system.proxy")}, true);
        Values values;
        for (const QString& line : listing.split(QLatin1Char('\n'))) {
            const int key_end = line.indexOf(QLatin1Char(' '), line.indexOf(QLatin1Char(' ')) + 1);
            if (key_end < 0)
                continue;
            const std::string name = line.left(key_end).toStdString();
            if (std::find(settings().begin(), settings().end(), name) != settings().end())
                values[name] = line.mid(key_end + 1).toStdString();
        }
        for (const std::string& name : settings())
            if (!values.count(name))
                throw std::runtime_error("gsettings list-recursively org.gnome.system.proxy: no value for " + name);
        for (const auto& [name, set] : gsettings_user_values::user_set(settings()))
            if (!set)
                values[name] = Value::by_default(values[name].text);
        return values;
    }

    // The SOCKS keys for programs that speak SOCKS5, and the HTTP front for http and https: Firefox
    // speaks SOCKS4a to a SOCKS proxy, which ss-local does not answer. Without the front, no HTTP or
    // HTTPS proxy at all, since GNOME prefers those over SOCKS and the user's own would take the web
    // past the tunnel; never their FTP proxy either. Their proxy credentials are not sent to the
    // front, which would pass them on to the web.
    Values switched_on(const SwitchOnTarget& target, const Values& prior) const override
    {
        const bool front = target.http_port != 0;
        const std::string http_host = front ? "'127.0.0.1'" : "''";
        Values values{{GNOME_MODE, "'manual'"},
                      {GNOME_SOCKS_HOST, "'127.0.0.1'"},
                      {GNOME_SOCKS_PORT, std::to_string(target.socks_port)},
                      {"org.gnome.system.proxy.http host", http_host},
                      {"org.gnome.system.proxy.https host", http_host},
                      {"org.gnome.system.proxy.ftp host", "''"}};
        if (front) {
            values["org.gnome.system.proxy.http port"] = std::to_string(target.http_port);
            values["org.gnome.system.proxy.https port"] = std::to_string(target.http_port);
            values["org.gnome.system.proxy.http use-authentication"] = "false";
        }
        if (target.bypass_local)
            values[GNOME_IGNORE_HOSTS] = gnome_ignore_hosts::with_local_network(prior.at(GNOME_IGNORE_HOSTS).text);
        return values;
    }

    // Every write counts, the restores too: a SOCKS host left behind points programs at a dead port.
    // A key the user never set goes back to following the system's default.
    void write(const std::string& name, const Value& value, Purpose purpose) override
    {
        Q_UNUSED(purpose)
        const size_t space = name.find(' ');
        const QString schema = QString::fromStdString(name.substr(0, space));
        const QString key = QString::fromStdString(name.substr(space + 1));
        if (value.state == Value::State::Set)
            run_gsettings({QStringLiteral("set"), schema, key, gsettings_argument(value.text)});
        else
            run_gsettings({QStringLiteral("reset"), schema, key});
    }

    void announce(bool enable) override
    {
        log_line(enable ? QStringLiteral("[DEBUG] Enabling Linux system proxy...")
                        : QStringLiteral("[DEBUG] Disabling Linux system proxy..."));
    }

    void after_switch_on() override { log_line(QStringLiteral("[DEBUG] Linux proxy enabled successfully")); }

    // A mode the user chose while connected is theirs; the log still says so.
    void verify(const Record& undone, const Values& now) override
    {
        const auto prior = undone.prior.find(GNOME_MODE);
        const Value expected = prior == undone.prior.end() ? Value("'none'") : prior->second;
        const Value& mode_now = now.at(GNOME_MODE);
        if (proxy_record::holds(mode_now, expected))
            log_line(QStringLiteral("[DEBUG] ✅ Linux proxy disabled successfully (verified)"));
        else
            log_line(QStringLiteral("[WARNING] Proxy mode is '%1', expected '%2'")
                         .arg(strip_quoting(QString::fromStdString(mode_now.text)),
                              strip_quoting(QString::fromStdString(expected.text))));
    }

    void report(bool enable, const QString& failure) override
    {
        log_line(QStringLiteral("[ERROR] Linux proxy error: ") + failure);
        log_detail(QStringLiteral("VPNManager::_set_linux_proxy(%1): %2")
                       .arg(enable ? QStringLiteral("on") : QStringLiteral("off"), failure));
    }
};

}  // namespace

std::unique_ptr<ProxyBackend> make_gnome_proxy()
{
    return std::make_unique<GnomeProxy>();
}
