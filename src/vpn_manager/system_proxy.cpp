// Pointing the desktop's proxy setting at the tunnel and back: GNOME through the gsettings tool,
// Windows through the per-user Internet Settings.
#include "vpn_manager.h"

#include "config/log.h"
#include "private_file.h"

#include <QFile>

#include <cstdio>
#include <stdexcept>

#ifdef Q_OS_WIN
#include "windows_proxy.h"
#else
#include "tool_process.h"
#endif

namespace {

// gsettings normally answers at once; a settings backend that hangs must not hang the program.
constexpr int GSETTINGS_TIMEOUT_MS = 10000;

// Decides which failures of a gsettings run count: a non-zero exit or a signal is ignored for an
// Optional step, while a failed launch or a timeout throws for both kinds.
enum class Step { Required, Optional };

// Puts the arguments into the message, so that a log line tells which of several gsettings calls
// failed.
std::runtime_error gsettings_failure(const QStringList& arguments, const QString& reason)
{
    return std::runtime_error(
        QStringLiteral("gsettings %1: %2").arg(arguments.join(QLatin1Char(' ')), reason).toStdString());
}

// Runs gsettings to its end. Returns its standard output when `capture` is set; otherwise its
// output goes straight to ours.
QString run_gsettings(const QStringList& arguments, Step step, bool capture = false)
{
#ifdef Q_OS_UNIX
    // Without capture the child writes to the same standard output, so text still in our buffer
    // has to go out first or it would appear after the child's.
    std::fflush(stdout);
    ToolRun run;
    try {
        run = run_tool(QStringLiteral("gsettings"), arguments, capture, GSETTINGS_TIMEOUT_MS);
    } catch (const std::exception& failure) {
        // Rewrapped so that a failed launch reads like the failures below, with the arguments in
        // front.
        throw gsettings_failure(arguments, QString::fromUtf8(failure.what()));
    }
    if (run.end == ToolRun::End::TimedOut)
        throw gsettings_failure(arguments, QStringLiteral("no answer within %1 s").arg(GSETTINGS_TIMEOUT_MS / 1000));
    // run.code is a signal number here and an exit status below, so the signal is tested first;
    // otherwise signal 9 would be reported as exit status 9.
    if (step == Step::Required && run.end == ToolRun::End::Signalled)
        throw gsettings_failure(arguments, QStringLiteral("ended by signal %1").arg(run.code));
    if (step == Step::Required && run.code != 0)
        throw gsettings_failure(arguments, QStringLiteral("exit status %1").arg(run.code));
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
    // The newline has to go first, as it hides the closing quote from endsWith. An empty string,
    // printed as two quotes, comes out empty, and an unquoted number such as 1080 stays as it is.
    text = text.trimmed();
    while (text.startsWith(QLatin1Char('\'')))
        text.remove(0, 1);
    while (text.endsWith(QLatin1Char('\'')))
        text.chop(1);
    return text;
}

}  // namespace

// The marker is written before the desktop setting is touched, so a run killed between the two
// steps or later still leaves a trace for _recover_stale_proxy(). A marker whose setting was never
// made is simply dropped there, because the two are compared.
void VPNManager::_set_system_proxy(bool enable)
{
#if defined(Q_OS_WIN) || defined(Q_OS_LINUX)
    if (enable)
        record_proxy_marker();
#if defined(Q_OS_WIN)
    const bool switched = _set_windows_proxy(enable);
#else
    const bool switched = _set_linux_proxy(enable);
#endif
    // A failed switch-off keeps the marker, so that the next recovery can still find the setting
    // and undo it.
    if (!enable && switched)
        QFile::remove(proxy_marker_file);
#else
    Q_UNUSED(enable)
#endif
}

// The keys and value formats have to match those of current_proxy_state(), because recovery
// compares the recorded map with the current one as text. A key added to one of them alone would
// keep a leftover setting from being recognised.
QMap<QString, QString> VPNManager::desired_proxy_state() const
{
#ifdef Q_OS_WIN
    return {{QStringLiteral("ProxyEnable"), QStringLiteral("1")},
            {QStringLiteral("ProxyServer"), QStringLiteral("socks=127.0.0.1:%1").arg(local_port)}};
#else
    return {{QStringLiteral("mode"), QStringLiteral("manual")},
            {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("port"), QString::number(local_port)}};
#endif
}

QMap<QString, QString> VPNManager::current_proxy_state() const
{
#if defined(Q_OS_WIN)
    windows_proxy::ProxyState state;
    const std::string error = windows_proxy::query_proxy(&state);
    if (!error.empty())
        throw std::runtime_error(error);
    return {{QStringLiteral("ProxyEnable"), QString::number(state.enable)},
            {QStringLiteral("ProxyServer"), QString::fromStdString(state.server)}};
#elif defined(Q_OS_LINUX)
    // Required, so that a failed read throws instead of passing an empty value on to the
    // comparison.
    const auto get = [](const char* schema, const char* key) {
        return strip_quoting(
            run_gsettings({QStringLiteral("get"), QLatin1String(schema), QLatin1String(key)}, Step::Required, true));
    };
    return {{QStringLiteral("mode"), get("org.gnome.system.proxy", "mode")},
            {QStringLiteral("host"), get("org.gnome.system.proxy.socks", "host")},
            {QStringLiteral("port"), get("org.gnome.system.proxy.socks", "port")}};
#else
    throw std::runtime_error("this system has no proxy setting of ours");
#endif
}

