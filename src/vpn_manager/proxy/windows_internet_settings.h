#pragma once

#include "vpn_manager/proxy/proxy_record.h"

#include <optional>
#include <string>
#include <vector>

// The per-user proxy settings of Windows, as plain Win32 calls (no Qt, so that they are tested on
// their own under Wine). Every function returns an empty string on success, otherwise a short
// description of the failure (used after the prefix "Windows proxy error: ").
namespace windows_proxy {

// Per-user Internet Settings key that the desktop's programs read their proxy from.
inline constexpr const wchar_t* kInternetSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The settings kept and put back, in the order they are written:
// "AutoConfigURL", "ProxyServer", "ProxyEnable", "ProxyOverride" (registry values with their types;
// a DWORD as decimal text) and "AutoDetect" ("1" or "0": automatic detection, WPAD,
// in the connection's INTERNET_PER_CONN_FLAGS).
const std::vector<std::string>& setting_names();

// What the switch-on sets: the proxy on with `proxy_server` as ProxyServer, and neither a PAC
// address nor automatic detection, both of which take precedence over a manual proxy; with a
// `proxy_override`, that as ProxyOverride (the addresses that bypass the proxy).
proxy_record::Values switched_on_settings(const std::string& proxy_server,
                                          const std::optional<std::string>& proxy_override = std::nullopt);

std::string read_settings(proxy_record::Values* values, const wchar_t* key_path = kInternetSettingsKey);
// Writes one setting; an absent value deletes the registry value. A typed value keeps its type.
std::string write_setting(const std::string& name, const proxy_record::Value& value,
                          const wchar_t* key_path = kInternetSettingsKey);
// Tells running programs that the settings changed (INTERNET_OPTION_REFRESH, then
// INTERNET_OPTION_SETTINGS_CHANGED); their results are not examined.
void announce_change();

}  // namespace windows_proxy
