#pragma once

#include "vpn_manager/proxy/proxy_record.h"

#include <string>
#include <vector>

// The LAN connection's own proxy settings, as WinINet keeps them (the binary value
// DefaultConnectionSettings under Internet Settings\Connections) and as Windows' settings page
// writes them. WinHTTP reads them there for Chrome, Edge and most services, not the plain
// ProxyEnable and ProxyServer values. They are read as WinHTTP reads them (through WinINet's
// per-connection options where the value has a form not known here) and written field by field
// through WinINet's per-connection options, each field a setting of the record. Every function
// returns an empty string on success, otherwise a short description of the failure.
namespace windows_proxy {

inline constexpr const wchar_t* kConnectionsSubkey = L"\\Connections";
inline constexpr const wchar_t* kConnectionSettingsValue = L"DefaultConnectionSettings";

// The fields, in the order they are written: the PAC address (INTERNET_PER_CONN_AUTOCONFIG_URL),
// the proxy server (_PROXY_SERVER), the flags as a decimal number (_FLAGS: direct, proxy, PAC,
// automatic detection) and the addresses that bypass the proxy (_PROXY_BYPASS).
inline constexpr char CONNECTION_AUTOCONFIG_URL[] = "Connection AutoConfigURL";
inline constexpr char CONNECTION_PROXY_SERVER[] = "Connection ProxyServer";
inline constexpr char CONNECTION_FLAGS[] = "Connection Flags";
inline constexpr char CONNECTION_PROXY_BYPASS[] = "Connection ProxyBypass";
const std::vector<std::string>& connection_setting_names();
bool is_connection_setting(const std::string& name);

// The type of a field read from the connection's own settings.
inline constexpr char OWN_SETTINGS_TYPE[] = "DefaultConnectionSettings";
// The type of a field where the connection has no settings of its own (a profile whose WinINet has
// not saved any yet, and always under Wine, whose WinINet keeps only the plain values): WinINet
// takes the plain values then, and the field is read from them. Written back, it removes the
// connection's own settings again.
inline constexpr char FROM_PLAIN_VALUES_TYPE[] = "plain values";

// Adds the fields to `values`, which hold the plain values (plain_value_names()) read from `key_path`.
std::string read_connection_settings(const wchar_t* key_path, proxy_record::Values* values);
// One field: set through the per-connection options, or the connection's own settings removed for
// a field of FROM_PLAIN_VALUES_TYPE. The plain values stay as they are.
std::string write_connection_setting(const wchar_t* key_path, const std::string& name,
                                     const proxy_record::Value& value);

}  // namespace windows_proxy
