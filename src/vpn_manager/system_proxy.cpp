// Pointing the desktop's proxy setting at the tunnel and back: GNOME through the gsettings tool,
// Windows through the per-user Internet Settings.
#include "vpn_manager.h"

#include "config/log.h"

#include <QProcess>

#include <cstdio>
#include <stdexcept>

#ifdef Q_OS_WIN
#include "windows_proxy.h"
#endif

namespace {

// gsettings normally answers at once; a settings backend that hangs must not hang the program.
constexpr int GSETTINGS_TIMEOUT_MS = 10000;

enum class Step { Required, Optional };

std::runtime_error gsettings_failure(const QStringList& arguments, const QString& reason)
{
    return std::runtime_error(
        QStringLiteral("gsettings %1: %2").arg(arguments.join(QLatin1Char(' ')), reason).toStdString());
}

// Runs gsettings to its end. Returns its standard output when `capture` is set; otherwise its
// output goes straight to ours.
QString run_gsettings(const QStringList& arguments, Step step, bool capture = false)
{
    std::fflush(stdout);
    QProcess tool;
    tool.setProcessChannelMode(capture ? QProcess::SeparateChannels : QProcess::ForwardedChannels);
    tool.start(QStringLiteral("gsettings"), arguments);
    if (!tool.waitForStarted(-1))
        throw gsettings_failure(arguments, tool.errorString());
    if (!tool.waitForFinished(GSETTINGS_TIMEOUT_MS)) {
        tool.kill();
        tool.waitForFinished(-1);
        throw gsettings_failure(arguments, QStringLiteral("no answer within %1 s").arg(GSETTINGS_TIMEOUT_MS / 1000));
    }
    const bool failed = tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0;
    if (step == Step::Required && failed)
        throw gsettings_failure(arguments, QStringLiteral("exit status %1").arg(tool.exitCode()));
    return capture ? QString::fromLocal8Bit(tool.readAllStandardOutput()) : QString();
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

}  // namespace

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

void VPNManager::_set_linux_proxy(bool enable)
{
    const QString proxy = QStringLiteral("org.gnome.system.proxy");
    const QString socks = QStringLiteral("org.gnome.system.proxy.socks");
    try {
        if (enable) {
            log_line(QStringLiteral("[DEBUG] Enabling Linux system proxy..."));
            run_gsettings({QStringLiteral("set"), proxy, QStringLiteral("mode"), QStringLiteral("manual")}, Step::Required);
            run_gsettings({QStringLiteral("set"), socks, QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                          Step::Required);
            run_gsettings({QStringLiteral("set"), socks, QStringLiteral("port"), QString::number(local_port)},
                          Step::Required);
            log_line(QStringLiteral("[DEBUG] Linux proxy enabled successfully"));
            return;
        }
        log_line(QStringLiteral("[DEBUG] Disabling Linux system proxy..."));
        run_gsettings({QStringLiteral("set"), proxy, QStringLiteral("mode"), QStringLiteral("none")}, Step::Required);
        run_gsettings({QStringLiteral("set"), socks, QStringLiteral("host"), QStringLiteral("''")}, Step::Optional);
        run_gsettings({QStringLiteral("set"), socks, QStringLiteral("port"), QStringLiteral("0")}, Step::Optional);
        const QString mode =
            strip_quoting(run_gsettings({QStringLiteral("get"), proxy, QStringLiteral("mode")}, Step::Required, true));
        if (mode == QLatin1String("none"))
            log_line(QStringLiteral("[DEBUG] ✅ Linux proxy disabled successfully (verified)"));
        else
            log_line(QStringLiteral("[WARNING] Proxy mode is '%1', expected 'none'").arg(mode));
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[ERROR] Linux proxy error: ") + QString::fromUtf8(failure.what()));
        log_detail(QStringLiteral("VPNManager::_set_linux_proxy(%1): %2")
                       .arg(enable ? QStringLiteral("on") : QStringLiteral("off"), QString::fromUtf8(failure.what())));
    }
}

#ifdef Q_OS_WIN
void VPNManager::_set_windows_proxy(bool enable)
{
    const std::string error = windows_proxy::set_proxy(enable, local_port);
    if (!error.empty())
        log_line(QStringLiteral("Windows proxy error: ") + QString::fromStdString(error));
}
#endif
