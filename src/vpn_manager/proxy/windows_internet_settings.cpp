#include "vpn_manager/proxy/windows_internet_settings.h"

#include "vpn_manager/proxy/local_exceptions.h"
#include "vpn_manager/proxy/windows_connection_settings.h"
#include "vpn_manager/proxy/windows_registry_values.h"

#include <wininet.h>

#ifdef _MSC_VER
#pragma comment(lib, "wininet.lib")
#endif

namespace windows_proxy {
namespace {

const char AUTO_DETECT[] = "AutoDetect";

DWORD flags_of(const proxy_record::Values& values)
{
    DWORD flags = 0;
    const auto held = values.find(CONNECTION_FLAGS);
    if (held != values.end())
        parse_dword(held->second.text, &flags);
    return flags;
}

// Sets or clears automatic detection alone, as a record of an earlier version asks. It wrote the
// connection's flags from the plain values, and they are put back before this: the other flags are
// made to agree with them again.
std::string write_auto_detect(bool on, const wchar_t* key_path)
{
    proxy_record::Values values;
    if (std::string error = read_plain_values(key_path, &values); !error.empty())
        return error;
    DWORD flags = PROXY_TYPE_DIRECT;
    if (values[PROXY_ENABLE] == proxy_record::Value("1"))
        flags |= PROXY_TYPE_PROXY;
    if (values["AutoConfigURL"].present())
        flags |= PROXY_TYPE_AUTO_PROXY_URL;
    if (on)
        flags |= PROXY_TYPE_AUTO_DETECT;
    return write_connection_setting(key_path, CONNECTION_FLAGS, std::to_string(flags));
}

std::string text_of(const proxy_record::Values& values, const std::string& name)
{
    const auto held = values.find(name);
    return held == values.end() ? std::string() : held->second.text;
}

}  // namespace

const std::vector<std::string>& setting_names()
{
    // Never destroyed: the switch-off also runs from an exit handler, after static destructors.
    static const std::vector<std::string>& names = *[] {
        auto* list = new std::vector<std::string>(plain_value_names());
        list->insert(list->end(), connection_setting_names().begin(), connection_setting_names().end());
        list->push_back(AUTO_DETECT);
        return list;
    }();
    return names;
}

proxy_record::Values switched_on_settings(const std::string& proxy_server, const proxy_record::Values& prior,
                                          bool bypass_local)
{
    // Typed, so that a string ProxyEnable "1" (which Windows does not take for on) is written over.
    proxy_record::Values values{
        {"AutoConfigURL", proxy_record::Value()},
        {"ProxyServer", proxy_record::Value::typed(proxy_server, REG_SZ_NAME)},
        {PROXY_ENABLE, proxy_record::Value::typed("1", REG_DWORD_NAME)},
        {CONNECTION_AUTOCONFIG_URL, ""},
        {CONNECTION_PROXY_SERVER, proxy_server},
        {CONNECTION_FLAGS, std::to_string(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY)},
    };
    if (bypass_local) {
        const std::vector<std::string>& local = local_exceptions::windows_entries();
        values["ProxyOverride"] = proxy_record::Value::typed(
            local_exceptions::extended(text_of(prior, "ProxyOverride"), ';', local), REG_SZ_NAME);
        values[CONNECTION_PROXY_BYPASS] =
            local_exceptions::extended(text_of(prior, CONNECTION_PROXY_BYPASS), ';', local);
    }
    return values;
}

std::string read_settings(proxy_record::Values* values, const wchar_t* key_path)
{
    values->clear();
    if (std::string error = read_plain_values(key_path, values); !error.empty())
        return error;
    if (std::string error = read_connection_settings(key_path, values); !error.empty())
        return error;
    (*values)[AUTO_DETECT] = (flags_of(*values) & PROXY_TYPE_AUTO_DETECT) ? "1" : "0";
    return {};
}

std::string write_setting(const std::string& name, const proxy_record::Value& value, const wchar_t* key_path)
{
    if (name == AUTO_DETECT)
        return write_auto_detect(value == proxy_record::Value("1"), key_path);
    if (is_connection_setting(name))
        return write_connection_setting(key_path, name, value);
    HKEY key = nullptr;
    if (std::string error = open_key(key_path, KEY_WRITE, &key); !error.empty())
        return error;
    KeyGuard guard(key);
    return write_value(key, name, value);
}

void announce_change()
{
    // Running programs cache the proxy settings; these two calls make them read them again.
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
}

}  // namespace windows_proxy
