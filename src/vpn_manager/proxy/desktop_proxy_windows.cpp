/*
 * Supplies the Windows backend, whatever switch is still pending.
 */
#include "vpn_manager/proxy/desktop_proxy.h"

#include "vpn_manager/proxy/windows_proxy.h"

std::unique_ptr<ProxyBackend> make_desktop_proxy(const std::optional<proxy_record::Record>& pending)
{
    Q_UNUSED(pending)
    return make_windows_proxy();
}
