// KDE Plasma's proxy settings. KDE programs (and Chromium, which picks its source by
// XDG_CURRENT_DESKTOP) read [Proxy Settings] in kioslaverc, not GNOME's keys. KConfig's own command
// line tools read and write it, so that its escapes and its locking stay KConfig's business.
#include "vpn_manager/proxy/kde_proxy.h"

#include "base/log.h"
#include "process/child_launch.h"
#include "process/tool_process.h"
#include "vpn_manager/proxy/local_exceptions.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <array>
#include <stdexcept>

using proxy_record::Value;
using proxy_record::Values;

namespace {

constexpr char FILE_NAME[] = "kioslaverc";
constexpr char GROUP[] = "Proxy Settings";
// The setting names in the marker: file, group and key.
constexpr char NAME_PREFIX[] = "kioslaverc Proxy Settings ";
// Printed by kreadconfig for a key that is absent; no proxy setting of KDE's holds this text.
constexpr char ABSENT[] = "<vexmora-vpn: absent>";
// KConfig's tools answer at once; a hung one must not hang the program.
constexpr int TOOL_TIMEOUT_MS = 10000;

const std::array<const char*, 7> KEYS{"ProxyType", "socksProxy",        "httpProxy", "httpsProxy",
                                      "ftpProxy",  "ReversedException", "NoProxyFor"};

std::string setting_name(const char* key)
{
    return std::string(NAME_PREFIX) + key;
}

QString key_of(const std::string& name)
{
    return QString::fromStdString(name.substr(sizeof NAME_PREFIX - 1));
}

// Found the way run_tool finds it (absolute PATH entries only).
bool on_path(const QString& program)
{
    return !child_launch::find_program(program).isEmpty();
}

// A session bus that dbus-send can reach without starting one of its own (it would autolaunch one
// on X11 otherwise).
bool session_bus_available()
{
    if (!qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").isEmpty())
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo(QDir(runtime).filePath(QStringLiteral("bus"))).exists();
}

// The user's own kioslaverc, by its absolute path: given a bare name, KConfig's tools read the whole
// cascade, /etc/xdg/kioslaverc and the rest of XDG_CONFIG_DIRS included, and a value from there would
// be taken for the user's and written into their file on restore.
QString users_file()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)).filePath(FILE_NAME);
}

// Runs a tool to its end; throws with what it said when it fails. Returns its standard output.
QByteArray run_kde_tool(const QString& program, const QStringList& arguments)
{
    return run_tool_to_end(program, arguments, true, ToolStatus::Checked, TOOL_TIMEOUT_MS);
}

class KdeProxy : public ProxyBackend {
public:
    // Plasma 6 ships the tools with a 6, Plasma 5 (Debian: libkf5config-bin) with a 5.
    KdeProxy()
        : reader_(on_path(QStringLiteral("kwriteconfig6")) ? QStringLiteral("kreadconfig6")
                                                           : QStringLiteral("kreadconfig5")),
          writer_(on_path(QStringLiteral("kwriteconfig6")) ? QStringLiteral("kwriteconfig6")
                                                           : QStringLiteral("kwriteconfig5"))
    {
    }

    const std::vector<std::string>& settings() const override
    {
        // Never destroyed: the switch-off also runs from an exit handler, after static destructors.
        static const std::vector<std::string>& names = *[] {
            auto* all = new std::vector<std::string>;
            all->reserve(KEYS.size());
            for (const char* key : KEYS)
                all->push_back(setting_name(key));
            return all;
        }();
        return names;
    }

    // One run per key: KConfig's tools read one key at a time.
    Values read() override
    {
        Values values;
        for (const std::string& name : settings())
            values[name] = read_key(name);
        return values;
    }

    // The SOCKS proxy, and the HTTP front for http and https (without it, no HTTP or HTTPS proxy of
    // the user's, which KIO would use for the web instead); never their FTP proxy.
    // ReversedException=true would send everything but the exceptions past the proxy.
    Values switched_on(const SwitchOnTarget& target, const Values& prior) const override
    {
        const std::string front =
            target.http_port != 0 ? "http://127.0.0.1 " + std::to_string(target.http_port) : std::string();
        Values values{{setting_name("ProxyType"), "1"},
                      {setting_name("socksProxy"), "socks://127.0.0.1 " + std::to_string(target.socks_port)},
                      {setting_name("httpProxy"), front},
                      {setting_name("httpsProxy"), front},
                      {setting_name("ftpProxy"), ""},
                      {setting_name("ReversedException"), "false"}};
        // KIO and Chromium read NoProxyFor as a comma-separated list.
        if (target.bypass_local)
            values[setting_name("NoProxyFor")] = local_exceptions::extended(prior.at(setting_name("NoProxyFor")).text,
                                                                            ',', local_exceptions::kde_entries());
        return values;
    }

    // A key that was absent is deleted again, so that KDE's own default (or the system's file) holds.
    void write(const std::string& name, const Value& value, Purpose purpose) override
    {
        Q_UNUSED(purpose)
        QStringList arguments{QStringLiteral("--file"), users_file(), QStringLiteral("--group"), QLatin1String(GROUP),
                              QStringLiteral("--key"),  key_of(name)};
        if (value.state == Value::State::Set)
            arguments << QString::fromStdString(value.text);
        else
            arguments << QStringLiteral("--delete");
        run_kde_tool(writer_, arguments);
    }

    // Running KDE programs reread kioslaverc only when told. The settings are written (and read back)
    // by then, so a signal that cannot be sent is told but undoes nothing.
    void after_writes() override
    {
        if (!session_bus_available())
            return;
        try {
            run_kde_tool(
                QStringLiteral("dbus-send"),
                {QStringLiteral("--session"), QStringLiteral("--type=signal"), QStringLiteral("/KIO/Scheduler"),
                 QStringLiteral("org.kde.KIO.Scheduler.reparseSlaveConfiguration"), QStringLiteral("string:")});
            log_line(QStringLiteral("[DEBUG] KDE programs told to reread their proxy settings"));
        } catch (const std::exception& failure) {
            log_line(QStringLiteral("[WARNING] KDE programs were not told of the proxy change, they see it once "
                                    "restarted: ") +
                     QString::fromUtf8(failure.what()));
        }
    }

    void report(bool enable, const QString& failure) override
    {
        log_line(QStringLiteral("[ERROR] Linux proxy error: ") + failure);
        log_detail(QStringLiteral("VPNManager::_set_linux_proxy(%1), KDE: %2")
                       .arg(enable ? QStringLiteral("on") : QStringLiteral("off"), failure));
    }

private:
    const QString reader_;
    const QString writer_;

    // The default that kreadconfig prints for an absent key tells it apart from an empty one.
    Value read_key(const std::string& name) const
    {
        QByteArray printed = run_kde_tool(reader_, {QStringLiteral("--file"), users_file(), QStringLiteral("--group"),
                                                    QLatin1String(GROUP), QStringLiteral("--key"), key_of(name),
                                                    QStringLiteral("--default"), QLatin1String(ABSENT)});
        if (printed.endsWith('\n'))
            printed.chop(1);
        if (printed == ABSENT)
            return Value();
        return Value(printed.toStdString());
    }
};

}  // namespace

std::unique_ptr<ProxyBackend> make_kde_proxy()
{
    return std::make_unique<KdeProxy>();
}

bool is_kde_setting(const std::string& name)
{
    return name.rfind(NAME_PREFIX, 0) == 0;
}

bool desktop_is_kde()
{
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'));
    return std::any_of(desktops.begin(), desktops.end(), [](const QString& desktop) {
        return desktop.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0;
    });
}
