// Exercises the Windows proxy switch (windows_proxy with the program's own record of what to put
// back) against a real (Wine) registry and reads every value back
// through the plain registry API, independently of the code under test.
#include "vpn_manager/proxy/local_exceptions.h"
#include "vpn_manager/proxy/proxy_record.h"
#include "vpn_manager/proxy/windows_internet_settings.h"

#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

int passed = 0;
int failed = 0;

#define CHECK(expr)                                                                                                    \
    do {                                                                                                               \
        if (expr) {                                                                                                    \
            ++passed;                                                                                                  \
        } else {                                                                                                       \
            ++failed;                                                                                                  \
            std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #expr);                                                \
            std::fflush(stdout);                                                                                       \
        }                                                                                                              \
    } while (0)

const wchar_t* const kMissingKey = L"Software\\VexmoraVpnTest\\Missing";
const wchar_t* const kMissingParent = L"Software\\VexmoraVpnTest";

struct Value {
    bool exists = false;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

Value read_value(const wchar_t* name)
{
    Value value;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, windows_proxy::kInternetSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return value;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
        value.data.resize(size);
        if (RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size) == ERROR_SUCCESS) {
            value.data.resize(size);
            value.exists = true;
        }
    }
    RegCloseKey(key);
    return value;
}

bool is_dword(const Value& value, DWORD expected)
{
    if (!value.exists || value.type != REG_DWORD || value.data.size() != sizeof(DWORD))
        return false;
    DWORD actual = 0;
    std::memcpy(&actual, value.data.data(), sizeof(actual));
    return actual == expected;
}

// Exact match on type, stored size and text, so a length given in characters instead of bytes or
// trailing garbage after the text shows up as well.
bool is_string(const Value& value, const std::wstring& expected, DWORD type = REG_SZ)
{
    if (!value.exists || value.type != type)
        return false;
    if (value.data.size() != (expected.size() + 1) * sizeof(wchar_t))
        return false;
    const std::wstring stored(reinterpret_cast<const wchar_t*>(value.data.data()), expected.size() + 1);
    return stored == expected + L'\0';
}

bool write_setup(const wchar_t* name, DWORD type, const void* data, DWORD size)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, windows_proxy::kInternetSettingsKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS)
        return false;
    const bool ok = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

bool set_enable(DWORD value)
{
    return write_setup(L"ProxyEnable", REG_DWORD, &value, sizeof(value));
}

