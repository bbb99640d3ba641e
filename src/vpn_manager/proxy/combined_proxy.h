#pragma once

#include "vpn_manager/proxy/proxy_backend.h"

#include <memory>
#include <string>
#include <vector>

// Several desktops' settings switched as one (GNOME's keys and KDE's kioslaverc on Plasma): one
// record, one rollback. The first backend speaks for the whole (its log lines, its verification);
// each write goes to the backend that owns the setting, and each backend written to is told after.
class CombinedProxy : public ProxyBackend {
public:
    explicit CombinedProxy(std::vector<std::unique_ptr<ProxyBackend>> parts);

    const std::vector<std::string>& settings() const override { return names_; }
    proxy_record::Values read() override;
    proxy_record::Values switched_on(const SwitchOnTarget& target, const proxy_record::Values& prior) const override;
    void write(const std::string& name, const proxy_record::Value& value, Purpose purpose) override;
    void announce(bool enable) override { parts_.front()->announce(enable); }
    void after_switch_on() override { parts_.front()->after_switch_on(); }
    void after_writes() override;
    void verify(const proxy_record::Record& undone, const proxy_record::Values& now) override;
    void report(bool enable, const QString& failure) override { parts_.front()->report(enable, failure); }

private:
    std::vector<std::unique_ptr<ProxyBackend>> parts_;
    std::vector<std::string> names_;
    std::vector<bool> written_;  // per part: written to since the last after_writes
};
