#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QTimer;
class TrafficCheck;
class VPNManager;

// Keeps the tunnel that a connect brought up in order, away from the widgets. The watchdog looks
// every 5 s and builds a lost tunnel again; a traffic check after each connect and every 60 s tells
// whether anything passes. And the blocking tunnel operations run one at a time: a signal, a close
// or the end of the session that arrives during one waits for its end. The window shows what the
// signals report.
class ConnectionKeeper : public QObject {
    Q_OBJECT

public:
    // Starts the watchdog. `parent`: the window, where the traffic timer ("traffic_timer") and the
    // check are found among its descendants.
    ConnectionKeeper(VPNManager& manager, QObject* parent);

    // Runs a blocking tunnel operation unless one is under way already (a second click or a
    // watchdog tick then does nothing); afterwards a signal or a close held back meanwhile is due.
    // The window's controls are off while it runs (operation_started, operation_ended), and the
    // input queued meanwhile meets them off: a click made during the operation is dropped.
    void run_exclusively(const std::function<void()>& operation);
    // True while an operation runs: the signal or the close then waits for its end (signal_due,
    // close_due) instead of ending the program in the middle of it.
    bool postpone_signal(int signal_number);
    bool postpone_close();
    // The same for the end of the desktop session (session_end_due): Windows tells of it inside the
    // one pass of pending events, and tearing down there would leave the operation to switch the
    // proxy on again after it.
    bool postpone_session_end();
    // The one pass of pending events an operation allows, for painting: clicks, signals and tunnel
    // output wait until it is over.
    static void paint_pending_changes();

    // The watchdog's look: every tunnel that connect brought up is examined, and a lost one (a dead
    // ss-local as much as a silent port) is built again. The rebuild runs exclusively.
    void rebuild_if_lost();

    // After a connect: a check at once, then every 60 s (none when the deployment turned it off).
    void start_traffic_checks();
    // Before the tunnel changes: a check under way would judge a tunnel that is going away.
    void stop_traffic_checks();
    // A check now, unless an operation runs or no tunnel is up.
    void check_traffic();
    // The last check of this tunnel found that nothing passes.
    bool traffic_blocked() const { return blocked; }

    // The shutdown rule: whatever is up (even a tunnel whose process died) is taken down.
    void tear_down_tunnel();

signals:
    void reconnecting();  // the watchdog found the tunnel lost and builds it again now
    void reconnected();
    void reconnect_failed();
    void traffic_judged();           // a check of the tunnel that is up ended: its status may change
    void traffic_stopped_passing();  // the first check of this tunnel that found nothing passes
    void signal_due(int signal_number);
    void close_due();
    void session_end_due();
    void operation_started();
    void operation_ended();

private:
    VPNManager& vpn;
    QTimer* watchdog = nullptr;
    QTimer* traffic_timer = nullptr;
    TrafficCheck* traffic_check = nullptr;  // none when the deployment turned the check off
    bool blocked = false;

    bool busy = false;
    int deferred_signal = 0;
    bool deferred_close = false;
    bool deferred_session_end = false;

    void rebuild_lost_tunnel();
    static void drop_input_queued_meanwhile();
    void after_exclusive_operation();
    void traffic_checked(bool passed, const QString& detail);
};
