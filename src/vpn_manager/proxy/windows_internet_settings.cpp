#include "vpn_manager/proxy/windows_internet_settings.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wininet.h>

#ifdef _MSC_VER
#pragma comment(lib, "wininet.lib")
#endif

#include <cstring>
#include <cwchar>
#include <string>

namespace windows_proxy {
namespace {

const char AUTO_DETECT[] = "AutoDetect";
const char PROXY_ENABLE[] = "ProxyEnable";
const char REG_SZ_NAME[] = "REG_SZ";
const char REG_EXPAND_SZ_NAME[] = "REG_EXPAND_SZ";
const char REG_DWORD_NAME[] = "REG_DWORD";

class KeyGuard {
public:
    explicit KeyGuard(HKEY key) : key_(key) {}
    ~KeyGuard() { RegCloseKey(key_); }
    KeyGuard(const KeyGuard&) = delete;
    KeyGuard& operator=(const KeyGuard&) = delete;

private:
    HKEY key_;
};

std::string to_utf8(const wchar_t* text, int length)
{
    if (length <= 0)
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, &result[0], size, nullptr, nullptr);
    return result;
}

std::string to_utf8(const wchar_t* text)
{
    return to_utf8(text, static_cast<int>(std::wcslen(text)));
}

std::wstring to_wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring result(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), length, &result[0], size);
    return result;
}

std::string describe_error(DWORD code)
{
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string message;
    if (buffer) {
        message = to_utf8(buffer, static_cast<int>(length));
        LocalFree(buffer);
    }
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n'))
        message.pop_back();
    if (message.empty())
        message = "unknown error";
    return message + " (error " + std::to_string(code) + ")";
}

std::string open_key(const wchar_t* key_path, REGSAM access, HKEY* key)
{
    // Only open: creating the key here would leave stray registry state behind on a broken setup.
    const LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, key_path, 0, access, key);
    if (status != ERROR_SUCCESS)
        return "cannot open HKCU\\" + to_utf8(key_path) + ": " + describe_error(static_cast<DWORD>(status));
    return {};
}

// One registry value as text: a DWORD in decimal, a string as UTF-8, with its type; absent when
// it is not there.
std::string read_value(HKEY key, const std::string& name, proxy_record::Value* value)
{
    const std::wstring wide_name = to_wide(name);
    DWORD type = 0;
    DWORD size = 0;
    LONG status = RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) {
        *value = proxy_record::Value();
        return {};
    }
    // Room for a terminator the registry may not have stored.
    std::wstring data(size / sizeof(wchar_t) + 2, L'\0');
    size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    if (status == ERROR_SUCCESS)
        status = RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
    if (status != ERROR_SUCCESS)
        return "cannot read " + name + ": " + describe_error(static_cast<DWORD>(status));
    if (type == REG_DWORD && size == sizeof(DWORD)) {
        DWORD number = 0;
        std::memcpy(&number, data.data(), sizeof(number));
        *value = proxy_record::Value::typed(std::to_string(number), REG_DWORD_NAME);
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
        *value = proxy_record::Value::typed(to_utf8(data.c_str()), type == REG_SZ ? REG_SZ_NAME : REG_EXPAND_SZ_NAME);
    } else {
        return "cannot read " + name + ": a value of an unexpected type (" + std::to_string(type) + ")";
    }
    return {};
}

// The type a value goes back with: the one it had, or ProxyEnable's DWORD and the others' string.
DWORD type_of(const std::string& name, const proxy_record::Value& value)
{
    if (value.type == REG_SZ_NAME)
        return REG_SZ;
    if (value.type == REG_EXPAND_SZ_NAME)
        return REG_EXPAND_SZ;
    if (value.type == REG_DWORD_NAME || (value.type.empty() && name == PROXY_ENABLE))
        return REG_DWORD;
    return REG_SZ;
}

