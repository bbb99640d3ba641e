#include "app/program_end.h"

#include "base/log.h"
#include "gui/main_window.h"
#include "vpn_manager/connection_keeper.h"

#include <QCoreApplication>

ProgramEnd::ProgramEnd(MainWindow& window, QObject* parent)
    : QObject(parent), window(window), keeper(window.connection_keeper())
{
    connect(&window, &MainWindow::end_requested, this, &ProgramEnd::end_program);
    connect(&keeper, &ConnectionKeeper::signal_due, this, &ProgramEnd::signal_handler);
    connect(&keeper, &ConnectionKeeper::session_end_due, this, &ProgramEnd::end_session);
}

void ProgramEnd::end_program()
{
    keeper.tear_down_tunnel();
    QCoreApplication::quit();
}

void ProgramEnd::signal_handler(int signal_number)
{
    if (keeper.postpone_signal(signal_number))
        return;
    log_line(QString());
    log_line(LogLevel::Debug, QStringLiteral("Received signal %1, cleaning up...").arg(signal_number));
    keeper.tear_down_tunnel_logged();
    QCoreApplication::quit();
}

void ProgramEnd::end_session()
{
    if (keeper.postpone_session_end())
        return;
    log_line(LogLevel::Debug, QStringLiteral("The desktop session is ending, cleaning up..."));
    keeper.tear_down_tunnel();
}

void ProgramEnd::clean_up_at_exit()
{
    log_line(QString());
    log_line(LogLevel::Warning, QStringLiteral("The program is ending outside its event loop, cleaning up..."));
    window.manager().stop_http_front();  // before the switch-off's seconds, while exit() destroys static objects
    keeper.tear_down_tunnel_logged();
}

void ProgramEnd::clean_up_at_fatal_end(const QString& cause)
{
    log_line(QString());
    log_line(LogLevel::Warning, QStringLiteral("The program is ending on %1, cleaning up...").arg(cause));
    keeper.tear_down_tunnel_logged();
}

void ProgramEnd::tear_down_before_quit()
{
    // Qt quits inside an operation's pass of pending events when Windows ends the session
    // (WM_ENDSESSION): the tunnel goes down once the operation is over, as for any session end.
    if (keeper.postpone_session_end())
        return;
    keeper.tear_down_tunnel();
}
