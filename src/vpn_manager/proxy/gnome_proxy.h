#pragma once

#include "vpn_manager/proxy/proxy_backend.h"

#include <memory>

// GNOME's proxy keys (org.gnome.system.proxy), through gsettings; GTK programs read them on every
// Linux desktop.
std::unique_ptr<ProxyBackend> make_gnome_proxy();
