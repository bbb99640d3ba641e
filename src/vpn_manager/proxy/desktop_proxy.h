#pragma once

#include "vpn_manager/proxy/proxy_backend.h"
#include "vpn_manager/proxy/proxy_record.h"

#include <memory>
#include <optional>

// The proxy settings of the desktop this program runs on: GNOME's keys on Linux (with KDE's
// kioslaverc beside them on Plasma, or wherever `pending`, a switch of ours not undone yet, names
// KDE's settings), the Internet Settings on Windows. Null on other systems, whose proxy setting the
// program leaves alone.
std::unique_ptr<ProxyBackend> make_desktop_proxy(const std::optional<proxy_record::Record>& pending);
