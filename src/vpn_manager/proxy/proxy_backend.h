#pragma once

#include "vpn_manager/proxy/proxy_record.h"

#include <QString>

#include <string>
#include <vector>

// Where a switch-on points programs.
struct SwitchOnTarget {
    int socks_port;
    int http_port;      // the HTTP front's; 0 when it is not listening
    bool bypass_local;  // the local network stays out of the tunnel (the deployment's bypass_local)
};

// One desktop's proxy settings: reading them all, writing one, and the backend's own log lines.
// The switch itself (what to write, the record, the rollback) is the same for every desktop.
class ProxyBackend {
public:
    enum class Purpose { SwitchOn, Restore };

    virtual ~ProxyBackend() = default;
    // Every setting kept in the marker, in the order they are written.
    virtual const std::vector<std::string>& settings() const = 0;
    // Throws std::runtime_error when the settings cannot be read.
    virtual proxy_record::Values read() = 0;
    // What the switch-on writes, before leaving out what the desktop holds already. `prior` is what
    // the user had, which exception lists extend. Throws std::runtime_error when that cannot be read.
    virtual proxy_record::Values switched_on(const SwitchOnTarget& target, const proxy_record::Values& prior) const = 0;
    // Whether the switch-on points programs at the HTTP front rather than at SOCKS5 alone: without
    // a listening front it would send them to a port nobody answers.
    virtual bool needs_http_front() const { return false; }
    // Throws std::runtime_error when the write fails. A write that reports success may still not
    // have been saved: the switch reads every setting back after its writes.
    virtual void write(const std::string& name, const proxy_record::Value& value, Purpose purpose) = 0;
    virtual void announce(bool enable) { Q_UNUSED(enable) }
    virtual void after_switch_on() {}
    // After the writes of a switch, so that running programs take the new settings.
    virtual void after_writes() {}
    // After a switch-off, with the settings read back: says whether the mode is the prior one.
    virtual void verify(const proxy_record::Record& undone, const proxy_record::Values& now)
    {
        Q_UNUSED(undone)
        Q_UNUSED(now)
    }
    virtual void report(bool enable, const QString& failure) = 0;
};
