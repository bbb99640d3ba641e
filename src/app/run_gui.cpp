// The program's run: one instance, the window, the roads out, the event loop.
#include "app/run_gui.h"

#include "app/command_line.h"
#include "app/exit_cleanup.h"
#include "app/fatal_end.h"
#include "app/first_run.h"
#include "app/program_end.h"
#include "app/session_end.h"
#include "app/signal_bridge.h"
#include "app/single_instance.h"
#include "base/log.h"
#include "base/test_fault.h"
#include "config/config.h"
#include "guard/death_guard.h"
#include "gui/main_window.h"
#include "gui/tray_host.h"
#include "vpn_manager/connection_keeper.h"

#include <QApplication>
#include <QDir>
#include <QProcessEnvironment>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

// How long a later launch waits for the running program, which may be in a blocking connect.
constexpr int RUNNING_PROGRAM_ANSWER_MS = 15000;
// How long a start in the tray waits for the desktop's panel to offer one.
constexpr int TRAY_HOST_WAIT_MS = 10000;

// At login the panel often comes up after the program: the icon waits for a tray a while before it
// is created (which fixes its route for the run), rather than the window being shown for want of one.
void wait_for_tray_host()
{
    if (tray_host::any_host_present())
        return;
    log_line(LogLevel::Debug,
             QStringLiteral("Waiting up to %1 s for a tray (--minimized)").arg(TRAY_HOST_WAIT_MS / 1000));
    if (tray_host::wait_for_host(TRAY_HOST_WAIT_MS))
        log_line(LogLevel::Debug, QStringLiteral("A tray is there"));
}

// A later launch: the running program shows its window (the form filled from a link), and this one
// ends. It reads no settings: a launch with unusable ones still hands its link over.
int show_running_program(const SingleInstance& instance)
{
    QString why;
    switch (instance.hand_over(RUNNING_PROGRAM_ANSWER_MS, command_line::link_argument(), &why)) {
    case SingleInstance::HandOff::Shown:
        log_line(LogLevel::Debug, QStringLiteral("Vexmora VPN is already running: its window was brought forward"));
        return 0;
    case SingleInstance::HandOff::LinkTooLong:
        log_detail(QStringLiteral("Vexmora VPN is already running; the link is not handed to it: %1").arg(why));
        instance.hand_over(RUNNING_PROGRAM_ANSWER_MS);  // its window comes forward all the same
        return 1;
    case SingleInstance::HandOff::NotOurs:
        log_detail(QStringLiteral("Vexmora VPN: %1; nothing is handed to it, and no other copy starts").arg(why));
        return 1;
    case SingleInstance::HandOff::NoAnswer: break;
    }
    log_detail(QStringLiteral("Vexmora VPN is already running but %1; not starting another copy").arg(why));
    return 1;
}

// A start-up failure: standard error, and on a display a message box. The exit status, 1.
int startup_failure(const config::StartupError& failure, bool display, int& argc, char* argv[])
{
    std::fprintf(stderr, "%s\n", failure.what());
    return display ? first_run::show_startup_failure(argc, argv, QString::fromUtf8(failure.what())) : 1;
}

// The faults the guard's tests set off on the GUI thread, at a later launch's request.
void arm_gui_test_fault(const SingleInstance& instance)
{
    if (test_fault::requested("gui-throws"))
        QObject::connect(&instance, &SingleInstance::show_requested,
                         [] { throw std::runtime_error("a fault for the tests on the GUI thread"); });
    else if (test_fault::requested("gui-fatal"))
        QObject::connect(&instance, &SingleInstance::show_requested,
                         [] { qFatal("a fault for the tests on the GUI thread"); });
}

