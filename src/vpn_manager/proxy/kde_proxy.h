#pragma once

#include "vpn_manager/proxy/proxy_backend.h"

#include <memory>
#include <string>

// KDE Plasma's proxy settings ([Proxy Settings] in $XDG_CONFIG_HOME/kioslaverc), read with
// kreadconfig6/5, written with kwriteconfig6/5, announced to running KDE programs on the session bus.
std::unique_ptr<ProxyBackend> make_kde_proxy();
// True when the setting's name is one of KDE's.
bool is_kde_setting(const std::string& name);
// True when XDG_CURRENT_DESKTOP names KDE (a colon-separated list, e.g. "KDE" or "ubuntu:KDE").
bool desktop_is_kde();
