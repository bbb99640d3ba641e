#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

// Carries the signals that end the program (SIGTERM and SIGINT; on POSIX systems also SIGHUP, sent
// when the terminal closes, and SIGQUIT) from the signal context to the GUI thread: the handler
// only writes the signal's number into a socket pair, and a notifier on the other end emits
// `received` from the event loop, also when it is idle.
class SignalBridge : public QObject {
    Q_OBJECT

public:
    explicit SignalBridge(QObject* parent = nullptr);
    ~SignalBridge() override;

    // Installs the handler for each of those signals. On POSIX systems SIGPIPE is ignored from then
    // on: a log reader that died with the terminal must not end the program in its cleanup.
    void install();
    // The handled signals' names, comma-separated, for the log.
    static QString handled_signal_names();

signals:
    void received(int signal_number);

private:
    QSocketNotifier* notifier = nullptr;
};
