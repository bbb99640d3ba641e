#include "vpn_manager/connection_keeper.h"

#include "base/log.h"
#include "config/config.h"
#include "config/settings_model.h"
#include "vpn_manager/traffic_check.h"
#include "vpn_manager/vpn_manager.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

#include <exception>

namespace {

constexpr int WATCHDOG_INTERVAL_MS = 5000;
constexpr int TRAFFIC_CHECK_INTERVAL_MS = 60000;
// The most the pass of queued input after an operation may take, should events keep coming.
constexpr int QUEUED_INPUT_PASS_MS = 100;
// How soon a try at start that met another operation looks again.
constexpr int OPERATION_RECHECK_MS = 500;

}  // namespace

// 5 + 10 + 15 + 30 s: five tries within about a minute, closer together first, when a network that
// comes up at login is most likely to appear.
const QList<int> ConnectionKeeper::CONNECT_AT_START_RETRIES_S{5, 10, 15, 30};

ConnectionKeeper::ConnectionKeeper(VPNManager& manager, QObject* parent) : QObject(parent), vpn(manager)
{
    watchdog = new QTimer(this);
    watchdog->setInterval(WATCHDOG_INTERVAL_MS);
    connect(watchdog, &QTimer::timeout, this, &ConnectionKeeper::rebuild_if_lost);
    watchdog->start();

    traffic_timer = new QTimer(this);
    traffic_timer->setObjectName(QStringLiteral("traffic_timer"));
    traffic_timer->setInterval(TRAFFIC_CHECK_INTERVAL_MS);
    connect(traffic_timer, &QTimer::timeout, this, &ConnectionKeeper::check_traffic);
    use_check_url(config::settings().CHECK_URL);
    // A new check address applies from the next check (bypass_local is read at each switch-on).
    connect(&config::model(), &config::SettingsModel::changed, this, [this](config::Key key) {
        if (key == config::Key::CheckUrl)
            use_check_url(config::settings().CHECK_URL);
    });

    start_retry = new QTimer(this);
    start_retry->setSingleShot(true);
    connect(start_retry, &QTimer::timeout, this, &ConnectionKeeper::try_connect_at_start);
}

void ConnectionKeeper::use_check_url(const QString& url)
{
    if (traffic_check && traffic_check->url() == QUrl(url))
        return;
    const bool was_checking = traffic_timer->isActive();
    delete traffic_check;
    traffic_check = nullptr;
    if (!url.isEmpty()) {
        traffic_check = new TrafficCheck(config::settings().LOCAL_PORT, QUrl(url), this);
        connect(traffic_check, &TrafficCheck::finished, this, &ConnectionKeeper::traffic_checked);
    }
    if (!traffic_check)
        traffic_timer->stop();
    else if (!was_checking && vpn.is_connected())
        traffic_timer->start();  // the checks were off: they start with the next period
}

void ConnectionKeeper::paint_pending_changes()
{
    // Paint only: clicks, signals and tunnel output wait until the blocking operation is over.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers);
}

void ConnectionKeeper::run_exclusively(const std::function<void()>& operation)
{
    if (busy)
        return;
    busy = true;
    emit operation_started();
    operation();
    drop_input_queued_meanwhile();
    busy = false;
    emit operation_ended();
    after_exclusive_operation();
}

void ConnectionKeeper::drop_input_queued_meanwhile()
{
    // The pass for painting left the clicks made during the operation queued: delivered now, while
    // the controls are still off, they are dropped instead of acting once it is over. Until nothing
    // is left: the window system's input is turned into Qt's events in one pass, delivered in the next.
    QCoreApplication::processEvents(QEventLoop::AllEvents, QUEUED_INPUT_PASS_MS);
}

bool ConnectionKeeper::postpone_signal(int signal_number)
{
    if (busy)
        deferred_signal = signal_number;
    return busy;
}

bool ConnectionKeeper::postpone_close()
{
    if (busy)
        deferred_close = true;
    return busy;
}

bool ConnectionKeeper::postpone_session_end()
{
    if (busy)
        deferred_session_end = true;
    return busy;
}

