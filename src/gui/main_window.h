#pragma once

#include "config/server.h"
#include "vpn_manager/vpn_manager.h"

#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>

class ConnectionKeeper;
namespace config {
class ServerSave;
}
class QLabel;
class QPushButton;
class QStackedWidget;
class ServerForm;
class Tray;

// The one window: a view of the tunnel's state with the connect/disconnect button, the server
// set-up and the tray icon (gui/tray.h). It owns the tunnel and its policy
// (vpn_manager/connection_keeper.h), which decides what a click, a tick or a saved server does; the
// window shows what the policy reports. Closing it, or the tray's Quit, asks the program to end
// (end_requested), which the program's life (app/) carries out.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

    // The tray's Quit: the program ends (app/ takes the tunnel down and ends the event loop).
    void quit_app();

    std::optional<QIcon> get_icon();
    // Decodes a PNG in Base64 (line breaks allowed) into an icon, logging how that went.
    static std::optional<QIcon> icon_from_base64(const char* base64);
    void toggle_connection();
    void update_button_style(bool connected);
    void update_status();
    void tray_activated(QSystemTrayIcon::ActivationReason reason);
    // A later launch of the program asked for the window: shown, restored, raised and active.
    void bring_forward();

    // The server set-up form in place of the usual content (main_window_setup.cpp): at once when no
    // server is set up, later from "Server..." with Cancel. `note`: a sentence under the fields.
    void open_server_form(bool cancellable, const QString& note = QString());
    // An ss:// link opened from elsewhere: the window forward with the form, which shows what the
    // link would change and saves nothing by itself (ServerForm::offer_link): Return saves a first
    // server, only Replace replaces a saved one. While a save waits for the keyring, the link waits
    // for the save's end.
    void open_link(const QString& link);

    VPNManager& manager() { return *vpn; }
    ConnectionKeeper& connection_keeper() { return *keeper; }
    // The text of the last notification shown (the tray shows it for a few seconds only).
    const QString& last_notification() const;

    // What the status line says; main_window.cpp holds the one table of its texts and styles.
    enum class Status {
        Connected,
        ConnectedProxyNotSet,
        ConnectedNoTraffic,
        ConnectFailed,
        ConnectFailedProxyStillSet,
        Disconnected,
        DisconnectedProxyStillSet,
        Connecting,
        Reconnecting,
        Error,
    };

signals:
    // The window was closed or the tray's Quit chosen, and no tunnel operation holds the end back:
    // the tunnel goes down and the program ends.
    void end_requested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<VPNManager> vpn;
    QLabel* status_label = nullptr;
    QLabel* server_label = nullptr;
    QPushButton* connect_btn = nullptr;
    Tray* tray = nullptr;
    ConnectionKeeper* keeper = nullptr;
    QStackedWidget* pages = nullptr;  // the usual content, or the server form
    QWidget* content = nullptr;
    ServerForm* form = nullptr;
    QLabel* notice_label = nullptr;  // where the password is kept when no keyring took it
    // A save under way (the keyring may be asking the user for its own password), with its wait
    // shown under the form and a Cancel; the form is off meanwhile.
    QPointer<config::ServerSave> saving;
    QWidget* keyring_wait = nullptr;
    QString link_after_save;  // a link handed over during the save

    void init_ui();
    void init_tray();
    void init_keeper();
    // `detail`: the error's text after "Error: ".
    void set_status(Status status, const QString& detail = QString());
    void show_connected();
    void show_connect_failed();
    void show_disconnected();
    void show_toggled_on();
    void show_toggled_off();
    // The button and the tray item offer what a click would do: disconnect whenever anything of
    // the tunnel or of our proxy switch is left to take down, connect otherwise.
    void show_toggle_offer();
    // The button and the tray's toggle, off while a tunnel operation runs.
    void enable_toggles(bool enabled);
    void notify(const QString& message);

    QPushButton* make_server_button();
    QWidget* make_form_page();
    void show_server();
    void save_server(const config::Server& server);
    QWidget* make_keyring_wait();
    void show_keyring_wait(bool shown);
    void server_saved(const config::ServerSave& save);
    void close_server_form();
};