bool set_string(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ)
{
    return write_setup(name, type, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

bool delete_value(const wchar_t* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, windows_proxy::kInternetSettingsKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS)
        return false;
    const LONG status = RegDeleteValueW(key, name);
    RegCloseKey(key);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

bool key_exists(const wchar_t* path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The switch-on and switch-off as the program makes them, with the same record of what was there;
// with `bypass_local`, the local network added to the user's exceptions.
proxy_record::Record switch_on(const std::string& server, bool bypass_local = false)
{
    proxy_record::Values prior;
    CHECK(windows_proxy::read_settings(&prior).empty());
    std::optional<std::string> override_list;
    if (bypass_local)
        override_list =
            local_exceptions::extended(prior.at("ProxyOverride").text, ';', local_exceptions::windows_entries());
    const proxy_record::Record record{
        prior, proxy_record::changes(prior, windows_proxy::switched_on_settings(server, override_list))};
    for (const std::string& name : windows_proxy::setting_names())
        if (record.ours.count(name))
            CHECK(windows_proxy::write_setting(name, record.ours.at(name)).empty());
    windows_proxy::announce_change();
    return record;
}

// Also read back after the writes, as the program does.
void switch_off(const proxy_record::Record& record)
{
    proxy_record::Values current;
    CHECK(windows_proxy::read_settings(&current).empty());
    for (const auto& [name, value] : proxy_record::restorations(record, current, windows_proxy::setting_names()))
        CHECK(windows_proxy::write_setting(name, value).empty());
    windows_proxy::announce_change();
    CHECK(windows_proxy::read_settings(&current).empty());
}

// A program that follows the system proxy: WinINet loads the per-user settings when it opens a
// session, and asks for a page (nothing listens there; the lookup of the proxy is what counts).
void run_wininet_client()
{
    HINTERNET session = InternetOpenA("vexmora-test", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    CHECK(session != nullptr);
    if (!session)
        return;
    HINTERNET page = InternetOpenUrlA(session, "http://127.0.0.1:9/", nullptr, 0, INTERNET_FLAG_RELOAD, 0);
    if (page)
        InternetCloseHandle(page);
    InternetCloseHandle(session);
}

bool auto_detect_on()
{
    proxy_record::Values values;
    return windows_proxy::read_settings(&values).empty() && values["AutoDetect"] == proxy_record::Value("1");
}

void a_users_own_proxy_comes_back_exactly()
{
    const std::wstring user_server = L"http=proxy.example.org:3128;https=proxy.example.org:3129";
    const std::wstring pac = L"http://wpad.example.org/proxy.pac";
    CHECK(set_enable(1) && set_string(L"ProxyServer", user_server) && set_string(L"ProxyOverride", L"<local>") &&
          set_string(L"AutoConfigURL", pac));

    const proxy_record::Record record = switch_on("socks=127.0.0.1:1080");
    CHECK(is_dword(read_value(L"ProxyEnable"), 1));
    CHECK(is_string(read_value(L"ProxyServer"), L"socks=127.0.0.1:1080"));
    // A PAC address outranks a manual proxy: it is gone while connected.
    CHECK(!read_value(L"AutoConfigURL").exists);
    CHECK(is_string(read_value(L"ProxyOverride"), L"<local>"));
    CHECK(!auto_detect_on());

    switch_off(record);
    CHECK(is_dword(read_value(L"ProxyEnable"), 1));
    CHECK(is_string(read_value(L"ProxyServer"), user_server));
    CHECK(is_string(read_value(L"AutoConfigURL"), pac));
    CHECK(is_string(read_value(L"ProxyOverride"), L"<local>"));
}

void absent_values_are_absent_again()
{
    CHECK(delete_value(L"ProxyEnable") && delete_value(L"ProxyServer") && delete_value(L"AutoConfigURL") &&
          delete_value(L"ProxyOverride"));
    const proxy_record::Record record = switch_on("socks=127.0.0.1:1080");
    CHECK(is_dword(read_value(L"ProxyEnable"), 1));
    CHECK(is_string(read_value(L"ProxyServer"), L"socks=127.0.0.1:1080"));
    switch_off(record);
    CHECK(!read_value(L"ProxyEnable").exists);
    CHECK(!read_value(L"ProxyServer").exists);
    CHECK(!read_value(L"AutoConfigURL").exists);
    CHECK(!read_value(L"ProxyOverride").exists);
}

const wchar_t* const kLocalNetwork = L"<local>;localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;"
                                     L"172.21.*;172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;"
                                     L"172.29.*;172.30.*;172.31.*;192.168.*;169.254.*;*.local";

// The local network joins the exceptions after the user's own, each entry once (no CIDR and no IPv6
// in ProxyOverride); what was there comes back exactly, an absent value absent.
void the_local_network_bypasses_the_proxy()
{
    CHECK(set_enable(0) && delete_value(L"ProxyOverride"));
    proxy_record::Record record = switch_on("http=127.0.0.1:1081;https=127.0.0.1:1081", true);
    CHECK(is_string(read_value(L"ProxyOverride"), kLocalNetwork));
    switch_off(record);
    CHECK(!read_value(L"ProxyOverride").exists);

    CHECK(set_string(L"ProxyOverride", L"*.corp.example; 192.168.*;<LOCAL>;"));
    record = switch_on("http=127.0.0.1:1081;https=127.0.0.1:1081", true);
    CHECK(is_string(read_value(L"ProxyOverride"),
                    L"*.corp.example; 192.168.*;<LOCAL>;localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;"
                    L"172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;"
                    L"172.30.*;172.31.*;169.254.*;*.local"));
    switch_off(record);
    CHECK(is_string(read_value(L"ProxyOverride"), L"*.corp.example; 192.168.*;<LOCAL>;"));

    // Held in an expandable string, it comes back as one.
    CHECK(set_string(L"ProxyOverride", L"%USERDOMAIN%.corp", REG_EXPAND_SZ));
    record = switch_on("http=127.0.0.1:1081;https=127.0.0.1:1081", true);
    CHECK(is_string(read_value(L"ProxyOverride"), std::wstring(L"%USERDOMAIN%.corp;") + kLocalNetwork));
    switch_off(record);
    CHECK(is_string(read_value(L"ProxyOverride"), L"%USERDOMAIN%.corp", REG_EXPAND_SZ));
    CHECK(delete_value(L"ProxyOverride"));
}

// Wine's WinINet writes ProxyEnable 0 whenever it loads its settings and finds none: the switch's
// own reads of the connection's flags must not leave that behind.
void an_absent_proxy_enable_stays_absent_beside_a_wininet_client()
{
    CHECK(delete_value(L"ProxyEnable") && delete_value(L"AutoConfigURL"));
    const proxy_record::Record record = switch_on("http=127.0.0.1:1081;https=127.0.0.1:1081");
    CHECK(!record.prior.at("ProxyEnable").present());
    run_wininet_client();
    CHECK(is_dword(read_value(L"ProxyEnable"), 1));
    switch_off(record);
    CHECK(!read_value(L"ProxyEnable").exists);
    // A WinINet client started after the disconnect writes it itself: that one is WinINet's own.
    run_wininet_client();
    if (read_value(L"ProxyEnable").exists)
        std::printf("WINE DIFFERENCE: WinINet itself writes ProxyEnable 0 when a session opens without one\n");
    CHECK(delete_value(L"ProxyEnable"));
}

// A PAC address stored as REG_EXPAND_SZ and a ProxyEnable stored as a string come back with their types.
void typed_values_come_back_with_their_type()
{
    const std::wstring pac = L"%USERPROFILE%\\proxy.pac";
    CHECK(set_string(L"AutoConfigURL", pac, REG_EXPAND_SZ) && set_string(L"ProxyEnable", L"1"));
    const proxy_record::Record record = switch_on("socks=127.0.0.1:1080");
    CHECK(record.prior.at("AutoConfigURL") == proxy_record::Value::typed("%USERPROFILE%\\proxy.pac", "REG_EXPAND_SZ"));
    CHECK(record.prior.at("AutoConfigURL").type == "REG_EXPAND_SZ");
    CHECK(record.prior.at("ProxyEnable").type == "REG_SZ");
    CHECK(is_dword(read_value(L"ProxyEnable"), 1));  // a string "1" is not taken for on
    CHECK(!read_value(L"AutoConfigURL").exists);
    // The marker keeps the types.
    const std::optional<proxy_record::Record> decoded = proxy_record::decode(proxy_record::encode(record));
    CHECK(decoded && decoded->prior.at("AutoConfigURL").type == "REG_EXPAND_SZ" &&
          decoded->prior.at("ProxyEnable").type == "REG_SZ");
    switch_off(decoded ? *decoded : record);
    CHECK(is_string(read_value(L"AutoConfigURL"), pac, REG_EXPAND_SZ));
    CHECK(is_string(read_value(L"ProxyEnable"), L"1"));
    CHECK(set_enable(0) && delete_value(L"AutoConfigURL"));
}

void a_value_changed_while_connected_is_left_alone()
{
    CHECK(set_enable(0) && set_string(L"ProxyServer", L"old.example.org:8080"));
    const proxy_record::Record record = switch_on("socks=127.0.0.1:1080");
    CHECK(set_string(L"ProxyServer", L"new.example.org:8080"));
    switch_off(record);
    CHECK(is_dword(read_value(L"ProxyEnable"), 0));
    CHECK(is_string(read_value(L"ProxyServer"), L"new.example.org:8080"));
}

void automatic_detection_is_cleared_and_restored()
{
    CHECK(set_enable(0) && delete_value(L"AutoConfigURL"));
    CHECK(windows_proxy::write_setting("AutoDetect", std::string("1")).empty());
    if (!auto_detect_on()) {
        // Wine's WinINet keeps no automatic-detection flag: it answers INTERNET_PER_CONN_FLAGS from
        // ProxyEnable and AutoConfigURL alone and ignores PROXY_TYPE_AUTO_DETECT when set. On Windows
        // the flag round-trips; here only the rest of the switch can be checked.
        std::printf("WINE DIFFERENCE: PROXY_TYPE_AUTO_DETECT is not kept by Wine's WinINet\n");
        CHECK(is_dword(read_value(L"ProxyEnable"), 0));
        return;
    }
    const proxy_record::Record record = switch_on("socks=127.0.0.1:1080");
    CHECK(!auto_detect_on());
    switch_off(record);
    CHECK(auto_detect_on());
    CHECK(is_dword(read_value(L"ProxyEnable"), 0));
}

void a_missing_key_is_reported_not_created()
{
    const std::string error = windows_proxy::write_setting("ProxyEnable", std::string("1"), kMissingKey);
    std::printf("missing key error: %s\n", error.c_str());
    CHECK(error.find("Software\\VexmoraVpnTest\\Missing") != std::string::npos);
    CHECK(error.find("(error 2)") != std::string::npos);
    CHECK(!key_exists(kMissingKey));
    CHECK(!key_exists(kMissingParent));
    proxy_record::Values values;
    CHECK(!windows_proxy::read_settings(&values, kMissingKey).empty());
}

}  // namespace

int main()
{
    // A fresh prefix should already have the key; create it only so the test has something to open.
    HKEY settings = nullptr;
    DWORD disposition = 0;
    const LONG created = RegCreateKeyExW(HKEY_CURRENT_USER, windows_proxy::kInternetSettingsKey, 0, nullptr, 0,
                                         KEY_READ | KEY_WRITE, nullptr, &settings, &disposition);
    CHECK(created == ERROR_SUCCESS);
    if (created != ERROR_SUCCESS) {
        std::printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    RegCloseKey(settings);
    std::printf("Internet Settings key %s\n",
                disposition == REG_CREATED_NEW_KEY ? "was missing, created it" : "already existed");
    CHECK(!key_exists(kMissingParent));

    a_users_own_proxy_comes_back_exactly();
    absent_values_are_absent_again();
    an_absent_proxy_enable_stays_absent_beside_a_wininet_client();
    typed_values_come_back_with_their_type();
    a_value_changed_while_connected_is_left_alone();
    automatic_detection_is_cleared_and_restored();
    a_missing_key_is_reported_not_created();
    the_local_network_bypasses_the_proxy();

    // Left as a user who had the proxy off with a server entry of their own, for the registry
    // read-back that follows this program.
    CHECK(set_enable(1) && set_string(L"ProxyServer", L"http=proxy.example.org:3128"));
    const proxy_record::Record record = switch_on("socks=127.0.0.1:1080");
    switch_off(record);

    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}
