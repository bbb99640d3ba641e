// Exercises windows_proxy::set_proxy against a real (Wine) registry and reads every value back
// through the plain registry API, independently of the code under test.
#include "windows_proxy.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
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
bool is_string(const Value& value, const std::wstring& expected)
{
    if (!value.exists || value.type != REG_SZ)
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

bool set_server(const std::wstring& value)
{
    return write_setup(L"ProxyServer", REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

bool delete_server()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, windows_proxy::kInternetSettingsKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS)
        return false;
    const LONG status = RegDeleteValueW(key, L"ProxyServer");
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

    // Switching off where no proxy server was ever configured must not invent one.
    CHECK(delete_server() && set_enable(1));
    CHECK(windows_proxy::set_proxy(false, 1080).empty());
    CHECK(is_dword(read_value(L"ProxyEnable"), 0));
    CHECK(!read_value(L"ProxyServer").exists);

    // Switching off leaves the user's own proxy server entry exactly as it was.
    const std::wstring user_server = L"http=proxy.example.org:3128;https=proxy.example.org:3129";
    CHECK(set_server(user_server) && set_enable(1));
    CHECK(windows_proxy::set_proxy(false, 1080).empty());
    CHECK(is_dword(read_value(L"ProxyEnable"), 0));
    CHECK(is_string(read_value(L"ProxyServer"), user_server));

    windows_proxy::ProxyState state;
    CHECK(windows_proxy::query_proxy(&state).empty());
    CHECK(state.enable == 0 && state.server == "http=proxy.example.org:3128;https=proxy.example.org:3129");

    CHECK(windows_proxy::set_proxy(true, 1080).empty());
    CHECK(is_dword(read_value(L"ProxyEnable"), 1));
    CHECK(is_string(read_value(L"ProxyServer"), L"socks=127.0.0.1:1080"));
    CHECK(windows_proxy::query_proxy(&state).empty());
    CHECK(state.enable == 1 && state.server == "socks=127.0.0.1:1080");

    CHECK(windows_proxy::set_proxy(false, 1080).empty());
    CHECK(is_dword(read_value(L"ProxyEnable"), 0));
    CHECK(is_string(read_value(L"ProxyServer"), L"socks=127.0.0.1:1080"));

    // A key that does not exist is reported, not created, and leaves the real settings alone.
    const std::string error = windows_proxy::set_proxy(true, 2080, kMissingKey);
    std::printf("missing key error: %s\n", error.c_str());
    CHECK(error.find("Software\\VexmoraVpnTest\\Missing") != std::string::npos);
    CHECK(error.find("(error 2)") != std::string::npos);
    CHECK(!key_exists(kMissingKey));
    CHECK(!key_exists(kMissingParent));
    CHECK(!windows_proxy::query_proxy(&state, kMissingKey).empty());
    CHECK(is_dword(read_value(L"ProxyEnable"), 0));
    CHECK(is_string(read_value(L"ProxyServer"), L"socks=127.0.0.1:1080"));

    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}
