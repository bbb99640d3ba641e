#pragma once

#include <QObject>
#include <QString>

class ConnectionKeeper;
class MainWindow;

// Every road out of the program, in one place: the window closed, the tray's Quit, a signal, the
// desktop session's end, exit() outside the event loop and the fatal ends. Each takes the tunnel
// and our proxy switch down first, unless a tunnel operation is under way: the tunnel's policy then
// holds the end back until it is over. Only here does the event loop end.
class ProgramEnd : public QObject {
    Q_OBJECT

public:
    explicit ProgramEnd(MainWindow& window, QObject* parent = nullptr);

    // SIGTERM, SIGINT, SIGHUP, SIGQUIT (from the signal bridge).
    void signal_handler(int signal_number);
    // The desktop session is ending (the session manager asks to save): the tunnel goes down now,
    // before the session manager may end the program without further notice; during a tunnel
    // operation, as soon as it is over. The program itself goes on until told to end.
    void end_session();
    // The process is ending through exit() outside the event loop (Qt's X layer does so when the
    // display connection breaks): the tunnel goes down on the way out.
    void clean_up_at_exit();
    // A Qt fatal error, an uncaught exception on the GUI thread or a lost Wayland compositor ends
    // the program (app/fatal_end.h; `cause` says which, "a fatal error").
    void clean_up_at_fatal_end(const QString& cause);
    // Whatever ends the event loop, nothing stays up (for a quit that came from elsewhere).
    void tear_down_before_quit();

private:
    MainWindow& window;
    ConnectionKeeper& keeper;

    // The shutdown rule: whatever is up goes down, then the event loop ends.
    void end_program();
};
