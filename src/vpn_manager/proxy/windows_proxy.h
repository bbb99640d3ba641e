#pragma once

#include "vpn_manager/proxy/proxy_backend.h"

#include <memory>

// The per-user Internet Settings of Windows (the registry code is in windows_internet_settings.h).
std::unique_ptr<ProxyBackend> make_windows_proxy();
