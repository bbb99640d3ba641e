#pragma once

#include "base/private_file.h"
#include "front/http_front.h"
#include "process/tunnel_process.h"
#include "vpn_manager/proxy/proxy_switch.h"

#include <QString>
#include <QStringList>

#include <memory>

// The tunnel: writes ss-config.json, starts and stops ss-local, probes its local SOCKS5 listener
// and switches the desktop's proxy. Used from the GUI thread only; every wait blocks it.
//
// With the password in the desktop's keyring no file holds it at rest: ss-config.json then exists
// only from just before ss-local starts until ss-local has answered on its port or failed, and one
// that a killed run left is removed at the next start. Otherwise (the password in a settings file or
// the environment) it is written at start and whenever the server changes, and stays.
class VPNManager {
public:
    struct Status {
        bool connected;
        QString server;
        int local_port;
        bool process_alive;
    };

    // Writes the configuration file at once (when a server is set up and its password is not in the
    // keyring); throws std::runtime_error when it cannot.
    VPNManager();
    // Takes down whatever is still up, so no ss-local and no proxy setting outlive the manager.
    ~VPNManager();
    VPNManager(const VPNManager&) = delete;
    VPNManager& operator=(const VPNManager&) = delete;

    // True when a live ss-local answers on the local port. Blocks at least 3 s when it starts one.
    bool connect();
    // Proxy off, then the process stopped. False only when the process could not be released.
    bool disconnect();
    // The flag is set and the process is still running (checked without waiting).
    bool is_connected();
    // The local port probe: true when ss-local answers a SOCKS5 greeting on 127.0.0.1:local_port
    // within 3 s.
    bool _test_connection() const;
    Status get_status();
    // The settings hold another server: ss-config.json is written anew for the next connect (or,
    // with the password in the keyring, an earlier one removed). Throws std::runtime_error when it
    // cannot be written.
    void server_changed() const;

    // A tunnel that connect brought up and no disconnect has taken down yet, alive or not.
    bool connected_flag() const { return connected; }
    // Anything a road out must take down: the flag, a live process, or a proxy switch of ours that
    // has not been undone yet.
    bool needs_teardown();
    bool holds_process() const { return process != nullptr; }
    // The HTTP proxy front on 127.0.0.1:1081 is up (it runs while the tunnel is, when it could bind).
    bool http_front_listening() const { return http_front.is_listening(); }
    // Closes the front and every connection through it; disconnect does so after the proxy
    // switch-off. The exit handler does so first: a switch-off may take seconds, and by then exit()
    // is already destroying the program's static objects under the front's thread.
    void stop_http_front();
    qint64 process_id() const { return process ? process->pid() : 0; }

    // How the last switch of the desktop's proxy went, for the window to tell.
    using ProxyTrouble = ProxySwitch::Trouble;
    ProxyTrouble proxy_trouble() const { return proxy_switch.trouble(); }
    // A switch-on of ours is recorded (in memory and in the marker file) and not undone yet.
    bool proxy_switched_on() const { return proxy_switch.switched_on(); }

    // The local SOCKS5 port (the settings hold it, config/config.h).
    const int local_port;
    const QString config_file;
    // Present while a switch-on of ours is not undone; it holds what the desktop had before and what
    // we set, so that the next start can undo a switch that a killed run left behind.
    const QString proxy_marker_file;

private:
    std::unique_ptr<TunnelProcess> process;
    bool connected = false;
    HttpFront http_front;
    ProxySwitch proxy_switch;

    static QString executable_name();
    // The keyring holds the password: ss-config.json is written for each start of ss-local only.
    static bool config_for_start_only();
    void _create_ss_config(FileLife life = FileLife::Lasting) const;
    bool start_tunnel();
    // Stops the held process (SIGTERM, up to 5 s, then SIGKILL) and drops its handle.
    void stop_process();
    // A held process is stopped if alive, reaped if not, before another one starts.
    void release_previous_process();
    // Its failure is a warning line only: it never changes what connect returns.
    void start_http_front();

    // Points the desktop's proxy at the tunnel, or puts back what it was; absorbs its failures,
    // which proxy_trouble() tells.
    void _set_system_proxy(bool enable);
};
