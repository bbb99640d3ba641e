#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QTimer;
class TrafficCheck;
class VPNManager;

// The tunnel's policy, away from any window: when to connect, disconnect, rebuild, check traffic,
// hold back an end of the program, and drop a click. A view (the window, a test) shows what the
// signals report and hands the user's requests in; it decides none of this.
//
// - A click toggles: a tunnel or a proxy switch of ours that is up is taken down, otherwise the
//   tunnel is built.
// - The watchdog looks every 5 s and builds a lost tunnel again; a traffic check after each connect
//   and every 60 s tells whether anything passes.
// - The blocking tunnel operations run one at a time: a click or a tick during one is dropped, and a
//   signal, a close or the end of the session that arrives during one waits for its end.
// - Connect at start: the first connect of a run may come by itself, with a few more tries while the
//   network or the server is not there yet (at login it often is not).
class ConnectionKeeper : public QObject {
    Q_OBJECT

public:
    // Starts the watchdog. `parent`: the view, among whose descendants the traffic timer
    // ("traffic_timer") and the check are found.
    ConnectionKeeper(VPNManager& manager, QObject* parent);

    // A click on the view's toggle: does what the toggle offers (see offers_disconnect).
    void toggle();
    // True when a click disconnects: whenever anything of the tunnel or of our proxy switch is left
    // to take down.
    bool offers_disconnect();
    // A new server was saved: ss-config.json anew and, when a tunnel was up, down and up again.
    void apply_saved_server();

    // The first connect of the run, by itself: at once, and again after each failure while tries are
    // left (CONNECT_AT_START_RETRIES_S), then the failure stands as a click's would. Nothing happens
    // while the user sets the server up (hold_while_setting_up), and a click of the user's ends it.
    void connect_at_start();
    // While the server set-up is open nothing connects by itself; a try that fell due meanwhile
    // comes once it is closed (with the server saved there, if one was).
    void hold_while_setting_up(bool held);
    // The waits before the tries after the first, in seconds: about a minute in all, as a network
    // that comes up at login needs. Another schedule may be set before connect_at_start.
    static const QList<int> CONNECT_AT_START_RETRIES_S;
    void set_connect_at_start_waits(const QList<int>& waits_s) { start_waits_s = waits_s; }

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

    // A check now, unless an operation runs or no tunnel is up.
    void check_traffic();
    // Before the tunnel changes: a check under way would judge a tunnel that is going away.
    void stop_traffic_checks();
    // The last check of this tunnel found that nothing passes.
    bool traffic_blocked() const { return blocked; }

    // The shutdown rule: whatever is up (even a tunnel whose process died) is taken down.
    void tear_down_tunnel();
    // The same, each step logged, for the ends of the process (a signal, a fatal end, exit()).
    void tear_down_tunnel_logged();

signals:
    void connecting();      // a connect starts now (painted before it blocks)
    void toggled_on();      // a click's connect brought the tunnel up
    void connect_failed();  // a click's connect failed
    void toggled_off();     // a click took the tunnel down
    // A failure nobody expected in a click's operation; `description` says what.
    void toggle_failed(const QString& description);
    void server_needed();  // a click with no server set up: the set-up is where to go
    void disconnected();   // the tunnel went down otherwise (a new server, the session's end)
    // A saved server could not be put to use (ss-config.json not written).
    void server_not_applied(const QString& description);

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

    // Connect at start: the tries still to come after the one under way, and what holds them.
    QTimer* start_retry = nullptr;
    QList<int> start_waits_s = CONNECT_AT_START_RETRIES_S;
    int start_tries_made = 0;
    bool start_connect_active = false;
    bool setting_up = false;
    bool start_try_waiting = false;  // fell due while the set-up was open

    // Runs a blocking tunnel operation unless one is under way already (a second click or a
    // watchdog tick then does nothing); afterwards a signal or a close held back meanwhile is due.
    // The view's controls are off while it runs (operation_started, operation_ended), and the input
    // queued meanwhile meets them off: a click made during the operation is dropped.
    void run_exclusively(const std::function<void()>& operation);
    static void drop_input_queued_meanwhile();
    void after_exclusive_operation();

    // `retry_follows`: a failed connect is not yet the last word (connect at start).
    bool toggle_now(bool retry_follows = false);
    bool connect_now(bool retry_follows);
    void switch_to_saved_server();
    void rebuild_lost_tunnel();
    void start_traffic_checks();
    void use_check_url(const QString& url);
    void traffic_checked(bool passed, const QString& detail);

    // The first steps of every teardown; true when a tunnel or a switch of ours is left to take down.
    bool stop_all_but_the_tunnel();
    void try_connect_at_start();
    void end_connect_at_start();
};
