#pragma once

#include "vpn_manager/proxy/proxy_backend.h"
#include "vpn_manager/proxy/proxy_marker.h"
#include "vpn_manager/proxy/proxy_record.h"

#include <QString>

#include <optional>

// Pointing the desktop's proxy setting at the tunnel and back, as one transaction: a switch-on first
// reads what the user had and records it in the marker file, and rolls back what it wrote when it
// fails half way; the switch-off puts back exactly what was recorded, leaving alone any setting the
// user has changed since; a start repairs what a killed run left behind. Every failure is absorbed,
// logged and kept as the trouble to show.
class ProxySwitch {
public:
    // How the last switch went, for the window to tell.
    enum class Trouble {
        None,           // switched as asked, or nothing to switch on this system
        NotSwitchedOn,  // the tunnel is up, but the desktop's proxy does not point at it
        StillSet,       // the switch-off failed: the desktop may still point at the tunnel
    };

    // `bypass_local`: the switch-on adds the local network to the desktop's proxy exceptions. A switch
    // that only repairs never needs it: the switch-off puts back what the record holds.
    ProxySwitch(const QString& marker_path, int socks_port, bool bypass_local = true);
    ProxySwitch(const ProxySwitch&) = delete;
    ProxySwitch& operator=(const ProxySwitch&) = delete;

    // Undoes a switch of ours that the last run left behind, where the desktop still holds it.
    void repair_at_start();
    // Reads the desktop's set-up now (while ss-local comes up), for the switch-on that follows.
    void read_ahead();
    void forget_read_ahead() { ahead.reset(); }
    // Switches on or off; how it went is trouble(). `http_front_listening` tells whether a desktop
    // that is pointed at the HTTP front can be switched on.
    void set(bool enable, bool http_front_listening);

    // For the switch-ons from now on (the setting may change while the program runs).
    void set_bypass_local(bool bypass) { bypass_local = bypass; }

    Trouble trouble() const { return trouble_; }
    // A switch-on of ours is recorded (in memory and in the marker file) and not undone yet, or the
    // last run left a marker that could not be read.
    bool switched_on() const { return record.has_value() || unreadable_marker; }

private:
    const ProxyMarker marker;
    const int socks_port;
    bool bypass_local;
    int http_port = 0;  // the HTTP front's, for the switch-on under way; 0 when it is not listening
    // Present while a switch-on of ours is not undone: what the desktop had before and what we set.
    std::optional<proxy_record::Record> record;
    Trouble trouble_ = Trouble::None;
    bool unreadable_marker = false;  // set aside at start, and no switch-off since
    struct ReadAhead {
        proxy_record::Values values;
        QString failure;  // empty when the read worked
    };
    std::optional<ReadAhead> ahead;

    proxy_record::Values take_read(ProxyBackend& backend);
    bool switch_to(ProxyBackend& backend, bool enable);
    bool switch_on(ProxyBackend& backend);
    bool switch_off(ProxyBackend& backend);
    void roll_back(ProxyBackend& backend, const proxy_record::Values& written, bool drop);
    void save_record(const proxy_record::Record& saved);
    void drop_record();
    void set_aside_unreadable_marker(const QString& why);
};
