#pragma once

#include "vpn_manager/proxy/proxy_record.h"

#include <string>
#include <vector>

// The per-user proxy settings of Windows, as plain Win32 calls (no Qt, so that they are tested on
// their own under Wine). Every function returns an empty string on success, otherwise a short
// description of the failure (used after the prefix "Windows proxy error: ").
namespace windows_proxy {

// Per-user Internet Settings key that the desktop's programs read their proxy from.
inline constexpr const wchar_t* kInternetSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The settings kept and put back, in the order they are written: the plain values
// (windows_registry_values.h: registry values with their types, a DWORD as decimal text), then the
// connection's own settings (windows_connection_settings.h: WinINet's per-connection options, which
// WinHTTP, and with it Chrome and Edge, reads), then "AutoDetect" ("1" or "0": automatic detection,
// WPAD, the connection's PROXY_TYPE_AUTO_DETECT flag; a switch-on sets the whole of the flags, and
// only a record of an earlier version names it alone).
const std::vector<std::string>& setting_names();

// What the switch-on sets: the proxy on with `proxy_server`, and neither a PAC address nor automatic
// detection, both of which take precedence over a manual proxy; with `bypass_local`, the local
// network added to the addresses that bypass the proxy in `prior` (ProxyOverride, and the
// connection's own list). The plain values and the connection's settings say the same.
proxy_record::Values switched_on_settings(const std::string& proxy_server, const proxy_record::Values& prior,
                                          bool bypass_local);

std::string read_settings(proxy_record::Values* values, const wchar_t* key_path = kInternetSettingsKey);
// Writes one setting; an absent plain value deletes the registry value. A typed value keeps its type.
std::string write_setting(const std::string& name, const proxy_record::Value& value,
                          const wchar_t* key_path = kInternetSettingsKey);
// Tells running programs that the settings changed (INTERNET_OPTION_REFRESH, then
// INTERNET_OPTION_SETTINGS_CHANGED); their results are not examined.
void announce_change();

}  // namespace windows_proxy
