#include "gui/main_window.h"

#include "base/log.h"
#include "config/config.h"
#include "gui/app_icon.h"
#include "gui/tray.h"
#include "vpn_manager/traffic_check.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace {

constexpr int WATCHDOG_INTERVAL_MS = 5000;
constexpr int TRAFFIC_CHECK_INTERVAL_MS = 60000;
constexpr int SHOWN_ERROR_CHARACTERS = 50;

const char WINDOW_STYLE[] =
    "QMainWindow { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #0f0f0f, stop:1 #1a1a2e); }";

const char CONNECTED_BUTTON_STYLE[] =
    "QPushButton { background-color: #ef4444; color: white; border: none; border-radius: 8px; "
    "font-size: 16px; font-weight: bold; }\n"
    "QPushButton:hover { background-color: #dc2626; }";

const char DISCONNECTED_BUTTON_STYLE[] =
    "QPushButton { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #667eea, stop:1 #764ba2); "
    "color: white; border: none; border-radius: 8px; font-size: 16px; font-weight: bold; }\n"
    "QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #5568d3, stop:1 #6a3f8f); }";

const char STATUS_INITIAL_STYLE[] = "color: #9ca3af; padding: 20px;";
const char STATUS_CONNECTING_STYLE[] = "color: #f59e0b; font-size: 16px; font-weight: bold;";
const char STATUS_CONNECTED_STYLE[] = "color: #4CAF50; font-size: 16px; font-weight: bold;";
const char STATUS_FAILED_STYLE[] = "color: #ef4444; font-size: 16px; font-weight: bold;";
const char STATUS_DISCONNECTED_STYLE[] = "color: #9ca3af; font-size: 16px; font-weight: bold;";
const char STATUS_ERROR_STYLE[] = "color: #ef4444; font-size: 14px;";
// The warnings look like the failed connect: something the user has to know about.
const char STATUS_WARNING_STYLE[] = "color: #ef4444; font-size: 16px; font-weight: bold;";

QLabel* make_label(const QString& text, const QString& object_name, const QString& style)
{
    auto* label = new QLabel(text);
    label->setObjectName(object_name);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(style);
    return label;
}

QFont arial(int point_size)
{
    return QFont(QStringLiteral("Arial"), point_size, QFont::Bold);
}

}  // namespace

MainWindow::MainWindow() : vpn(std::make_unique<VPNManager>())
{
    init_ui();
    init_tray();
    // The last run's proxy switch could not be undone at this start: say so, and offer to retry.
    if (vpn->proxy_trouble() == VPNManager::ProxyTrouble::StillSet)
        set_status(QStringLiteral("⚠️ Disconnected, system proxy still set"), QLatin1String(STATUS_WARNING_STYLE));
    show_toggle_offer();
    timer = new QTimer(this);
    timer->setInterval(WATCHDOG_INTERVAL_MS);
    connect(timer, &QTimer::timeout, this, &MainWindow::update_status);
    timer->start();

    traffic_timer = new QTimer(this);
    traffic_timer->setObjectName(QStringLiteral("traffic_timer"));
    traffic_timer->setInterval(TRAFFIC_CHECK_INTERVAL_MS);
    connect(traffic_timer, &QTimer::timeout, this, &MainWindow::check_traffic);
    if (!config::settings().CHECK_URL.isEmpty()) {
        traffic_check =
            new TrafficCheck(static_cast<quint16>(vpn->local_port), QUrl(config::settings().CHECK_URL), this);
        connect(traffic_check, &TrafficCheck::finished, this, &MainWindow::traffic_checked);
    }
}

MainWindow::~MainWindow()
{
    delete tray;  // the icon leaves the tray before the manager takes the tunnel down
    tray = nullptr;
}

void MainWindow::init_ui()
{
    setWindowTitle(QStringLiteral("%1 v%2").arg(QLatin1String(config::APP_NAME), QLatin1String(config::APP_VERSION)));
    setFixedSize(config::WINDOW_WIDTH, config::WINDOW_HEIGHT);
    if (const std::optional<QIcon> icon = get_icon())
        setWindowIcon(*icon);
    setStyleSheet(QLatin1String(WINDOW_STYLE));

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setSpacing(20);
    layout->setContentsMargins(40, 40, 40, 40);

    QLabel* title = make_label(QLatin1String(config::APP_NAME), QStringLiteral("title_label"),
                               QStringLiteral("color: #667eea; font-weight: bold;"));
    title->setFont(arial(24));
    layout->addWidget(title);

    status_label =
        make_label(QStringLiteral("Disconnected"), QStringLiteral("status_label"), QLatin1String(STATUS_INITIAL_STYLE));
    status_label->setFont(arial(16));
    layout->addWidget(status_label);

    server_label = make_label(QStringLiteral("Server: Finland (%1)").arg(config::settings().VPN_HOST),
                              QStringLiteral("server_label"), QStringLiteral("color: #6b7280; font-size: 12px;"));
    layout->addWidget(server_label);

    connect_btn = new QPushButton(QStringLiteral("Connect"));
    connect_btn->setObjectName(QStringLiteral("connect_btn"));
    connect_btn->setFont(arial(16));
    connect_btn->setMinimumHeight(60);
    update_button_style(false);
    connect(connect_btn, &QPushButton::clicked, this, &MainWindow::toggle_connection);
    layout->addWidget(connect_btn);

    layout->addWidget(make_label(QStringLiteral("Fast • Secure • Anonymous"), QStringLiteral("footer_label"),
                                 QStringLiteral("color: #999; font-size: 11px; margin-top: 20px;")));
    layout->addStretch();
    setCentralWidget(central);
}

