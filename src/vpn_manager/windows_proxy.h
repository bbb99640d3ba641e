#pragma once

#include <string>

namespace windows_proxy {

// Per-user Internet Settings key that the desktop's programs read their proxy from.
inline constexpr const wchar_t* kInternetSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Points the per-user proxy at socks=127.0.0.1:<port> (enable) or switches it off (ProxyEnable 0,
// ProxyServer left as it was), then tells running programs. Returns an empty string on success,
// otherwise a short description of the failure (used after the prefix "Windows proxy error: ").
std::string set_proxy(bool enable, int port, const wchar_t* key_path = kInternetSettingsKey);

// What the per-user proxy settings hold now: ProxyEnable (0 when absent) and ProxyServer as UTF-8
// (empty when absent). Returns an empty string on success, otherwise a description of the failure.
struct ProxyState {
    unsigned long enable = 0;
    std::string server;
};
std::string query_proxy(ProxyState* state, const wchar_t* key_path = kInternetSettingsKey);

}  // namespace windows_proxy
