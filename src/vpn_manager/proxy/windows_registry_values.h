#pragma once

#include "vpn_manager/proxy/proxy_record.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

// Registry values of the per-user Internet Settings as the proxy record's values, in plain Win32
// (no Qt, so that they are tested on their own under Wine). Every function that can fail returns an
// empty string on success, otherwise a short description of the failure.
namespace windows_proxy {

inline constexpr char REG_SZ_NAME[] = "REG_SZ";
inline constexpr char REG_EXPAND_SZ_NAME[] = "REG_EXPAND_SZ";
inline constexpr char REG_DWORD_NAME[] = "REG_DWORD";
inline constexpr char PROXY_ENABLE[] = "ProxyEnable";

std::string to_utf8(const wchar_t* text);
std::wstring to_wide(const std::string& text);
// The system's message for an error code, with the code.
std::string describe_error(DWORD code);
// A DWORD written as decimal text; false for anything else (a marker may hold anything).
bool parse_dword(const std::string& text, DWORD* number);

class KeyGuard {
public:
    explicit KeyGuard(HKEY key) : key_(key) {}
    ~KeyGuard() { RegCloseKey(key_); }
    KeyGuard(const KeyGuard&) = delete;
    KeyGuard& operator=(const KeyGuard&) = delete;

private:
    HKEY key_;
};

// Opens a key under HKEY_CURRENT_USER, never creating it: that would leave stray registry state
// behind on a broken setup.
std::string open_key(const wchar_t* key_path, REGSAM access, HKEY* key);
// The same, where a key that is not there is no failure: `key` is then left null.
std::string open_key_if_present(const wchar_t* key_path, REGSAM access, HKEY* key);
// One value as text: a DWORD in decimal, a string as UTF-8, with its type; absent when it is not there.
std::string read_value(HKEY key, const std::string& name, proxy_record::Value* value);
// An absent value deletes the registry value. A typed value keeps its type; an untyped one is a
// DWORD for ProxyEnable and a string otherwise.
std::string write_value(HKEY key, const std::string& name, const proxy_record::Value& value);

// The plain values that programs reading the registry take their proxy from, in the order they are
// written: "AutoConfigURL", "ProxyServer", "ProxyEnable", "ProxyOverride".
const std::vector<std::string>& plain_value_names();
std::string read_plain_values(const wchar_t* key_path, proxy_record::Values* values);
// Runs `action`, a call into WinINet, and puts back every plain value it changed. WinINet rewrites
// them whenever it loads or saves its settings: Wine's writes ProxyEnable 0 where there is none and
// cuts ProxyServer down to its http= entry, Windows' makes them agree with the connection's settings.
// Each plain value is a setting of its own in the record, written and put back on its own.
std::string keeping_plain_values(const wchar_t* key_path, const std::function<std::string()>& action);

}  // namespace windows_proxy
