#pragma once

#include "config/server.h"
#include "vpn_manager/vpn_manager.h"

#include <QIcon>
#include <QMainWindow>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>

class ConnectionKeeper;
class QLabel;
class QPushButton;
class QStackedWidget;
class ServerForm;
class Tray;

// The one window: the connection state, the connect/disconnect button, and the entries of the tray
// icon (gui/tray.h) and of the watchdog and the traffic checks (gui/connection_keeper.h), which it
// owns. Every road out of the program passes through here and takes the tunnel down first.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

    // The ways out: SIGTERM, SIGINT, SIGHUP, SIGQUIT (from the signal bridge) and the tray's Quit.
    void signal_handler(int signal_number);
    void quit_app();
    // The desktop session is ending (the session manager asks to save): the tunnel goes down now,
    // before the session manager may end the program without further notice; during a tunnel
    // operation, as soon as it is over.
    void end_session();
    // The process is ending through exit() outside the event loop (Qt's X layer does so when the
    // display connection breaks): the tunnel goes down on the way out.
    void clean_up_at_exit();
    // A Qt fatal error, an uncaught exception on the GUI thread or a lost Wayland compositor ends
    // the program (gui/fatal_end.h; `cause` says which, "a fatal error"): the tunnel goes down on
    // the way out.
    void clean_up_at_fatal_end(const QString& cause);
    // Whatever ends the event loop, nothing stays up (for a quit that came from elsewhere).
    void tear_down_before_quit();

    std::optional<QIcon> get_icon();
    // Decodes a PNG in Base64 (line breaks allowed) into an icon, logging how that went.
    static std::optional<QIcon> icon_from_base64(const char* base64);
    void toggle_connection();
    void update_button_style(bool connected);
    void update_status();
    void tray_activated(QSystemTrayIcon::ActivationReason reason);
    // Asks through the tunnel whether traffic passes (at once; after a connect and every 60 s on
    // its own). It never blocks: the outcome arrives on the event loop and updates the status.
    void check_traffic();
    // The tray's "Start at login" and "Copy terminal proxy settings".
    void set_start_at_login(bool on);
    void copy_terminal_settings();
    // A later launch of the program asked for the window: shown, restored, raised and active.
    void bring_forward();

    // The server set-up form in place of the usual content (main_window_setup.cpp): at once when no
    // server is set up, later from "Server..." with Cancel. `note`: a sentence under the fields.
    void open_server_form(bool cancellable, const QString& note = QString());
    // An ss:// link opened from elsewhere: the window forward, the form filled from the link and
    // focused, so that Return saves it; nothing is saved before that.
    void open_link(const QString& link);

    VPNManager& manager() { return *vpn; }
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

    void init_ui();
    void init_tray();
    void init_keeper();
    // `detail`: the error's text after "Error: ".
    void set_status(Status status, const QString& detail = QString());
    void show_connected();
    void show_connect_failed();
    void show_disconnected();
    // The button and the tray item offer what a click would do: disconnect whenever anything of
    // the tunnel or of our proxy switch is left to take down, connect otherwise.
    void show_toggle_offer();
    // The button and the tray's toggle, off while a tunnel operation runs.
    void enable_toggles(bool enabled);
    void toggle_connection_now();
    // The ends of the process (a signal, exit() outside the event loop) log each step.
    void tear_down_tunnel_logged();
    void notify(const QString& message);

    QPushButton* make_server_button();
    QWidget* make_form_page();
    void show_server();
    void save_server(const config::Server& server);
    void close_server_form();
    // Saved while a tunnel was up: down, ss-config.json anew, up again with the new server.
    void apply_saved_server();
};
