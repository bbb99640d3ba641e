/*
 * Builds the tray icon and its menu in the constructor, then keeps their texts, check marks and
 * enabled states current. Show, the toggle, Server and Quit leave as signals, while the two
 * checkable settings and the copy item are handled here and report to the user through notify. The
 * check marks are no state of their own: they are read again from the autostart entry and the
 * settings whenever the menu opens and after each change. The icon stays hidden until show is
 * called.
 */
#include "gui/tray.h"

#include "base/log.h"
#include "config/config.h"
#include "config/settings_model.h"
#include "gui/autostart.h"
#include "gui/desktop_notice.h"
#include "gui/terminal_settings.h"
#include "gui/tray_host.h"
#include "vpn_manager/vpn_manager.h"

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>

#include <exception>

Tray::Tray(const std::optional<QIcon>& image, VPNManager& manager, QObject* parent) : QObject(parent), vpn(manager)
{
    // Qt picks the icon's route from the same answer as the icon is created, once for the run.
    status_notifier = tray_host::status_notifier_host_registered();
    icon = new QSystemTrayIcon(this);
    if (status_notifier)
        log_line(QStringLiteral("[DEBUG] Tray icon speaks StatusNotifierItem: a click shows or hides the window"));
    if (image) {
        icon->setIcon(*image);
        log_line(QStringLiteral("[DEBUG] Tray icon set"));
    } else {
        log_line(QStringLiteral("[WARNING] No icon for tray"));
    }
    icon->setToolTip(QLatin1String(config::APP_NAME));

    menu = std::make_unique<QMenu>();
    auto* show_action = new QAction(QStringLiteral("Show"), this);
    connect(show_action, &QAction::triggered, this, &Tray::show_requested);
    toggle_item = new QAction(QStringLiteral("Connect"), this);
    connect(toggle_item, &QAction::triggered, this, &Tray::toggle_requested);
    login_item = new QAction(QStringLiteral("Start at login"), this);
    login_item->setCheckable(true);
    // The checkable items use triggered, not toggled: setChecked emits toggled but not triggered,
    // so refreshing the marks in show_settings_items does not call the setters back.
    connect(login_item, &QAction::triggered, this, &Tray::set_start_at_login);
    connect_at_start_item = new QAction(QStringLiteral("Connect at start"), this);
    connect_at_start_item->setCheckable(true);
    connect(connect_at_start_item, &QAction::triggered, this, &Tray::set_connect_at_start);
    auto* server_action = new QAction(QStringLiteral("Server..."), this);
    connect(server_action, &QAction::triggered, this, &Tray::server_requested);
    copy_item = new QAction(QStringLiteral("Copy terminal proxy settings"), this);
    connect(copy_item, &QAction::triggered, this, &Tray::copy_terminal_settings);
    auto* quit_action = new QAction(QStringLiteral("Quit"), this);
    connect(quit_action, &QAction::triggered, this, &Tray::quit_requested);
    menu->addAction(show_action);
    menu->addAction(toggle_item);
    menu->addSeparator();
    menu->addAction(login_item);
    menu->addAction(connect_at_start_item);
    menu->addAction(copy_item);
    menu->addAction(server_action);
    menu->addSeparator();
    menu->addAction(quit_action);
    // The entry may be added or removed elsewhere (another copy, the desktop's settings).
    connect(menu.get(), &QMenu::aboutToShow, this, &Tray::show_settings_items);
    // aboutToShow has not fired yet, so the check marks get their first values here.
    show_settings_items();
    icon->setContextMenu(menu.get());

    connect(icon, &QSystemTrayIcon::activated, this, &Tray::activated);
}

// Left to its parent, the icon would be deleted in ~QObject, which runs after the menu member is
// already gone.
Tray::~Tray()
{
    delete icon;  // before the menu it shows
    icon = nullptr;
}

void Tray::show()
{
    icon->show();
}

void Tray::offer(const QString& toggle_text)
{
    toggle_item->setText(toggle_text);
}

void Tray::enable_toggle(bool enabled)
{
    toggle_item->setEnabled(enabled);
}

// Writes the same enabled flag of the toggle as enable_toggle does; the last call of either
// decides, so their order matters.
void Tray::set_server_ready(bool ready)
{
    toggle_item->setEnabled(ready);
    copy_item->setEnabled(ready);
}

void Tray::notify(const QString& message)
{
    // Kept before a route is chosen, so last_notification returns the text whichever way it is
    // shown.
    last_notice = message;
    // Without a tray Qt shows nothing (on the StatusNotifierItem route it calls the service itself).
    if (QSystemTrayIcon::isSystemTrayAvailable())
        icon->showMessage(QLatin1String(config::APP_NAME), message, QSystemTrayIcon::Information);
    else
        desktop_notice::send(message);
}

void Tray::show_settings_items()
{
    login_item->setChecked(autostart::enabled());
    connect_at_start_item->setChecked(config::settings().CONNECT_AT_START);
}

// Qt has already flipped the check mark when this runs, and `on` is the new state. If the change
// throws while the entry is absent, a click gives on = true and a set mark, and the refresh at the
// end clears it again.
void Tray::set_start_at_login(bool on)
{
    // Failures end here as a log line and a notice, because Qt does not support exceptions that
    // pass through its signal delivery.
    try {
        autostart::set_enabled(on, QCoreApplication::applicationFilePath());
        log_line(on ? QStringLiteral("[DEBUG] Start at login set") : QStringLiteral("[DEBUG] Start at login removed"));
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[ERROR] Start at login: ") + QString::fromUtf8(failure.what()));
        notify(QStringLiteral("Start at login could not be changed"));
    }
    show_settings_items();
}

// Works as set_start_at_login does, but the choice goes to the settings store as the text true or
// false.
void Tray::set_connect_at_start(bool on)
{
    try {
        config::store_setting(config::Key::ConnectAtStart, on ? QStringLiteral("true") : QStringLiteral("false"));
        log_line(LogLevel::Debug,
                 on ? QStringLiteral("Connect at start set") : QStringLiteral("Connect at start removed"));
    } catch (const std::exception& failure) {
        log_line(LogLevel::Error, QStringLiteral("Connect at start: ") + QString::fromUtf8(failure.what()));
        notify(QStringLiteral("Connect at start could not be changed"));
    }
    show_settings_items();
}

void Tray::copy_terminal_settings()
{
    // The HTTP lines only while the front listens: a dead proxy variable breaks every HTTP client.
    const std::optional<int> http_port =
        vpn.http_front_listening() ? std::optional<int>(config::settings().HTTP_FRONT_PORT) : std::nullopt;
    // In a POSIX shell this gives three lines while the HTTP front listens (ALL_PROXY, the HTTP
    // pair, NO_PROXY) and two otherwise; in PowerShell four and two. The clipboard belongs to the
    // GUI thread, so this must be called there.
    QGuiApplication::clipboard()->setText(
        terminal_proxy_settings(config::settings().LOCAL_PORT, http_port, native_shell()));
    log_line(QStringLiteral("[DEBUG] Terminal proxy settings copied to the clipboard"));
    notify(QStringLiteral("Terminal proxy settings copied: paste them into a terminal"));
}