// A marker that cannot be written is only logged: the switch still goes ahead, but a later run
// then has nothing to recover from.
void VPNManager::record_proxy_marker()
{
    QByteArray contents;
    const QMap<QString, QString> state = desired_proxy_state();
    for (auto entry = state.cbegin(); entry != state.cend(); ++entry)
        contents += (entry.key() + QLatin1Char('=') + entry.value() + QLatin1Char('\n')).toUtf8();
    try {
        write_private_file(proxy_marker_file, contents);
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[WARNING] Cannot record the proxy switch: ") + QString::fromUtf8(failure.what()));
    }
}

// Has to run before this run switches the proxy on, or the marker and setting it made itself would
// be taken for a leftover and undone.
void VPNManager::_recover_stale_proxy()
{
    QFile marker(proxy_marker_file);
    if (!marker.exists())
        return;
    try {
        // Holds the values the last run wrote, not desired_proxy_state(), as the local port may
        // have changed since. A marker that cannot be opened or has no usable line leaves this
        // empty, and the setting is then left alone.
        QMap<QString, QString> recorded;
        if (marker.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : marker.readAll().split('\n'))
                if (const int equals = line.indexOf('='); equals > 0)
                    recorded.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
            marker.close();
        }
        // Only a setting that still holds exactly what we set is ours to undo.
        if (!recorded.isEmpty() && recorded == current_proxy_state()) {
            _set_system_proxy(false);
            log_line(QStringLiteral("[WARNING] The last run ended with the system proxy still pointing at "
                                    "127.0.0.1:%1; switched it off")
                         .arg(local_port));
        }
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[WARNING] Cannot check the proxy setting left by the last run: ") +
                 QString::fromUtf8(failure.what()));
    }
    QFile::remove(proxy_marker_file);
}

// Stops at the first step that throws and returns false; steps made before it stay in place.
// _set_system_proxy() relies on the result to decide whether the marker may go.
bool VPNManager::_set_linux_proxy(bool enable)
{
    const QString proxy = QStringLiteral("org.gnome.system.proxy");
    const QString socks = QStringLiteral("org.gnome.system.proxy.socks");
    try {
        if (enable) {
            log_line(QStringLiteral("[DEBUG] Enabling Linux system proxy..."));
            run_gsettings({QStringLiteral("set"), proxy, QStringLiteral("mode"), QStringLiteral("manual")},
                          Step::Required);
            run_gsettings({QStringLiteral("set"), socks, QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                          Step::Required);
            run_gsettings({QStringLiteral("set"), socks, QStringLiteral("port"), QString::number(local_port)},
                          Step::Required);
            log_line(QStringLiteral("[DEBUG] Linux proxy enabled successfully"));
            return true;
        }
        log_line(QStringLiteral("[DEBUG] Disabling Linux system proxy..."));
        // Mode none by itself turns the proxy off, so it comes first and is Required. Clearing
        // host and port afterwards is tidying up, and a bad exit status there is ignored.
        run_gsettings({QStringLiteral("set"), proxy, QStringLiteral("mode"), QStringLiteral("none")}, Step::Required);
        run_gsettings({QStringLiteral("set"), socks, QStringLiteral("host"), QStringLiteral("''")}, Step::Optional);
        run_gsettings({QStringLiteral("set"), socks, QStringLiteral("port"), QStringLiteral("0")}, Step::Optional);
        // Reads the stored mode back instead of relying on the exit status alone; another value is
        // warned of, and the result is still true.
        const QString mode =
            strip_quoting(run_gsettings({QStringLiteral("get"), proxy, QStringLiteral("mode")}, Step::Required, true));
        if (mode == QLatin1String("none"))
            log_line(QStringLiteral("[DEBUG] ✅ Linux proxy disabled successfully (verified)"));
        else
            log_line(QStringLiteral("[WARNING] Proxy mode is '%1', expected 'none'").arg(mode));
        return true;
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[ERROR] Linux proxy error: ") + QString::fromUtf8(failure.what()));
        log_detail(QStringLiteral("VPNManager::_set_linux_proxy(%1): %2")
                       .arg(enable ? QStringLiteral("on") : QStringLiteral("off"), QString::fromUtf8(failure.what())));
        return false;
    }
}

#ifdef Q_OS_WIN
// An empty error string means success, which is what lets the caller drop the marker after a
// switch-off.
bool VPNManager::_set_windows_proxy(bool enable)
{
    const std::string error = windows_proxy::set_proxy(enable, local_port);
    if (!error.empty())
        log_line(QStringLiteral("Windows proxy error: ") + QString::fromStdString(error));
    return error.empty();
}
#endif