std::optional<QIcon> MainWindow::get_icon()
{
    return app_icon::embedded();
}

std::optional<QIcon> MainWindow::icon_from_base64(const char* base64)
{
    return app_icon::from_base64(base64);
}

void MainWindow::init_tray()
{
    tray = new Tray(get_icon(), *vpn, this);
    connect(tray, &Tray::show_requested, this, &QWidget::show);
    connect(tray, &Tray::toggle_requested, this, &MainWindow::toggle_connection);
    connect(tray, &Tray::quit_requested, this, &MainWindow::quit_app);
    connect(tray, &Tray::activated, this, &MainWindow::tray_activated);
    tray->show();
}

void MainWindow::set_status(const QString& text, const QString& style)
{
    status_label->setText(text);
    status_label->setStyleSheet(style);
}

void MainWindow::update_button_style(bool connected)
{
    connect_btn->setStyleSheet(QLatin1String(connected ? CONNECTED_BUTTON_STYLE : DISCONNECTED_BUTTON_STYLE));
}

void MainWindow::show_toggle_offer()
{
    const bool disconnects = vpn->needs_teardown();
    const QString offer = disconnects ? QStringLiteral("Disconnect") : QStringLiteral("Connect");
    connect_btn->setText(offer);
    update_button_style(disconnects);
    tray->offer(offer);
}

void MainWindow::show_connected()
{
    if (vpn->proxy_trouble() == VPNManager::ProxyTrouble::NotSwitchedOn)
        set_status(QStringLiteral("⚠️ Connected, system proxy not set"), QLatin1String(STATUS_WARNING_STYLE));
    else if (traffic_blocked)
        set_status(QStringLiteral("⚠️ Connected, but no traffic passes"), QLatin1String(STATUS_WARNING_STYLE));
    else
        set_status(QStringLiteral("✓ Connected"), QLatin1String(STATUS_CONNECTED_STYLE));
    show_toggle_offer();
}

void MainWindow::show_connect_failed()
{
    set_status(QStringLiteral("⚠️ Connection Failed"), QLatin1String(STATUS_FAILED_STYLE));
    show_toggle_offer();
}

void MainWindow::show_disconnected()
{
    if (vpn->proxy_trouble() == VPNManager::ProxyTrouble::StillSet)
        set_status(QStringLiteral("⚠️ Disconnected, system proxy still set"), QLatin1String(STATUS_WARNING_STYLE));
    else
        set_status(QStringLiteral("Disconnected"), QLatin1String(STATUS_DISCONNECTED_STYLE));
    show_toggle_offer();
}

void MainWindow::notify(const QString& message)
{
    tray->notify(message);
}

void MainWindow::paint_pending_changes()
{
    // Paint only: clicks, signals and tunnel output wait until the blocking operation is over.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers);
}

void MainWindow::run_exclusively(void (MainWindow::*operation)())
{
    if (busy)
        return;
    busy = true;
    (this->*operation)();
    busy = false;
    after_exclusive_operation();
}

void MainWindow::after_exclusive_operation()
{
    if (deferred_signal != 0) {
        const int signal_number = deferred_signal;
        deferred_signal = 0;
        signal_handler(signal_number);
    } else if (deferred_close) {
        deferred_close = false;
        close();
    }
}

void MainWindow::toggle_connection()
{
    run_exclusively(&MainWindow::toggle_connection_now);
}

void MainWindow::toggle_connection_now()
{
    // A click does what the button offers: a tunnel whose ss-local died, or a proxy switch not yet
    // undone, is taken down, not connected again behind the user's back.
    const bool disconnects = vpn->needs_teardown();
    log_line(QStringLiteral("[DEBUG] toggle_connection called, is_connected=") +
             (disconnects ? QStringLiteral("True") : QStringLiteral("False")));
    stop_traffic_checks();
    try {
        if (disconnects) {
            log_line(QStringLiteral("[DEBUG] Disconnecting..."));
            if (!vpn->disconnect())
                return;
            show_disconnected();
            notify(vpn->proxy_trouble() == VPNManager::ProxyTrouble::StillSet
                       ? QStringLiteral("Disconnected, but the system proxy could not be switched off")
                       : QStringLiteral("Disconnected"));
            log_line(QStringLiteral("[DEBUG] Disconnected successfully"));
            return;
        }
        set_status(QStringLiteral("Connecting..."), QLatin1String(STATUS_CONNECTING_STYLE));
        paint_pending_changes();
        if (vpn->connect()) {
            start_traffic_checks();
            show_connected();
            notify(vpn->proxy_trouble() == VPNManager::ProxyTrouble::NotSwitchedOn
                       ? QStringLiteral("Connected, but the system proxy could not be set")
                       : QStringLiteral("Connected successfully"));
            log_line(QStringLiteral("[DEBUG] Connected successfully"));
        } else {
            show_connect_failed();
            log_line(QStringLiteral("[DEBUG] Connection failed"));
        }
    } catch (const std::exception& failure) {
        const QString description = QString::fromUtf8(failure.what());
        log_line(QStringLiteral("[ERROR] toggle_connection: ") + description);
        log_detail(QStringLiteral("MainWindow::toggle_connection: ") + description);
        set_status(QStringLiteral("Error: ") + description.left(SHOWN_ERROR_CHARACTERS),
                   QLatin1String(STATUS_ERROR_STYLE));
    }
}

