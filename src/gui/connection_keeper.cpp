#include "gui/connection_keeper.h"

#include "base/log.h"
#include "config/config.h"
#include "vpn_manager/traffic_check.h"
#include "vpn_manager/vpn_manager.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

namespace {

constexpr int WATCHDOG_INTERVAL_MS = 5000;
constexpr int TRAFFIC_CHECK_INTERVAL_MS = 60000;
// The most the pass of queued input after an operation may take, should events keep coming.
constexpr int QUEUED_INPUT_PASS_MS = 100;

}  // namespace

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
    if (!config::settings().CHECK_URL.isEmpty()) {
        traffic_check =
            new TrafficCheck(static_cast<quint16>(vpn.local_port), QUrl(config::settings().CHECK_URL), this);
        connect(traffic_check, &TrafficCheck::finished, this, &ConnectionKeeper::traffic_checked);
    }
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
            log_line(QStringLiteral("[DEBUG] Traffic passes through the tunnel again (%1)").arg(detail));
        blocked = false;
    } else {
        log_line(QStringLiteral("[WARNING] No traffic passes through the tunnel: %1 (asked %2)")
                     .arg(detail, traffic_check->url().toDisplayString()));
        if (!blocked)
            emit traffic_stopped_passing();
        blocked = true;
    }
    emit traffic_judged();
}

void ConnectionKeeper::tear_down_tunnel()
{
    stop_traffic_checks();
    if (vpn.needs_teardown())
        vpn.disconnect();
}
