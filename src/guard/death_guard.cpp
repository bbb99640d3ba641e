// What the guard does once the program has ended, and the program's wait for an earlier guard: the
// same on every system.
#include "guard/death_guard.h"

#include "base/log.h"
#include "config/config.h"
#include "vpn_manager/proxy/proxy_switch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr char LOCK_FILE_NAME[] = "guard.lock";
// After MODE_OPTION: the program's PID, the SOCKS port and the marker's path; the platform's
// handles follow.
constexpr int COMMON_ARGUMENTS = 3;
// Misuse of the internal mode, as a command line tool reports it.
constexpr int USAGE_STATUS = 2;

// A program killed while ss-local started left ss-config.json, and the password in it, behind.
void remove_tunnel_config(const QString& app_dir)
{
    QFile left(QDir(app_dir).filePath(QLatin1String(config::TUNNEL_CONFIG_FILE_NAME)));
    if (left.exists() && !left.remove())
        log_line(QStringLiteral("[WARNING] %1 holds the password and could not be removed: %2")
                     .arg(QDir::toNativeSeparators(left.fileName()), left.errorString()));
}

}  // namespace

QString DeathGuard::lock_path(const QString& app_dir)
{
    return QDir(app_dir).absoluteFilePath(QLatin1String(LOCK_FILE_NAME));
}

int DeathGuard::run(int argc, char* argv[])
{
    const QStringList arguments = guard_arguments(argc, argv);
    bool numbers = arguments.size() >= COMMON_ARGUMENTS;
    const int socks_port = numbers ? arguments[1].toInt(&numbers) : 0;
    if (!numbers || !QFileInfo(arguments[2]).isAbsolute()) {
        log_detail(QStringLiteral("%1 is the program's own guard; it is started by the program, not by hand")
                       .arg(QLatin1String(MODE_OPTION)));
        return USAGE_STATUS;
    }
    const QString& program_pid = arguments[0];
    const QString& marker_path = arguments[2];
    const QStringList handles = arguments.mid(COMMON_ARGUMENTS);
    if (!has_program(handles))
        return 0;
    detach_from_terminal();
    // Free at once unless the program gave up waiting for an earlier guard: then this one waits for
    // it, however long, rather than repair beside it.
    const QString lock = lock_path(QFileInfo(marker_path).absolutePath());
    if (take_lock(lock, -1, true) != LockState::Taken)
        report_no_lock(program_pid, lock);
    give_word(handles);
    if (wait_for_program(handles))
        return 0;

    remove_tunnel_config(QFileInfo(marker_path).absolutePath());
    log_line(QString());
    if (!QFileInfo::exists(marker_path)) {
        log_line(QStringLiteral("[DEBUG] Vexmora VPN (PID %1) ended without cleaning up; it left no proxy setting "
                                "to put back")
                     .arg(program_pid));
        return 0;
    }
    log_line(QStringLiteral("[WARNING] Vexmora VPN (PID %1) ended without cleaning up: its guard puts the proxy "
                            "setting back")
                 .arg(program_pid));
    ProxySwitch repair(marker_path, socks_port);
    repair.repair_at_start();
    return repair.trouble() == ProxySwitch::Trouble::None ? 0 : 1;
}

void DeathGuard::await_previous(const QString& app_dir)
{
    const QString lock = lock_path(app_dir);
    if (take_lock(lock, 0, false) != LockState::Busy)
        return;  // no guard left, or no lock to share (then the marker cannot be written either)
    log_line(QStringLiteral("[DEBUG] Waiting for the guard of the last run to finish its repair..."));
    if (take_lock(lock, PREVIOUS_GUARD_WAIT_MS, false) == LockState::Busy)
        log_line(QStringLiteral("[WARNING] The guard of the last run has not finished within %1 s; going on")
                     .arg(PREVIOUS_GUARD_WAIT_MS / 1000));
}

void DeathGuard::report_no_lock(const QString& program_pid, const QString& lock)
{
    log_line(QStringLiteral("[WARNING] The guard of Vexmora VPN (PID %1) cannot lock %2; a restart may repair "
                            "beside it")
                 .arg(program_pid, QDir::toNativeSeparators(lock)));
}

bool DeathGuard::settle(const QString& marker_path)
{
    const Word word = await_word(GUARD_LOCK_WAIT_MS);
    log_line(QStringLiteral("[DEBUG] Guard against sudden death started (PID %1)").arg(pid()));
    switch (word) {
    case Word::Given: break;
    case Word::NotYet:
        report_no_lock(QString::number(QCoreApplication::applicationPid()),
                       lock_path(QFileInfo(marker_path).absolutePath()));
        break;
    case Word::GuardEnded: report_lost(); return false;
    }
    watch_guard();
    return true;
}

void DeathGuard::report_late_word()
{
    log_line(QStringLiteral("[DEBUG] The guard against sudden death (PID %1) holds its lock now").arg(pid()));
}

void DeathGuard::report_lost()
{
    forget_lost_guard();
    log_line(QStringLiteral("[WARNING] The guard against sudden death (PID %1) has ended: should the program be "
                            "killed now, its proxy setting is put back only at its next start")
                 .arg(pid()));
}