// The window and the event loop. `guard` is started once the window's manager has repaired what
// an earlier run left; `guarded`: this is the one instance.
int run_window(QApplication& app, SingleInstance& instance, DeathGuard& guard, bool guarded)
{
    // Before the window and its manager, which need the password for ss-config.json.
    const QString keyring_problem = first_run::read_keyring_password();
    const bool can_ask = first_run::display_usable(QProcessEnvironment::systemEnvironment());
    if (!keyring_problem.isEmpty() && !can_ask) {
        log_detail(QStringLiteral("Vexmora VPN: the password could not be read from the keyring (%1), and there is "
                                  "no display to ask for it")
                       .arg(keyring_problem));
        return 1;
    }
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<ProgramEnd> program_end;
    std::unique_ptr<SignalBridge> signals_bridge;
    if (command_line::started_minimized())
        wait_for_tray_host();
    try {
        window = std::make_unique<MainWindow>();
        program_end = std::make_unique<ProgramEnd>(*window);
        signals_bridge = std::make_unique<SignalBridge>();
    } catch (const std::exception& failure) {
        log_detail(QStringLiteral("Vexmora VPN: cannot start: ") + QString::fromUtf8(failure.what()));
        return 1;
    }
    if (guarded)
        guard.start(QCoreApplication::applicationFilePath(), window->manager().proxy_marker_file,
                    config::settings().LOCAL_PORT);
    const FatalEnd fatal_end([end = program_end.get(), &guard](const QString& cause) {
        end->clean_up_at_fatal_end(cause);
        guard.stand_down();
    });
    if (!keyring_problem.isEmpty())
        window->open_server_form(false, QStringLiteral("The password could not be read from the keyring (%1): "
                                                       "enter it again.")
                                            .arg(keyring_problem));
    // Started at login: the tray icon is the way in. Without a tray the window is, always. A server
    // still to be set up needs the window.
    if (!command_line::started_minimized() || !config::settings().server_ready()) {
        window->show();
    } else if (QSystemTrayIcon::isSystemTrayAvailable()) {
        log_line(LogLevel::Debug, QStringLiteral("Started in the tray (--minimized)"));
    } else {
        log_line(LogLevel::Warning,
                 QStringLiteral("No system tray to start in: showing the window despite --minimized"));
        window->show();
    }
    if (const QString link = command_line::link_argument(); !link.isEmpty())
        window->open_link(link);
    arm_gui_test_fault(instance);
    QObject::connect(&instance, &SingleInstance::show_requested, window.get(), &MainWindow::bring_forward);
    QObject::connect(&instance, &SingleInstance::link_received, window.get(), &MainWindow::open_link);
    instance.deliver_requests();
    QObject::connect(signals_bridge.get(), &SignalBridge::received, program_end.get(), &ProgramEnd::signal_handler);
    signals_bridge->install();
    // The other ends: the session manager's, one that bypasses our roads out, and Qt's own exit(1)
    // when the display connection breaks.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, program_end.get(), &ProgramEnd::end_session);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, program_end.get(), &ProgramEnd::tear_down_before_quit);
    const ExitCleanup exit_cleanup([end = program_end.get(), &guard] {
        end->clean_up_at_exit();
        guard.stand_down();
    });
    // Windows ends a session through messages to the windows, not through the session manager.
    const SessionEndWatch session_end(app, [end = program_end.get()] { end->end_session(); });
    // Once the window or the tray is up and the loop runs; the start-up repair is long done.
    if (config::settings().CONNECT_AT_START)
        QTimer::singleShot(0, &window->connection_keeper(), &ConnectionKeeper::connect_at_start);
    log_line(LogLevel::Debug,
             QStringLiteral("Signal handlers registered (%1)").arg(SignalBridge::handled_signal_names()));
    log_line(LogLevel::Debug, QStringLiteral("VPN will disconnect gracefully even if killed"));
    return QApplication::exec();
}

}  // namespace

int run_gui(char* program)
{
    // Qt is given the program's name alone (command_line.h).
    static int qt_argc = 1;
    static char* qt_argv[] = {program, nullptr};
    // Someone who can see a window is asked for the server when none is set up, and shown why the
    // program cannot start; otherwise standard error says it.
    const bool display = first_run::display_usable(QProcessEnvironment::systemEnvironment());

    // Before the settings, the window and its manager: a later launch hands its request over
    // whatever its settings hold, and touches nothing of the running one's.
    QString app_dir;
    try {
        app_dir = config::app_directory();
    } catch (const config::StartupError& failure) {
        return startup_failure(failure, display, qt_argc, qt_argv);
    }
    SingleInstance instance(app_dir);
    const SingleInstance::Claim claimed = instance.take_lock();
    if (claimed == SingleInstance::Claim::HeldByAnother) {
        const QCoreApplication app(qt_argc, qt_argv);
        return show_running_program(instance);
    }
    if (const std::optional<int> status = first_run::initialise_settings(qt_argc, qt_argv, display))
        return *status;

    QApplication app(qt_argc, qt_argv);
    QApplication::setApplicationName(QLatin1String(config::APP_NAME));
    QApplication::setQuitOnLastWindowClosed(false);
    if (claimed == SingleInstance::Claim::Unavailable)
        log_detail(QStringLiteral("Vexmora VPN: the lock file in %1 cannot be used; not checking for another copy")
                       .arg(QDir::toNativeSeparators(config::settings().APP_DIR)));
    else
        instance.listen();
    // Only the one instance has a guard. Before the manager's repair at start: a guard of the last
    // run that is still repairing finishes first.
    const bool guarded = claimed == SingleInstance::Claim::Acquired;
    if (guarded)
        DeathGuard::await_previous(config::settings().APP_DIR);
    DeathGuard guard;
    const int status = run_window(app, instance, guard, guarded);
    // The window and its manager are gone, and whatever was up with them: nothing for the guard.
    guard.stand_down();
    return status;
}
