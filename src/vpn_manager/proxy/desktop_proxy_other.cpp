#include "vpn_manager/proxy/desktop_proxy.h"

// Other systems: the tunnel runs, and the proxy setting is the user's business.
std::unique_ptr<ProxyBackend> make_desktop_proxy(const std::optional<proxy_record::Record>& pending)
{
    Q_UNUSED(pending)
    return nullptr;
}
