// Pointing the desktop's proxy setting at the tunnel and back: GNOME through the gsettings tool
// (and KDE Plasma's kioslaverc besides, on Plasma), Windows through the per-user Internet Settings. A switch-on first
// reads what the user had and records it in the marker file; the switch-off puts back exactly that, leaving alone any
// setting the user has changed since.
#include "vpn_manager/vpn_manager.h"

#include "base/log.h"
#include "base/private_file.h"
#include "vpn_manager/proxy/proxy_backend.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#ifdef Q_OS_WIN
#include "vpn_manager/proxy/windows_proxy.h"
#else
#include "process/tool_process.h"
#endif

using proxy_record::Record;
using proxy_record::Values;

namespace {

const std::string GNOME_MODE = "org.gnome.system.proxy mode";
const std::string GNOME_SOCKS_HOST = "org.gnome.system.proxy.socks host";
const std::string GNOME_SOCKS_PORT = "org.gnome.system.proxy.socks port";

// gsettings normally answers at once; a settings backend that hangs must not hang the program.
constexpr int GSETTINGS_TIMEOUT_MS = 10000;
// What gsettings said on its standard error, shown inside our own log line.
constexpr int SHOWN_TOOL_ERROR_CHARACTERS = 200;

enum class Step { Required, Optional };

std::runtime_error gsettings_failure(const QStringList& arguments, const QString& reason)
{
    return std::runtime_error(
        QStringLiteral("gsettings %1: %2").arg(arguments.join(QLatin1Char(' ')), reason).toStdString());
}

#ifdef Q_OS_UNIX
QString tool_complaint(const ToolRun& run)
{
    const QString said = QString::fromLocal8Bit(run.error_output).simplified();
    return said.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(said.left(SHOWN_TOOL_ERROR_CHARACTERS));
}
#endif

// Runs gsettings to its end. Returns its standard output when `capture` is set; otherwise its
// output goes straight to ours. Its error output is only ever shown inside the failure's description.
QString run_gsettings(const QStringList& arguments, Step step, bool capture = false)
{
#ifdef Q_OS_UNIX
    std::fflush(stdout);
    ToolRun run;
    try {
        run = run_tool(QStringLiteral("gsettings"), arguments, capture, GSETTINGS_TIMEOUT_MS);
    } catch (const std::exception& failure) {
        throw gsettings_failure(arguments, QString::fromUtf8(failure.what()));
    }
    if (run.end == ToolRun::End::TimedOut)
        throw gsettings_failure(arguments, QStringLiteral("no answer within %1 s").arg(GSETTINGS_TIMEOUT_MS / 1000));
    if (step == Step::Required && run.end == ToolRun::End::Signalled)
        throw gsettings_failure(arguments, QStringLiteral("ended by signal %1").arg(run.code) + tool_complaint(run));
    if (step == Step::Required && run.code != 0)
        throw gsettings_failure(arguments, QStringLiteral("exit status %1").arg(run.code) + tool_complaint(run));
    return capture ? QString::fromLocal8Bit(run.output) : QString();
#else
    Q_UNUSED(step)
    Q_UNUSED(capture)
    throw gsettings_failure(arguments, QStringLiteral("not available on this system"));
#endif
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

#ifdef Q_OS_WIN
class WindowsProxy : public ProxyBackend {
public:
    const std::vector<std::string>& settings() const override { return windows_proxy::setting_names(); }

    Values read() override
    {
        Values values;
        const std::string error = windows_proxy::read_settings(&values);
        if (!error.empty())
            throw std::runtime_error(error);
        return values;
    }

    // Programs that follow the Windows setting read a "socks=" entry as SOCKS4, which ss-local does
    // not speak: they are sent to the HTTP front instead, which passes everything on as SOCKS5.
    Values switched_on(int port) const override
    {
        Q_UNUSED(port)
        const std::string front = "127.0.0.1:" + std::to_string(HttpFront::PORT);
        return windows_proxy::switched_on_settings("http=" + front + ";https=" + front);
    }

    void write(const std::string& name, const std::optional<std::string>& value, Purpose purpose) override
    {
        Q_UNUSED(purpose)
        const std::string error = windows_proxy::write_setting(name, value);
        if (!error.empty())
            throw std::runtime_error(error);
    }

    void after_writes() override { windows_proxy::announce_change(); }

    void report(bool enable, const QString& failure) override
    {
        Q_UNUSED(enable)
        log_line(QStringLiteral("Windows proxy error: ") + failure);
    }
};
#endif

QString describe(const std::exception& failure)
{
    return QString::fromUtf8(failure.what());
}

}  // namespace

std::unique_ptr<ProxyBackend> VPNManager::make_proxy_backend() const
{
#if defined(Q_OS_WIN)
    return std::make_unique<WindowsProxy>();
#elif defined(Q_OS_LINUX)
    // GNOME's keys always (GTK programs read them on Plasma too); KDE's on Plasma, and wherever a
    // switch of ours left them set, so that a session started on another desktop still undoes it.
    bool kde = desktop_is_kde();
    if (proxy_switch)
        for (const auto& [name, value] : proxy_switch->prior)
            kde = kde || is_kde_setting(name);
    if (!kde)
        return std::make_unique<GnomeProxy>();
    std::vector<std::unique_ptr<ProxyBackend>> parts;
    parts.push_back(std::make_unique<GnomeProxy>());
    parts.push_back(make_kde_proxy());
    return std::make_unique<CombinedProxy>(std::move(parts));
#else
    return nullptr;
#endif
}

void VPNManager::_set_system_proxy(bool enable)
{
#if defined(Q_OS_WIN)
    _set_windows_proxy(enable);
#elif defined(Q_OS_LINUX)
    _set_linux_proxy(enable);
#else
    Q_UNUSED(enable)
#endif
}

bool VPNManager::_set_linux_proxy(bool enable)
{
    const std::unique_ptr<ProxyBackend> backend = make_proxy_backend();
    return switch_proxy(*backend, enable);
}

#ifdef Q_OS_WIN
bool VPNManager::_set_windows_proxy(bool enable)
{
    if (enable && !http_front_listening()) {
        // Without the front the setting would send every program to a port nobody answers.
        log_line(QStringLiteral("[WARNING] System proxy not switched on: the HTTP proxy front is not running; "
                                "programs set to use SOCKS5 127.0.0.1:%1 still go through the tunnel")
                     .arg(local_port));
        trouble = ProxyTrouble::NotSwitchedOn;
        return false;
    }
    WindowsProxy backend;
    return switch_proxy(backend, enable);
}
#endif

bool VPNManager::switch_proxy(ProxyBackend& backend, bool enable)
{
    if (enable) {
        const bool switched = switch_proxy_on(backend);
        trouble = switched ? ProxyTrouble::None : ProxyTrouble::NotSwitchedOn;
        return switched;
    }
    const bool switched = switch_proxy_off(backend);
    trouble = switched ? ProxyTrouble::None : ProxyTrouble::StillSet;
    return switched;
}

void VPNManager::read_proxy_ahead()
{
    read_ahead.reset();
    const std::unique_ptr<ProxyBackend> backend = make_proxy_backend();
    if (!backend)
        return;
    try {
        read_ahead = ReadAhead{backend->read(), QString()};
    } catch (const std::exception& failure) {
        read_ahead = ReadAhead{{}, describe(failure)};
    }
}

// What the desktop holds now: the read made while ss-local came up, once, or a fresh one.
Values VPNManager::take_proxy_read(ProxyBackend& backend)
{
    if (!read_ahead)
        return backend.read();
    const ReadAhead taken = std::move(*read_ahead);
    read_ahead.reset();
    if (!taken.failure.isEmpty())
        throw std::runtime_error(taken.failure.toStdString());
    return taken.values;
}

bool VPNManager::switch_proxy_on(ProxyBackend& backend)
{
    backend.announce(true);
    const bool had_record = proxy_switch.has_value();
    bool recorded = false;
    Values written;
    try {
        const Values current = take_proxy_read(backend);
        // A switch of ours that could not be undone yet keeps its record of what the user had.
        Values prior = current;
        if (proxy_switch) {
            for (const auto& [name, value] : proxy_switch->ours)
                if (current.count(name) && current.at(name) == value)
                    prior[name] = proxy_switch->prior.at(name);
        }
        const Record record{prior, proxy_record::changes(prior, backend.switched_on(local_port))};
        save_proxy_marker(record);
        recorded = true;
        for (const std::string& name : backend.settings()) {
            const auto ours = record.ours.find(name);
            if (ours == record.ours.end() || current.at(name) == ours->second)
                continue;
            backend.write(name, ours->second, ProxyBackend::Purpose::SwitchOn);
            written[name] = ours->second;
        }
        backend.after_writes();
        backend.after_switch_on();
        return true;
    } catch (const std::exception& failure) {
        backend.report(true, describe(failure));
        if (recorded)
            roll_back(backend, written, !had_record);
        log_line(QStringLiteral("[WARNING] System proxy not switched on: programs set to use SOCKS5 127.0.0.1:%1 "
                                "still go through the tunnel")
                     .arg(local_port));
        return false;
    }
}

// Puts back what a failed switch-on managed to write. The record stays when that fails too, or when
// it carries an earlier switch that is still not undone, so the next disconnect, road out or start
// tries again.
void VPNManager::roll_back(ProxyBackend& backend, const Values& written, bool drop_record)
{
    try {
        const Record attempt{proxy_switch->prior, written};
        for (const auto& [name, value] : proxy_record::restorations(attempt, written, backend.settings()))
            backend.write(name, value, ProxyBackend::Purpose::Restore);
        if (!written.empty())
            backend.after_writes();
        if (drop_record)
            drop_proxy_marker();
    } catch (const std::exception& failure) {
        backend.report(true, QStringLiteral("cannot put back the setting from before: ") + describe(failure));
    }
}

bool VPNManager::switch_proxy_off(ProxyBackend& backend)
{
    if (!proxy_switch)
        return true;  // nothing of ours to undo: the user's setting is left as it is
    backend.announce(false);
    try {
        const Values current = backend.read();
        const auto writes = proxy_record::restorations(*proxy_switch, current, backend.settings());
        for (const auto& [name, value] : writes)
            backend.write(name, value, ProxyBackend::Purpose::Restore);
        if (!writes.empty())
            backend.after_writes();
        backend.verify(*proxy_switch);
        drop_proxy_marker();
        return true;
    } catch (const std::exception& failure) {
        backend.report(false, describe(failure));
        log_line(QStringLiteral("[WARNING] System proxy not switched off: the desktop may still point at "
                                "127.0.0.1:%1; the next disconnect, quit or start tries again")
                     .arg(local_port));
        return false;
    }
}

void VPNManager::save_proxy_marker(const Record& record)
{
    try {
        write_private_file(proxy_marker_file, QByteArray::fromStdString(proxy_record::encode(record)));
    } catch (const std::exception& failure) {
        // Without the record, a killed run could not be undone at the next start: do not switch.
        throw std::runtime_error("cannot record the proxy switch: " + std::string(failure.what()));
    }
    proxy_switch = record;
}

void VPNManager::drop_proxy_marker()
{
    proxy_switch.reset();
    QFile::remove(proxy_marker_file);
}

std::optional<Record> VPNManager::load_proxy_marker()
{
    QFile marker(proxy_marker_file);
    if (!marker.exists())
        return std::nullopt;
    if (!marker.open(QIODevice::ReadOnly))
        throw std::runtime_error(
            QStringLiteral("cannot read %1: %2").arg(proxy_marker_file, marker.errorString()).toStdString());
    std::optional<Record> record = proxy_record::decode(marker.readAll().toStdString());
    if (!record)
        throw std::runtime_error(QStringLiteral("%1 is not a proxy record").arg(proxy_marker_file).toStdString());
    return record;
}

void VPNManager::_recover_stale_proxy()
{
    std::unique_ptr<ProxyBackend> backend = make_proxy_backend();
    if (!backend)
        return;
    try {
        proxy_switch = load_proxy_marker();
        if (!proxy_switch)
            return;
        backend = make_proxy_backend();  // the desktops the record names
        // Only a setting that still holds exactly what we set is ours to undo.
        if (proxy_record::restorations(*proxy_switch, backend->read(), backend->settings()).empty()) {
            drop_proxy_marker();
            return;
        }
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[WARNING] Cannot check the proxy setting left by the last run: ") + describe(failure));
        if (proxy_switch) {
            trouble = ProxyTrouble::StillSet;  // the record stays: the next road out or start tries again
        } else {
            QFile::remove(proxy_marker_file);  // unreadable: nothing in it could be undone
        }
        return;
    }
    if (switch_proxy(*backend, false))
        log_line(QStringLiteral("[WARNING] The last run ended with the system proxy still pointing at "
                                "127.0.0.1:%1; put back the proxy setting from before it")
                     .arg(local_port));
}
