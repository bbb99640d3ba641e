#include "vpn_manager/proxy/desktop_proxy.h"

#include "vpn_manager/proxy/combined_proxy.h"
#include "vpn_manager/proxy/gnome_proxy.h"
#include "vpn_manager/proxy/kde_proxy.h"

#include <vector>

std::unique_ptr<ProxyBackend> make_desktop_proxy(const std::optional<proxy_record::Record>& pending)
{
    // GNOME's keys always (GTK programs read them on Plasma too); KDE's on Plasma, and wherever a
    // switch of ours left them set, so that a session started on another desktop still undoes it.
    bool kde = desktop_is_kde();
    if (pending)
        for (const auto& [name, value] : pending->prior)
            kde = kde || is_kde_setting(name);
    if (!kde)
        return make_gnome_proxy();
    std::vector<std::unique_ptr<ProxyBackend>> parts;
    parts.push_back(make_gnome_proxy());
    parts.push_back(make_kde_proxy());
    return std::make_unique<CombinedProxy>(std::move(parts));
}
