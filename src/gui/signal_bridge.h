#pragma once

#include <QObject>

class QSocketNotifier;

// Carries SIGTERM and SIGINT from the signal context to the GUI thread: the handler only writes
// the signal's number into a socket pair, and a notifier on the other end emits `received` from
// the event loop, also when it is idle.
class SignalBridge : public QObject {
    Q_OBJECT

public:
    explicit SignalBridge(QObject* parent = nullptr);
    ~SignalBridge() override;

    // Installs the handler for SIGTERM and SIGINT.
    void install();

signals:
    void received(int signal_number);

private:
    QSocketNotifier* notifier_ = nullptr;
};