void ConnectionKeeper::after_exclusive_operation()
{
    // The session's end only takes the tunnel down; a signal or a close due as well still ends the program.
    if (deferred_session_end) {
        deferred_session_end = false;
        emit session_end_due();
    }
    if (deferred_signal != 0) {
        const int signal_number = deferred_signal;
        deferred_signal = 0;
        emit signal_due(signal_number);
    } else if (deferred_close) {
        deferred_close = false;
        emit close_due();
    }
}

bool ConnectionKeeper::offers_disconnect()
{
    return vpn.needs_teardown();
}

void ConnectionKeeper::toggle()
{
    // Nothing to connect to before a server is set up.
    if (!config::settings().server_ready()) {
        emit server_needed();
        return;
    }
    if (busy)
        return;
    end_connect_at_start();  // the user has taken over
    run_exclusively([this] { toggle_now(); });
}

bool ConnectionKeeper::toggle_now(bool retry_follows)
{
    // A click does what the toggle offers: a tunnel whose ss-local died, or a proxy switch not yet
    // undone, is taken down, not connected again behind the user's back.
    const bool disconnects = vpn.needs_teardown();
    log_line(LogLevel::Debug, QStringLiteral("toggle_connection called, is_connected=") +
                                  (disconnects ? QStringLiteral("True") : QStringLiteral("False")));
    stop_traffic_checks();
    try {
        if (!disconnects)
            return connect_now(retry_follows);
        log_line(LogLevel::Debug, QStringLiteral("Disconnecting..."));
        if (!vpn.disconnect())
            return false;
        emit toggled_off();
        log_line(LogLevel::Debug, QStringLiteral("Disconnected successfully"));
    } catch (const std::exception& failure) {
        const QString description = QString::fromUtf8(failure.what());
        log_line(LogLevel::Error, QStringLiteral("toggle_connection: ") + description);
        log_detail(QStringLiteral("MainWindow::toggle_connection: ") + description);
        emit toggle_failed(description);
    }
    return false;
}

bool ConnectionKeeper::connect_now(bool retry_follows)
{
    emit connecting();
    paint_pending_changes();
    if (vpn.connect()) {
        start_traffic_checks();
        emit toggled_on();
        log_line(LogLevel::Debug, QStringLiteral("Connected successfully"));
        return true;
    }
    // A try at start with more to come keeps saying "Connecting...": only the last one's failure stands.
    if (retry_follows)
        emit connecting();
    else
        emit connect_failed();
    log_line(LogLevel::Debug, QStringLiteral("Connection failed"));
    return false;
}

void ConnectionKeeper::apply_saved_server()
{
    run_exclusively([this] { switch_to_saved_server(); });
}

void ConnectionKeeper::switch_to_saved_server()
{
    const bool was_up = vpn.needs_teardown();
    stop_traffic_checks();
    if (was_up) {
        log_line(LogLevel::Debug, QStringLiteral("A new server was saved: reconnecting..."));
        if (!vpn.disconnect()) {
            emit disconnected();
            return;
        }
    }
    try {
        vpn.server_changed();
    } catch (const std::exception& failure) {
        const QString description = QString::fromUtf8(failure.what());
        log_line(LogLevel::Error, QStringLiteral("ss-config.json not written: ") + description);
        emit server_not_applied(description);
        return;
    }
    if (was_up)
        toggle_now();
    else
        emit disconnected();
}

void ConnectionKeeper::connect_at_start()
{
    // The set-up may be open for a password the keyring could not give: the connect follows it.
    if ((!config::settings().server_ready() && !setting_up) || vpn.needs_teardown())
        return;
    log_line(LogLevel::Debug, QStringLiteral("Connecting at start (connect_at_start)"));
    start_connect_active = true;
    start_tries_made = 0;
    try_connect_at_start();
}

void ConnectionKeeper::hold_while_setting_up(bool held)
{
    setting_up = held;
    // After the event that closed the set-up, which may first put a saved server to use.
    if (!held && start_try_waiting) {
        start_try_waiting = false;
        start_retry->start(0);
    }
}

