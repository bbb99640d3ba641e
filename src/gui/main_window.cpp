/*
 * Turns what the connection keeper reports into a status line, a button offer and tray
 * notifications. A click on the button or in the tray goes to the keeper, whose signals come back
 * to the show_ methods; these read proxy_trouble and traffic_blocked at that moment to pick a
 * Status, and look_of gives its text and style. Construction has a fixed order: the manager, then
 * the widgets, the tray and the keeper, because the later ones use the earlier. Closing and
 * quitting both ask the keeper first, and end_requested is emitted only when it does not postpone
 * them.
 */
#include "gui/main_window.h"

#include "base/log.h"
#include "config/config.h"
#include "gui/app_icon.h"
#include "gui/tray.h"
#include "vpn_manager/connection_keeper.h"

#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Errors are cut to this length because the window has a fixed size and the status label does not
// wrap. An 80-character description shows its first 50 after "Error: ", 57 characters in all.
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

struct StatusLook {
    const char* text;   // UTF-8; an error's description follows "Error: "
    const char* style;  // none: the label keeps the style it has
};

// The one table from what the status line says to its text and style.
StatusLook look_of(MainWindow::Status status)
{
    using Status = MainWindow::Status;
    switch (status) {
    case Status::Connected: return {"✓ Connected", STATUS_CONNECTED_STYLE};
    case Status::ConnectedProxyNotSet: return {"⚠️ Connected, system proxy not set", STATUS_WARNING_STYLE};
    case Status::ConnectedNoTraffic: return {"⚠️ Connected, but no traffic passes", STATUS_WARNING_STYLE};
    case Status::ConnectFailed: return {"⚠️ Connection Failed", STATUS_FAILED_STYLE};
    // A rebuild whose switch-off could not put the proxy setting back: both are to be told.
    case Status::ConnectFailedProxyStillSet:
        return {"⚠️ Connection Failed, system proxy still set", STATUS_WARNING_STYLE};
    case Status::Disconnected: return {"Disconnected", STATUS_DISCONNECTED_STYLE};
    case Status::DisconnectedProxyStillSet:
        return {"⚠️ Disconnected, system proxy still set", STATUS_WARNING_STYLE};
    case Status::Connecting: return {"Connecting...", STATUS_CONNECTING_STYLE};
    // Over the look of the tunnel that was lost: the rebuild's outcome replaces both.
    case Status::Reconnecting: return {"Connection Lost - Reconnecting...", nullptr};
    case Status::Error: return {"Error: ", STATUS_ERROR_STYLE};
    }
    return {"", nullptr};  // every status has its line above
}

// The label is made without a parent; adding it to the layout of a widget hands it to that widget.
QLabel* make_label(const QString& text, const QString& object_name, const QString& style)
{
    auto* label = new QLabel(text);
    label->setObjectName(object_name);
    label->setTextFormat(Qt::PlainText);  // a server's address and errors from its settings, never markup
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(style);
    return label;
}

QFont arial(int point_size)
{
    return QFont(QStringLiteral("Arial"), point_size, QFont::Bold);
}

}  // namespace

// The manager is made in the initialiser list because both the tray and the keeper are given a
// reference to it.
MainWindow::MainWindow() : vpn(std::make_unique<VPNManager>())
{
    init_ui();
    init_tray();
    init_keeper();
    // The last run's proxy switch could not be undone at this start: say so, and offer to retry.
    if (vpn->proxy_trouble() == VPNManager::ProxyTrouble::StillSet)
        set_status(Status::DisconnectedProxyStillSet);
    // Needs both the keeper, which it asks, and the tray, which it updates, so it cannot run
    // before the init calls are done.
    show_toggle_offer();
    // Without a usable server there is nothing to go back to, so the form opens with no way to
    // cancel it.
    if (!config::settings().server_ready())
        open_server_form(false);
}

