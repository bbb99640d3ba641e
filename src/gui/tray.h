#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>

class QAction;
class QMenu;
class VPNManager;

// The tray icon, its notifications and its menu: Show, Connect/Disconnect, Start at login, Connect at
// start, Copy terminal proxy settings, Server..., Quit. The three settings items are carried out
// here; Show, the toggle, Quit and the clicks on the icon are handed to the window through the signals.
class Tray : public QObject {
    Q_OBJECT

public:
    // Without an icon the tray shows a blank one (the log says so).
    Tray(const std::optional<QIcon>& image, VPNManager& manager, QObject* parent);
    ~Tray() override;

    void show();
    // The connect/disconnect item reads what a click on it would do.
    void offer(const QString& toggle_text);
    // Off while a tunnel operation runs: a click on it then is dropped.
    void enable_toggle(bool enabled);
    // Before a server is set up, Connect and the terminal settings wait (off).
    void set_server_ready(bool ready);
    // Through the tray while there is one, else straight to the desktop's notification service.
    void notify(const QString& message);
    // The text of the last notification shown (the tray shows it for a few seconds only).
    const QString& last_notification() const { return last_notice; }

    void set_start_at_login(bool on);
    // Kept in the user's settings file (connect_at_start), for the next start.
    void set_connect_at_start(bool on);
    void copy_terminal_settings();

    // The icon went the StatusNotifierItem way (gui/tray_host.h): the host reports every click,
    // single or double, as QSystemTrayIcon::Trigger.
    bool speaks_status_notifier() const { return status_notifier; }

signals:
    void show_requested();
    void toggle_requested();
    void quit_requested();
    void server_requested();
    void activated(QSystemTrayIcon::ActivationReason reason);

private:
    VPNManager& vpn;
    QSystemTrayIcon* icon = nullptr;
    QAction* toggle_item = nullptr;            // the menu's connect/disconnect item
    QAction* login_item = nullptr;             // "Start at login", checked while it is set
    QAction* connect_at_start_item = nullptr;  // "Connect at start", checked while it is set
    QAction* copy_item = nullptr;              // "Copy terminal proxy settings"
    std::unique_ptr<QMenu> menu;               // a menu has no parent; it lives as long as the tray icon
    QString last_notice;
    bool status_notifier = false;

    void show_settings_items();
};