void ConnectionKeeper::try_connect_at_start()
{
    if (!start_connect_active)
        return;
    // Something else is under way (a rebuild, a save): this try comes right after it.
    if (busy) {
        start_retry->start(OPERATION_RECHECK_MS);
        return;
    }
    if (setting_up) {
        if (!start_try_waiting)
            log_line(LogLevel::Debug, QStringLiteral("Connect at start: waiting for the server set-up to close"));
        start_try_waiting = true;
        return;
    }
    if (!config::settings().server_ready() || vpn.needs_teardown()) {
        end_connect_at_start();
        return;
    }
    const int tries = start_waits_s.size() + 1;
    const bool retry_follows = start_tries_made < start_waits_s.size();
    ++start_tries_made;
    bool connected = false;
    run_exclusively([&] { connected = toggle_now(retry_follows); });
    if (!start_connect_active)
        return;  // a save or a road out during the try has ended it
    if (connected || !retry_follows) {
        if (!connected)
            log_line(LogLevel::Warning, QStringLiteral("Connect at start: no tunnel after %1 tries").arg(tries));
        end_connect_at_start();
        return;
    }
    const int wait_s = start_waits_s.at(start_tries_made - 1);
    log_line(LogLevel::Debug, QStringLiteral("Connect at start: trying again in %1 s (try %2 of %3)")
                                  .arg(wait_s)
                                  .arg(start_tries_made + 1)
                                  .arg(tries));
    start_retry->start(wait_s * 1000);
}

void ConnectionKeeper::end_connect_at_start()
{
    start_connect_active = false;
    start_try_waiting = false;
    start_retry->stop();
}

void ConnectionKeeper::rebuild_if_lost()
{
    // Every tunnel that connect brought up is examined: a dead ss-local is as lost as a silent port.
    // The look lets no event run in between, so only a rebuild is an operation: a healthy tick
    // leaves the controls alone.
    if (busy || !vpn.connected_flag())
        return;
    if (vpn.is_connected() && vpn._test_connection())
        return;
    run_exclusively([this] { rebuild_lost_tunnel(); });
}

void ConnectionKeeper::rebuild_lost_tunnel()
{
    stop_traffic_checks();
    emit reconnecting();
    paint_pending_changes();
    vpn.disconnect();
    if (vpn.connect()) {
        start_traffic_checks();
        emit reconnected();
    } else {
        emit reconnect_failed();
    }
}

void ConnectionKeeper::start_traffic_checks()
{
    blocked = false;
    if (!traffic_check)
        return;
    traffic_timer->start();
    traffic_check->start();
}

void ConnectionKeeper::stop_traffic_checks()
{
    traffic_timer->stop();
    blocked = false;
    if (traffic_check)
        traffic_check->abort();
}

void ConnectionKeeper::check_traffic()
{
    if (traffic_check && !busy && vpn.is_connected())
        traffic_check->start();
}

void ConnectionKeeper::traffic_checked(bool passed, const QString& detail)
{
    if (!vpn.is_connected())
        return;  // the watchdog takes care of a tunnel that went away
    if (passed) {
        if (blocked)
            log_line(LogLevel::Debug, QStringLiteral("Traffic passes through the tunnel again (%1)").arg(detail));
        blocked = false;
    } else {
        log_line(LogLevel::Warning, QStringLiteral("No traffic passes through the tunnel: %1 (asked %2)")
                                        .arg(detail, traffic_check->url().toDisplayString()));
        if (!blocked)
            emit traffic_stopped_passing();
        blocked = true;
    }
    emit traffic_judged();
}

bool ConnectionKeeper::stop_all_but_the_tunnel()
{
    end_connect_at_start();
    stop_traffic_checks();
    return vpn.needs_teardown();
}

void ConnectionKeeper::tear_down_tunnel()
{
    if (!stop_all_but_the_tunnel())
        return;
    vpn.disconnect();
    emit disconnected();
}

void ConnectionKeeper::tear_down_tunnel_logged()
{
    if (!stop_all_but_the_tunnel())
        return;
    log_line(LogLevel::Debug, QStringLiteral("Disconnecting VPN..."));
    vpn.disconnect();
    log_line(LogLevel::Debug, QStringLiteral("VPN disconnected, proxy reset"));
}
