// GNOME's proxy settings (org.gnome.system.proxy and its children), read and written through the
// gsettings tool, which speaks to whatever store the session uses.
#include "vpn_manager/proxy/gnome_proxy.h"

#include "base/log.h"
#include "process/tool_process.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <stdexcept>

using proxy_record::Record;
using proxy_record::Values;

namespace {

const std::string GNOME_MODE = "org.gnome.system.proxy mode";
const std::string GNOME_SOCKS_HOST = "org.gnome.system.proxy.socks host";
const std::string GNOME_SOCKS_PORT = "org.gnome.system.proxy.socks port";

// gsettings normally answers at once; a settings backend that hangs must not hang the program.
constexpr int GSETTINGS_TIMEOUT_MS = 10000;

enum class Step { Required, Optional };

// Runs gsettings to its end. Returns its standard output when `capture` is set; otherwise its
// output goes straight to ours. Its error output is only ever shown inside the failure's description.
QString run_gsettings(const QStringList& arguments, Step step, bool capture = false)
{
    const QByteArray output =
        run_tool_to_end(QStringLiteral("gsettings"), arguments, capture,
                        step == Step::Required ? ToolStatus::Checked : ToolStatus::Ignored, GSETTINGS_TIMEOUT_MS);
    return QString::fromLocal8Bit(output);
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
        };
        return names;
    }

    // One run lists the schema and its children. The listing also holds the user's proxy password
    // (http authentication-password): only the settings we keep are taken from it, and no part of
    // it ever reaches a log line.
    Values read() override
    {
        const QString listing = run_gsettings(
            {QStringLiteral("list-recursively"), QStringLiteral("org.gnome.system.proxy")}, Step::Required, true);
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
        return values;
    }

    // The three SOCKS keys, and no HTTP, HTTPS or FTP proxy of the user's: GNOME prefers those over
    // SOCKS, which would take the web past the tunnel.
    Values switched_on(int port) const override
    {
        return {{GNOME_MODE, "'manual'"},
                {GNOME_SOCKS_HOST, "'127.0.0.1'"},
                {GNOME_SOCKS_PORT, std::to_string(port)},
                {"org.gnome.system.proxy.http host", "''"},
                {"org.gnome.system.proxy.https host", "''"},
                {"org.gnome.system.proxy.ftp host", "''"}};
    }

    void write(const std::string& name, const std::optional<std::string>& value, Purpose purpose) override
    {
        const size_t space = name.find(' ');
        // Putting back the SOCKS host and port is best effort, as it always was; the mode decides.
        const bool optional = purpose == Purpose::Restore && (name == GNOME_SOCKS_HOST || name == GNOME_SOCKS_PORT);
        run_gsettings({QStringLiteral("set"), QString::fromStdString(name.substr(0, space)),
                       QString::fromStdString(name.substr(space + 1)), gsettings_argument(value.value_or("''"))},
                      optional ? Step::Optional : Step::Required);
    }

    void announce(bool enable) override
    {
        log_line(enable ? QStringLiteral("[DEBUG] Enabling Linux system proxy...")
                        : QStringLiteral("[DEBUG] Disabling Linux system proxy..."));
    }

    void after_switch_on() override { log_line(QStringLiteral("[DEBUG] Linux proxy enabled successfully")); }

    void verify(const Record& undone) override
    {
        const auto prior = undone.prior.find(GNOME_MODE);
        const QString expected =
            strip_quoting(QString::fromStdString(prior == undone.prior.end() ? "'none'" : prior->second.value_or("")));
        const QString mode = strip_quoting(
            run_gsettings({QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")},
                          Step::Required, true));
        if (mode == expected)
            log_line(QStringLiteral("[DEBUG] ✅ Linux proxy disabled successfully (verified)"));
        else
            log_line(QStringLiteral("[WARNING] Proxy mode is '%1', expected '%2'").arg(mode, expected));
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