std::string write_value(HKEY key, const std::string& name, const proxy_record::Value& value)
{
    const std::wstring wide_name = to_wide(name);
    LONG status;
    const DWORD type = type_of(name, value);
    if (value.state != proxy_record::Value::State::Set) {
        status = RegDeleteValueW(key, wide_name.c_str());
        if (status == ERROR_FILE_NOT_FOUND)
            status = ERROR_SUCCESS;
    } else if (type == REG_DWORD) {
        const DWORD number = static_cast<DWORD>(std::stoul(value.text));
        status = RegSetValueExW(key, wide_name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                                sizeof(number));
    } else {
        const std::wstring text = to_wide(value.text);
        status = RegSetValueExW(key, wide_name.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    if (status != ERROR_SUCCESS)
        return "cannot " + std::string(value.present() ? "set " : "delete ") + name + ": " +
               describe_error(static_cast<DWORD>(status));
    return {};
}

// Wine's WinINet writes ProxyEnable whenever it loads its settings (on a query of the connection's
// flags as on a change of them) and finds none or a string: a DWORD 0, which would outlive the user's
// own absent or string value. What it held before goes back.
std::string put_back(const wchar_t* key_path, const std::string& name, const proxy_record::Value& before)
{
    HKEY key = nullptr;
    if (std::string error = open_key(key_path, KEY_READ | KEY_WRITE, &key); !error.empty())
        return error;
    KeyGuard guard(key);
    proxy_record::Value now;
    if (std::string error = read_value(key, name, &now); !error.empty())
        return error;
    if (now == before && now.type == before.type)
        return {};
    return write_value(key, name, before);
}

// The LAN connection's proxy flags (WinINet's per-connection options).
std::string query_connection_flags(DWORD* flags)
{
    INTERNET_PER_CONN_OPTIONW option{};
    option.dwOption = INTERNET_PER_CONN_FLAGS;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof(list);
    list.dwOptionCount = 1;
    list.pOptions = &option;
    DWORD size = sizeof(list);
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
        return "cannot read the connection's proxy flags: " + describe_error(GetLastError());
    *flags = option.Value.dwValue;
    return {};
}

// Sets or clears automatic detection. The other flags are made to agree with the registry values
// written before (ProxyEnable, AutoConfigURL), which WinINet would otherwise set back from its own copy.
std::string write_auto_detect(bool on, const wchar_t* key_path)
{
    proxy_record::Values values;
    if (std::string error = read_settings(&values, key_path); !error.empty())
        return error;
    DWORD flags = PROXY_TYPE_DIRECT;
    if (values[PROXY_ENABLE] == proxy_record::Value("1"))
        flags |= PROXY_TYPE_PROXY;
    if (values["AutoConfigURL"].present())
        flags |= PROXY_TYPE_AUTO_PROXY_URL;
    if (on)
        flags |= PROXY_TYPE_AUTO_DETECT;
    INTERNET_PER_CONN_OPTIONW option{};
    option.dwOption = INTERNET_PER_CONN_FLAGS;
    option.Value.dwValue = flags;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof(list);
    list.dwOptionCount = 1;
    list.pOptions = &option;
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list)))
        return "cannot set the connection's proxy flags: " + describe_error(GetLastError());
    return put_back(key_path, PROXY_ENABLE, values[PROXY_ENABLE]);
}

}  // namespace

const std::vector<std::string>& setting_names()
{
    // Never destroyed: the switch-off also runs from an exit handler, after static destructors.
    static const std::vector<std::string>& names =
        *new std::vector<std::string>{"AutoConfigURL", "ProxyServer", PROXY_ENABLE, "ProxyOverride", AUTO_DETECT};
    return names;
}

proxy_record::Values switched_on_settings(const std::string& proxy_server,
                                          const std::optional<std::string>& proxy_override)
{
    // Typed, so that a string ProxyEnable "1" (which Windows does not take for on) is written over.
    proxy_record::Values values{{"AutoConfigURL", proxy_record::Value()},
                                {"ProxyServer", proxy_record::Value::typed(proxy_server, REG_SZ_NAME)},
                                {PROXY_ENABLE, proxy_record::Value::typed("1", REG_DWORD_NAME)},
                                {AUTO_DETECT, "0"}};
    if (proxy_override)
        values["ProxyOverride"] = proxy_record::Value::typed(*proxy_override, REG_SZ_NAME);
    return values;
}

std::string read_settings(proxy_record::Values* values, const wchar_t* key_path)
{
    values->clear();
    HKEY key = nullptr;
    if (std::string error = open_key(key_path, KEY_READ, &key); !error.empty())
        return error;
    KeyGuard guard(key);
    for (const std::string& name : setting_names()) {
        if (name == AUTO_DETECT)
            continue;
        if (std::string error = read_value(key, name, &(*values)[name]); !error.empty())
            return error;
    }
    DWORD flags = 0;
    if (std::string error = query_connection_flags(&flags); !error.empty())
        return error;
    (*values)[AUTO_DETECT] = (flags & PROXY_TYPE_AUTO_DETECT) ? "1" : "0";
    return put_back(key_path, PROXY_ENABLE, (*values)[PROXY_ENABLE]);
}

std::string write_setting(const std::string& name, const proxy_record::Value& value, const wchar_t* key_path)
{
    if (name == AUTO_DETECT)
        return write_auto_detect(value == proxy_record::Value("1"), key_path);
    HKEY key = nullptr;
    if (std::string error = open_key(key_path, KEY_WRITE, &key); !error.empty())
        return error;
    KeyGuard guard(key);
    return write_value(key, name, value);
}

void announce_change()
{
    // Running programs cache the proxy settings; these two calls make them reread the registry.
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
}

}  // namespace windows_proxy
