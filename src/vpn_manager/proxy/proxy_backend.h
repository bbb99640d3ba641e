#pragma once

#include "vpn_manager/proxy/proxy_record.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    // What the switch-on writes, before leaving out what the desktop holds already.
    virtual proxy_record::Values switched_on(int port) const = 0;
    // Throws std::runtime_error when a write that matters fails.
    virtual void write(const std::string& name, const std::optional<std::string>& value, Purpose purpose) = 0;
    virtual void announce(bool enable) { Q_UNUSED(enable) }
    virtual void after_switch_on() {}
    // After the writes of a switch, so that running programs take the new settings.
    virtual void after_writes() {}
    // After a switch-off: reads the mode back and says whether it is the prior one.
    virtual void verify(const proxy_record::Record& undone) { Q_UNUSED(undone) }
    virtual void report(bool enable, const QString& failure) = 0;
};

// Several desktops' settings switched as one (GNOME's keys and KDE's kioslaverc on Plasma): one
// record, one rollback. The first backend speaks for the whole (its log lines, its verification);
// each write goes to the backend that owns the setting, and each backend written to is told after.
class CombinedProxy : public ProxyBackend {
public:
    explicit CombinedProxy(std::vector<std::unique_ptr<ProxyBackend>> parts);

    const std::vector<std::string>& settings() const override { return names_; }
    proxy_record::Values read() override;
    proxy_record::Values switched_on(int port) const override;
    void write(const std::string& name, const std::optional<std::string>& value, Purpose purpose) override;
    void announce(bool enable) override { parts_.front()->announce(enable); }
    void after_switch_on() override { parts_.front()->after_switch_on(); }
    void after_writes() override;
    void verify(const proxy_record::Record& undone) override;
    void report(bool enable, const QString& failure) override { parts_.front()->report(enable, failure); }

private:
    std::vector<std::unique_ptr<ProxyBackend>> parts_;
    std::vector<std::string> names_;
    std::vector<bool> written_;  // per part: written to since the last after_writes
};

// KDE Plasma's proxy settings ([Proxy Settings] in $XDG_CONFIG_HOME/kioslaverc), read with
// kreadconfig6/5, written with kwriteconfig6/5, announced to running KDE programs on the session bus.
std::unique_ptr<ProxyBackend> make_kde_proxy();
// True when the setting's name is one of KDE's.
bool is_kde_setting(const std::string& name);
// True when XDG_CURRENT_DESKTOP names KDE (a colon-separated list, e.g. "KDE" or "ubuntu:KDE").
bool desktop_is_kde();