MainWindow::~MainWindow()
{
    // As a child of the window the tray would otherwise be deleted by the base class, after the
    // vpn member it refers to is already gone.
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

    // The stack shows the page added first, so content is added before the form and is what a
    // start with a server displays.
    pages = new QStackedWidget(this);
    content = new QWidget;
    auto* layout = new QVBoxLayout(content);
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

    server_label =
        make_label(QString(), QStringLiteral("server_label"), QStringLiteral("color: #6b7280; font-size: 12px;"));
    layout->addWidget(server_label);
    notice_label =
        make_label(QString(), QStringLiteral("notice_label"), QStringLiteral("color: #f59e0b; font-size: 11px;"));
    notice_label->setWordWrap(true);
    notice_label->hide();
    layout->addWidget(notice_label);
    show_server();

    connect_btn = new QPushButton(QStringLiteral("Connect"));
    connect_btn->setObjectName(QStringLiteral("connect_btn"));
    connect_btn->setFont(arial(16));
    connect_btn->setMinimumHeight(60);
    // Gives the button a look from the start; show_toggle_offer corrects it once there is a keeper
    // to ask.
    update_button_style(false);
    connect(connect_btn, &QPushButton::clicked, this, &MainWindow::toggle_connection);
    layout->addWidget(connect_btn);

    layout->addWidget(make_server_button(), 0, Qt::AlignHCenter);
    layout->addWidget(make_label(QStringLiteral("Fast • Secure • Anonymous"), QStringLiteral("footer_label"),
                                 QStringLiteral("color: #999; font-size: 11px; margin-top: 20px;")));
    layout->addStretch();
    pages->addWidget(content);

    pages->addWidget(make_form_page());
    setCentralWidget(pages);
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
    // The tray's signals are connected before it is shown. Its toggle leads to keeper, which is
    // still null here and is set by init_keeper right after.
    tray = new Tray(get_icon(), *vpn, this);
    connect(tray, &Tray::show_requested, this, &MainWindow::bring_forward);
    connect(tray, &Tray::toggle_requested, this, &MainWindow::toggle_connection);
    connect(tray, &Tray::quit_requested, this, &MainWindow::quit_app);
    connect(tray, &Tray::server_requested, this, [this] {
        // Cancel is offered only when a usable server is already set up, as at the start.
        open_server_form(config::settings().server_ready());
        bring_forward();  // it may have been in the tray alone
    });
    connect(tray, &Tray::activated, this, &MainWindow::tray_activated);
    tray->show();
}

void MainWindow::init_keeper()
{
    // The keeper never touches a widget from here on: these connections are the path from its
    // decisions to the screen. They call methods that use the status label, the button and the
    // tray, which therefore have to exist already.
    keeper = new ConnectionKeeper(*vpn, this);
    connect(keeper, &ConnectionKeeper::connecting, this, [this] { set_status(Status::Connecting); });
    connect(keeper, &ConnectionKeeper::toggled_on, this, &MainWindow::show_toggled_on);
    connect(keeper, &ConnectionKeeper::connect_failed, this, &MainWindow::show_connect_failed);
    connect(keeper, &ConnectionKeeper::toggled_off, this, &MainWindow::show_toggled_off);
    connect(keeper, &ConnectionKeeper::toggle_failed, this, [this](const QString& description) {
        set_status(Status::Error, description.left(SHOWN_ERROR_CHARACTERS));
    });
    connect(keeper, &ConnectionKeeper::server_needed, this, [this] { open_server_form(false); });
    connect(keeper, &ConnectionKeeper::disconnected, this, &MainWindow::show_disconnected);
    // Beyond the error text this refreshes the offer too, so that the button follows the state the
    // keeper is in after the failure.
    connect(keeper, &ConnectionKeeper::server_not_applied, this, [this](const QString& description) {
        set_status(Status::Error, description.left(SHOWN_ERROR_CHARACTERS));
        show_toggle_offer();
    });
    connect(keeper, &ConnectionKeeper::reconnecting, this, [this] { set_status(Status::Reconnecting); });
    // Goes to show_connected, not show_toggled_on, so a tunnel rebuilt on its own updates the
    // window without a notification.
    connect(keeper, &ConnectionKeeper::reconnected, this, &MainWindow::show_connected);
    connect(keeper, &ConnectionKeeper::reconnect_failed, this, &MainWindow::show_connect_failed);
    // The judgement carries no value that is used here: show_connected asks traffic_blocked
    // itself, so the same slot serves for both blocked and passing traffic.
    connect(keeper, &ConnectionKeeper::traffic_judged, this, &MainWindow::show_connected);
    connect(keeper, &ConnectionKeeper::traffic_stopped_passing, this, [this] {
        notify(QStringLiteral("Connected, but no traffic passes: check the server address and password"));
    });
    // The postponed close comes back through closeEvent, which asks postpone_close afresh before
    // it lets the program end.
    connect(keeper, &ConnectionKeeper::close_due, this, &QWidget::close);
    connect(keeper, &ConnectionKeeper::operation_started, this, [this] { enable_toggles(false); });
    connect(keeper, &ConnectionKeeper::operation_ended, this, [this] { enable_toggles(true); });
}

// Button and tray entry are switched together, so neither can start a second toggle while an
// operation runs.
void MainWindow::enable_toggles(bool enabled)
{
    connect_btn->setEnabled(enabled);
    tray->enable_toggle(enabled);
}

