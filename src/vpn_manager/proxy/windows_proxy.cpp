// The per-user Internet Settings of Windows as one desktop's proxy settings.
#include "vpn_manager/proxy/windows_proxy.h"

#include "base/log.h"
#include "vpn_manager/proxy/windows_internet_settings.h"

#include <stdexcept>

using proxy_record::Values;

namespace {

class WindowsProxy : public ProxyBackend {
public:
    const std::vector<std::string>& settings() const override { return windows_proxy::setting_names(); }

    Values read() override
    {
        Values values;
        const std::string error = windows_proxy::read_settings(&values);
        if (!error.empty())
            throw std::runtime_error(error);
        return values;
    }

    // Programs that follow the Windows setting read a "socks=" entry as SOCKS4, which ss-local does
    // not speak: they are sent to the HTTP front instead, which passes everything on as SOCKS5.
    Values switched_on(const SwitchOnTarget& target, const Values& prior) const override
    {
        const std::string front = "127.0.0.1:" + std::to_string(target.http_port);
        return windows_proxy::switched_on_settings("http=" + front + ";https=" + front, prior, target.bypass_local);
    }

    bool needs_http_front() const override { return true; }

    void write(const std::string& name, const proxy_record::Value& value, Purpose purpose) override
    {
        Q_UNUSED(purpose)
        const std::string error = windows_proxy::write_setting(name, value);
        if (!error.empty())
            throw std::runtime_error(error);
    }

    void after_writes() override { windows_proxy::announce_change(); }

    void report(bool enable, const QString& failure) override
    {
        Q_UNUSED(enable)
        log_line(QStringLiteral("Windows proxy error: ") + failure);
    }
};

}  // namespace

std::unique_ptr<ProxyBackend> make_windows_proxy()
{
    return std::make_unique<WindowsProxy>();
}