void MainWindow::update_status()
{
    run_exclusively(&MainWindow::rebuild_lost_tunnel);
}

void MainWindow::rebuild_lost_tunnel()
{
    // Every tunnel that connect brought up is examined: a dead ss-local is as lost as a silent port.
    if (!vpn->connected_flag())
        return;
    if (vpn->is_connected() && vpn->_test_connection())
        return;
    stop_traffic_checks();
    status_label->setText(QStringLiteral("Connection Lost - Reconnecting..."));
    paint_pending_changes();
    vpn->disconnect();
    if (vpn->connect()) {
        start_traffic_checks();
        show_connected();
    } else {
        show_connect_failed();
    }
}

void MainWindow::start_traffic_checks()
{
    traffic_blocked = false;
    if (!traffic_check)
        return;
    traffic_timer->start();
    traffic_check->start();
}

void MainWindow::stop_traffic_checks()
{
    traffic_timer->stop();
    traffic_blocked = false;
    if (traffic_check)
        traffic_check->abort();
}

void MainWindow::check_traffic()
{
    if (traffic_check && !busy && vpn->is_connected())
        traffic_check->start();
}

void MainWindow::traffic_checked(bool passed, const QString& detail)
{
    if (!vpn->is_connected())
        return;  // the watchdog takes care of a tunnel that went away
    if (passed) {
        if (traffic_blocked)
            log_line(QStringLiteral("[DEBUG] Traffic passes through the tunnel again (%1)").arg(detail));
        traffic_blocked = false;
    } else {
        log_line(QStringLiteral("[WARNING] No traffic passes through the tunnel: %1 (asked %2)")
                     .arg(detail, traffic_check->url().toDisplayString()));
        if (!traffic_blocked)
            notify(QStringLiteral("Connected, but no traffic passes: check the server address and password"));
        traffic_blocked = true;
    }
    show_connected();
}

void MainWindow::set_start_at_login(bool on)
{
    tray->set_start_at_login(on);
}

void MainWindow::copy_terminal_settings()
{
    tray->copy_terminal_settings();
}

const QString& MainWindow::last_notification() const
{
    return tray->last_notification();
}

void MainWindow::tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason != QSystemTrayIcon::DoubleClick)
        return;
    show();
    activateWindow();
}

void MainWindow::bring_forward()
{
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::tear_down_tunnel()
{
    stop_traffic_checks();
    if (vpn->needs_teardown())
        vpn->disconnect();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (busy) {
        deferred_close = true;
        event->ignore();
        return;
    }
    log_line(QStringLiteral("[DEBUG] closeEvent: Disconnecting VPN and quitting..."));
    tear_down_tunnel();
    event->accept();
    QCoreApplication::quit();
}

void MainWindow::signal_handler(int signal_number)
{
    if (busy) {
        deferred_signal = signal_number;
        return;
    }
    log_line(QString());
    log_line(QStringLiteral("[DEBUG] Received signal %1, cleaning up...").arg(signal_number));
    stop_traffic_checks();
    if (vpn->needs_teardown()) {
        log_line(QStringLiteral("[DEBUG] Disconnecting VPN..."));
        vpn->disconnect();
        log_line(QStringLiteral("[DEBUG] VPN disconnected, proxy reset"));
    }
    QCoreApplication::quit();
}

void MainWindow::end_session()
{
    log_line(QStringLiteral("[DEBUG] The desktop session is ending, cleaning up..."));
    stop_traffic_checks();
    if (!vpn->needs_teardown())
        return;
    vpn->disconnect();
    show_disconnected();
}

void MainWindow::clean_up_at_exit()
{
    log_line(QString());
    log_line(QStringLiteral("[WARNING] The program is ending outside its event loop, cleaning up..."));
    stop_traffic_checks();
    if (vpn->needs_teardown()) {
        log_line(QStringLiteral("[DEBUG] Disconnecting VPN..."));
        vpn->disconnect();
        log_line(QStringLiteral("[DEBUG] VPN disconnected, proxy reset"));
    }
}

void MainWindow::tear_down_before_quit()
{
    tear_down_tunnel();
}

void MainWindow::quit_app()
{
    if (busy) {
        deferred_close = true;
        return;
    }
    tear_down_tunnel();
    QCoreApplication::quit();
}