void MainWindow::set_status(Status status, const QString& detail)
{
    const StatusLook look = look_of(status);
    status_label->setText(QString::fromUtf8(look.text) + detail);
    // With no style of its own, a status keeps the previous look: Reconnecting after Connected
    // stays green, and after a warning stays red.
    if (look.style)
        status_label->setStyleSheet(QLatin1String(look.style));
}

void MainWindow::update_button_style(bool connected)
{
    connect_btn->setStyleSheet(QLatin1String(connected ? CONNECTED_BUTTON_STYLE : DISCONNECTED_BUTTON_STYLE));
}

void MainWindow::show_toggle_offer()
{
    // One answer drives the button's text, its colour and the tray's entry, so the three cannot
    // disagree. Call this after each change of state that could alter what a click does.
    const bool disconnects = keeper->offers_disconnect();
    const QString offer = disconnects ? QStringLiteral("Disconnect") : QStringLiteral("Connect");
    connect_btn->setText(offer);
    update_button_style(disconnects);
    tray->offer(offer);
}

void MainWindow::show_connected()
{
    // The order is a priority, since the line has room for one message: with the proxy not set and
    // traffic blocked at once, the proxy is what gets shown.
    if (vpn->proxy_trouble() == VPNManager::ProxyTrouble::NotSwitchedOn)
        set_status(Status::ConnectedProxyNotSet);
    else if (keeper->traffic_blocked())
        set_status(Status::ConnectedNoTraffic);
    else
        set_status(Status::Connected);
    show_toggle_offer();
}

void MainWindow::show_connect_failed()
{
    // StillSet matters here although the connect failed: a proxy setting left behind outlives the
    // tunnel, and the user would otherwise not learn of it.
    if (vpn->proxy_trouble() == VPNManager::ProxyTrouble::StillSet)
        set_status(Status::ConnectFailedProxyStillSet);
    else
        set_status(Status::ConnectFailed);
    show_toggle_offer();
}

void MainWindow::show_disconnected()
{
    if (vpn->proxy_trouble() == VPNManager::ProxyTrouble::StillSet)
        set_status(Status::DisconnectedProxyStillSet);
    else
        set_status(Status::Disconnected);
    show_toggle_offer();
}

void MainWindow::notify(const QString& message)
{
    tray->notify(message);
}

void MainWindow::show_toggled_on()
{
    // The status line is updated first and the notification follows. The notification mentions the
    // proxy alone; blocked traffic has its own, sent on traffic_stopped_passing.
    show_connected();
    notify(vpn->proxy_trouble() == VPNManager::ProxyTrouble::NotSwitchedOn
               ? QStringLiteral("Connected, but the system proxy could not be set")
               : QStringLiteral("Connected successfully"));
}

void MainWindow::show_toggled_off()
{
    show_disconnected();
    notify(vpn->proxy_trouble() == VPNManager::ProxyTrouble::StillSet
               ? QStringLiteral("Disconnected, but the system proxy could not be switched off")
               : QStringLiteral("Disconnected"));
}

void MainWindow::toggle_connection()
{
    // Nothing is shown from here: the outcome arrives through the keeper's signals.
    keeper->toggle();
}

void MainWindow::update_status()
{
    keeper->rebuild_if_lost();
}

const QString& MainWindow::last_notification() const
{
    return tray->last_notification();
}

void MainWindow::tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    // A StatusNotifierItem host reports a double click as a click: there a click does it, as
    // people expect of a tray icon on those desktops.
    if (tray->speaks_status_notifier()) {
        // Other reasons are dropped, so a double click reported on top of the click does not undo
        // it.
        if (reason != QSystemTrayIcon::Trigger)
            return;
        // Being visible is not enough to hide: a window lying behind others is brought forward,
        // and only the active one goes away.
        if (isVisible() && isActiveWindow())
            hide();
        else
            bring_forward();
        return;
    }
    // On other trays a single click does nothing, and a double click shows the window without ever
    // hiding it.
    if (reason != QSystemTrayIcon::DoubleClick)
        return;
    show();
    activateWindow();
}

void MainWindow::bring_forward()
{
    // Clears the minimised bit and leaves the other state bits as they are. show alone would leave
    // a minimised window minimised.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // While the keeper holds the close back the event is ignored and the window stays open;
    // close_due later closes it again from the start.
    if (keeper->postpone_close()) {
        event->ignore();
        return;
    }
    log_line(LogLevel::Debug, QStringLiteral("closeEvent: Disconnecting VPN and quitting..."));
    emit end_requested();
    event->accept();
}

void MainWindow::quit_app()
{
    // Emits the signal directly and sends no close event, so quitting does not depend on the
    // window being visible. When postponed, the end comes later by way of close_due and
    // closeEvent.
    if (keeper->postpone_close())
        return;
    emit end_requested();
}
