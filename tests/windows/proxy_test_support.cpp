/*
 * Plants proxy settings in the current user's registry, reads them back, and drives the switch-on
 * and switch-off with checks. Two routes run side by side: the raw registry helpers open, use and
 * close their own key on each call, while the switch functions go through windows_proxy and
 * proxy_record. Switching on returns a record that switching off needs later to work out its
 * writes. Failed checks only raise the shared counters and print, so a function carries on after
 * one.
 */
#include "proxy_test_support.h"

#include "vpn_manager/proxy/windows_connection_settings.h"
#include "vpn_manager/proxy/windows_internet_settings.h"
#include "winhttp_reading.h"

#include <cstring>

namespace proxy_test {

int passed = 0;
int failed = 0;

namespace {

// The parts are joined as they stand, so any separator between key and subkey has to be in the
// constants.
std::wstring key_path(bool connections)
{
    return std::wstring(windows_proxy::kInternetSettingsKey) + (connections ? windows_proxy::kConnectionsSubkey : L"");
}

bool write_setup(const wchar_t* name, DWORD type, const void* data, DWORD size, bool connections = false)
{
    HKEY key = nullptr;
    // Creating opens the key if it is there and makes it if not, so a setup also works in a fresh
    // registry.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key_path(connections).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    const bool ok = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

void append_dword(std::vector<BYTE>* bytes, DWORD number)
{
    const BYTE* raw = reinterpret_cast<const BYTE*>(&number);
    bytes->insert(bytes->end(), raw, raw + sizeof(number));
}

// The length counts bytes without a terminator: "ab" becomes 02 00 00 00 61 62, and an empty text
// is four zero bytes.
void append_text(std::vector<BYTE>* bytes, const std::string& text)
{
    append_dword(bytes, static_cast<DWORD>(text.size()));
    bytes->insert(bytes->end(), text.begin(), text.end());
}

}  // namespace

RegistryValue read_value(const wchar_t* name, bool connections)
{
    RegistryValue value;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key_path(connections).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return value;
    DWORD size = 0;
    // With no buffer this call only reports the size; the data comes from the second call.
    if (RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
        value.data.resize(size);
        if (RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size) == ERROR_SUCCESS) {
            // The second call puts the number of bytes it stored in size, so a value that shrank
            // in between leaves no stale tail.
            value.data.resize(size);
            value.exists = true;
        }
    }
    RegCloseKey(key);
    return value;
}

bool is_dword(const RegistryValue& value, DWORD expected)
{
    if (!value.exists || value.type != REG_DWORD || value.data.size() != sizeof(DWORD))
        return false;
    DWORD actual = 0;
    std::memcpy(&actual, value.data.data(), sizeof(actual));
    return actual == expected;
}

bool is_string(const RegistryValue& value, const std::wstring& expected, DWORD type)
{
    if (!value.exists || value.type != type)
        return false;
    // The size is in bytes and includes the terminator: "abc" must take 8 bytes, as wchar_t is 2
    // bytes on Windows.
    if (value.data.size() != (expected.size() + 1) * sizeof(wchar_t))
        return false;
    const std::wstring stored(reinterpret_cast<const wchar_t*>(value.data.data()), expected.size() + 1);
    return stored == expected + L'\0';
}

bool set_enable(DWORD value)
{
    return write_setup(L"ProxyEnable", REG_DWORD, &value, sizeof(value));
}

bool set_string(const wchar_t* name, const std::wstring& value, DWORD type)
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
    // A value that is already missing counts as deleted, but a key that cannot be opened was
    // reported as false above.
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

bool plant_connection_settings(DWORD flags, const std::string& server, const std::string& bypass,
                               const std::string& autoconfig)
{
    std::vector<BYTE> bytes;
    append_dword(&bytes, 0x46);  // the version WinHTTP reads
    append_dword(&bytes, 7);     // the change counter
    append_dword(&bytes, flags);
    append_text(&bytes, server);
    append_text(&bytes, bypass);
    append_text(&bytes, autoconfig);
    // The added bytes are zero; with three empty texts the whole value is 12 + 12 + 32 = 56 bytes.
    bytes.resize(bytes.size() + 32);
    return plant_connection_bytes(bytes);
}

bool plant_connection_bytes(const std::vector<BYTE>& bytes)
{
    return write_setup(windows_proxy::kConnectionSettingsValue, REG_BINARY, bytes.data(),
                       static_cast<DWORD>(bytes.size()), true);
}

bool delete_connection_settings()
{
    HKEY key = nullptr;
    // Unlike in delete_value(), a key that cannot be opened counts as success: without the key
    // there is no value to remove.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key_path(true).c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS)
        return true;
    const LONG status = RegDeleteValueW(key, windows_proxy::kConnectionSettingsValue);
    RegCloseKey(key);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

proxy_record::Values read_settings()
{
    proxy_record::Values values;
    const std::string error = windows_proxy::read_settings(&values);
    // CHECK prints only the expression, so the reason is printed here first.
    if (!error.empty())
        std::printf("read_settings: %s\n", error.c_str());
    CHECK(error.empty());
    return values;
}

bool holds_all(const proxy_record::Values& wanted)
{
    const proxy_record::Values now = read_settings();
    bool all = true;
    for (const auto& [name, value] : wanted) {
        const auto held = now.find(name);
        // A setting that was not read is compared as a default Value, so a wanted value can also
        // stand for absence.
        const proxy_record::Value value_now = held == now.end() ? proxy_record::Value() : held->second;
        if (!proxy_record::holds(value_now, value)) {
            std::printf("%s holds %s (%s), not %s\n", name.c_str(), value_now.shown().c_str(), value_now.type.c_str(),
                        value.shown().c_str());
            // The loop goes on, so one run prints every mismatch.
            all = false;
        }
    }
    return all;
}

proxy_record::Record write_switch_on(const std::string& server, bool bypass_local)
{
    const proxy_record::Values prior = read_settings();
    const proxy_record::Record record{
        prior, proxy_record::changes(prior, windows_proxy::switched_on_settings(server, prior, bypass_local))};
    // setting_names() gives the order of the writes, and a name without an entry in record.ours is
    // left untouched.
    for (const std::string& name : windows_proxy::setting_names())
        if (record.ours.count(name))
            CHECK(windows_proxy::write_setting(name, record.ours.at(name)).empty());
    // Announced once, after the last write, so that listeners do not react to a half-written set.
    windows_proxy::announce_change();
    return record;
}

proxy_record::Record switch_on(const std::string& server, bool bypass_local)
{
    const proxy_record::Record record = write_switch_on(server, bypass_local);
    CHECK(holds_all(record.ours));
    return record;
}

void switch_off(const proxy_record::Record& record)
{
    // The settings are read afresh here, so the restorations are worked out from the present state
    // as well as from the record.
    const auto writes = proxy_record::restorations(record, read_settings(), windows_proxy::setting_names());
    for (const auto& [name, value] : writes)
        CHECK(windows_proxy::write_setting(name, value).empty());
    windows_proxy::announce_change();
    CHECK(holds_all(proxy_record::Values(writes.begin(), writes.end())));
}

std::string winhttp_reads()
{
    char text[8192];
    const DWORD error = winhttp_reading(text, sizeof text);
    CHECK(error == 0);
    // Returns before text is looked at, since the buffer was never initialised and may hold
    // nothing usable after a failure.
    if (error)
        return "(WinHTTP failed: error " + std::to_string(error) + ")";
    std::string line;
    // A newline becomes " | " only if more text follows: "a\nb\n" gives "a | b".
    for (const char* c = text; *c; ++c)
        line += *c == '\n' ? std::string(c[1] ? " | " : "") : std::string(1, *c);
    return line;
}

}  // namespace proxy_test
