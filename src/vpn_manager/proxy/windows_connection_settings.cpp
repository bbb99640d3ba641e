/*
 * Presents the LAN connection's proxy settings as four named fields of a record and writes them
 * back one at a time. A read parses the stored registry value; when that value is absent, the
 * fields are derived from the plain values already in `values`, and when its layout is not
 * recognised WinINet is asked instead. The type given to a field tells which source it came from,
 * and the write uses it to choose between setting an option and deleting the stored value, so type
 * and text must stay together. Calls into WinINet run inside keeping_plain_values, which puts back
 * plain values that changed meanwhile.
 */
#include "vpn_manager/proxy/windows_connection_settings.h"

#include "vpn_manager/proxy/windows_registry_values.h"

#include <wininet.h>

#ifdef _MSC_VER
#pragma comment(lib, "wininet.lib")
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace windows_proxy {
namespace {

// Ties the name a field has in the record to the WinINet option that carries it.
struct Field {
    const char* name;
    DWORD option;  // INTERNET_PER_CONN_*
};

// The order counts: connection_setting_names() copies it, and it becomes the order of the writes.
// The loops here pick up a new entry by themselves, but parse_own_settings and
// read_from_plain_values name their fields one by one and must be extended by hand.
constexpr Field FIELDS[] = {{CONNECTION_AUTOCONFIG_URL, INTERNET_PER_CONN_AUTOCONFIG_URL},
                            {CONNECTION_PROXY_SERVER, INTERNET_PER_CONN_PROXY_SERVER},
                            {CONNECTION_FLAGS, INTERNET_PER_CONN_FLAGS},
                            {CONNECTION_PROXY_BYPASS, INTERNET_PER_CONN_PROXY_BYPASS}};
constexpr size_t FIELD_COUNT = std::size(FIELDS);

// The result points into the static table, so it stays valid; nullptr means that the name is not a
// connection field.
const Field* field_named(const std::string& name)
{
    const auto found =
        std::find_if(std::begin(FIELDS), std::end(FIELDS), [&](const Field& field) { return name == field.name; });
    return found == std::end(FIELDS) ? nullptr : found;
}

std::wstring connections_key(const wchar_t* key_path)
{
    return std::wstring(key_path) + kConnectionsSubkey;
}

// DefaultConnectionSettings as it is stored; `present` false when neither the key nor the value is there.
std::string read_own_settings(const wchar_t* key_path, bool* present, std::vector<BYTE>* bytes)
{
    *present = false;
    const std::wstring path = connections_key(key_path);
    HKEY key = nullptr;
    // A missing key leaves by this return too, with an empty error and `present` still false,
    // which the caller takes as "no settings of its own".
    if (std::string error = open_key_if_present(path.c_str(), KEY_QUERY_VALUE, &key); !error.empty() || !key)
        return error;
    KeyGuard guard(key);
    DWORD size = 0;
    // Without a buffer the call only reports the size. The second call fills the bytes and sets
    // `size` again, so the vector ends up with the length really read.
    LONG status = RegQueryValueExW(key, kConnectionSettingsValue, nullptr, nullptr, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        bytes->resize(size);
        status = RegQueryValueExW(key, kConnectionSettingsValue, nullptr, nullptr, bytes->data(), &size);
        bytes->resize(size);
    }
    // The key can exist without the value; that counts as absent, not as a failure.
    if (status == ERROR_FILE_NOT_FOUND)
        return {};
    if (status != ERROR_SUCCESS)
        return "cannot read DefaultConnectionSettings: " + describe_error(static_cast<DWORD>(status));
    *present = true;
    return {};
}

// The fields of DefaultConnectionSettings as WinHTTP reads them: the version 0x46, a change counter,
// the flags, then the proxy server, the bypass list and the PAC address, each after its length (one
// byte a character). False for a value of another form: WinINet's own options tell that one.
bool parse_own_settings(const std::vector<BYTE>& bytes, proxy_record::Values* values)
{
    size_t offset = 0;
    const auto next_dword = [&](DWORD* number) {
        // `offset` does not pass the end of the bytes, so the unsigned subtraction cannot wrap.
        // With 10 bytes and `offset` 8, 2 are left and a DWORD is refused.
        if (bytes.size() - offset < sizeof(DWORD))
            return false;
        std::memcpy(number, bytes.data() + offset, sizeof(DWORD));
        offset += sizeof(DWORD);
        return true;
    };
    const auto next_text = [&](std::string* text) {
        DWORD length = 0;
        // The length comes from the stored data, so it is checked against what is left before it
        // is used to build iterators.
        if (!next_dword(&length) || length > bytes.size() - offset)
            return false;
        // Each byte becomes one wide character of the same number, so the byte 0xE9 turns into
        // U+00E9 and then into two bytes of UTF-8. The conversion stops at a zero character, if
        // the text holds one.
        std::wstring wide(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                          bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
        *text = to_utf8(wide.c_str());
        offset += length;
        return true;
    };
    DWORD version = 0;
    DWORD counter = 0;
    DWORD flags = 0;
    std::string autoconfig;
    std::string server;
    std::string bypass;
    // The reads run from left to right and each moves `offset`, so their order is the layout
    // itself. `values` is filled only after all of them succeed; on false it is untouched and the
    // caller can fill it another way.
    if (!next_dword(&version) || version != 0x46 || !next_dword(&counter) || !next_dword(&flags) ||
        !next_text(&server) || !next_text(&bypass) || !next_text(&autoconfig))
        return false;
    const auto field = [](const std::string& text) { return proxy_record::Value::typed(text, OWN_SETTINGS_TYPE); };
    (*values)[CONNECTION_AUTOCONFIG_URL] = field(autoconfig);
    (*values)[CONNECTION_PROXY_SERVER] = field(server);
    (*values)[CONNECTION_FLAGS] = field(std::to_string(flags));
    (*values)[CONNECTION_PROXY_BYPASS] = field(bypass);
    return true;
}

// Without settings of its own the connection is what the plain values say, as WinINet reads them.
void read_from_plain_values(proxy_record::Values* values)
{
    // The direct flag is set in every case and the others are added to it: with ProxyEnable "1"
    // and a PAC address the result is 1 | 2 | 4, stored as "7".
    DWORD flags = PROXY_TYPE_DIRECT;
    if ((*values)[PROXY_ENABLE] == proxy_record::Value("1"))
        flags |= PROXY_TYPE_PROXY;
    const std::string& pac = (*values)["AutoConfigURL"].text;
    if (!pac.empty())
        flags |= PROXY_TYPE_AUTO_PROXY_URL;
    const auto field = [](const std::string& text) { return proxy_record::Value::typed(text, FROM_PLAIN_VALUES_TYPE); };
    (*values)[CONNECTION_AUTOCONFIG_URL] = field(pac);
    (*values)[CONNECTION_PROXY_SERVER] = field((*values)["ProxyServer"].text);
    (*values)[CONNECTION_FLAGS] = field(std::to_string(flags));
    (*values)[CONNECTION_PROXY_BYPASS] = field((*values)["ProxyOverride"].text);
}

// The connection's settings as WinINet's per-connection options give them.
std::string query_own_settings(proxy_record::Values* values)
{
    INTERNET_PER_CONN_OPTIONW options[FIELD_COUNT] = {};
    for (size_t i = 0; i < FIELD_COUNT; ++i)
        options[i].dwOption = FIELDS[i].option;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof(list);
    // A null name selects the LAN connection; a dial-up or VPN connection would be given by its
    // name.
    list.pszConnection = nullptr;  // the LAN connection: DefaultConnectionSettings
    list.dwOptionCount = FIELD_COUNT;
    list.pOptions = options;
    DWORD size = sizeof(list);
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
        return "cannot read the connection's proxy settings: " + describe_error(GetLastError());
    for (size_t i = 0; i < FIELD_COUNT; ++i) {
        std::string text;
        // `Value` is a union, so the option number decides which member may be read: the flags are
        // a number, the other three are string pointers.
        if (FIELDS[i].option == INTERNET_PER_CONN_FLAGS) {
            text = std::to_string(options[i].Value.dwValue);
        } else if (options[i].Value.pszValue) {
            // WinINet allocates the string and leaves it to the caller to free, hence the copy
            // first and GlobalFree after it. A null pointer leaves the field as empty text.
            text = to_utf8(options[i].Value.pszValue);
            GlobalFree(options[i].Value.pszValue);
        }
        (*values)[FIELDS[i].name] = proxy_record::Value::typed(text, OWN_SETTINGS_TYPE);
    }
    return {};
}

std::string set_option(const Field& field, const proxy_record::Value& value)
{
    INTERNET_PER_CONN_OPTIONW option{};
    option.dwOption = field.option;
    // The option only points at this buffer, so `text` has to live until InternetSetOptionW
    // returns. Empty text is passed as an empty string, not as a null pointer.
    std::wstring text = to_wide(value.text);
    if (field.option != INTERNET_PER_CONN_FLAGS)
        option.Value.pszValue = text.data();
    else if (!parse_dword(value.text, &option.Value.dwValue))
        return "cannot set " + std::string(field.name) + ": '" + value.text + "' is not a number";
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr;
    // One option a call, so the other three fields are not named in it.
    list.dwOptionCount = 1;
    list.pOptions = &option;
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list)))
        return "cannot set " + std::string(field.name) + ": " + describe_error(GetLastError());
    return {};
}

// The connection follows the plain values again, as it did before it had settings of its own.
std::string forget_own_settings(const wchar_t* key_path)
{
    const std::wstring path = connections_key(key_path);
    HKEY key = nullptr;
    // Without the key there is nothing to delete, and the empty error reports success.
    if (std::string error = open_key_if_present(path.c_str(), KEY_SET_VALUE, &key); !error.empty() || !key)
        return error;
    KeyGuard guard(key);
    const LONG status = RegDeleteValueW(key, kConnectionSettingsValue);
    // Deleting removes all the fields at once. When a record is put back field by field, the first
    // one deletes the value and the next ones find it gone, which must count as success.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return "cannot delete DefaultConnectionSettings: " + describe_error(static_cast<DWORD>(status));
    return {};
}

}  // namespace

const std::vector<std::string>& connection_setting_names()
{
    // Never destroyed: the switch-off also runs from an exit handler, after static destructors.
    static const std::vector<std::string>& names = *[] {
        auto* list = new std::vector<std::string>;
        for (const Field& field : FIELDS)
            list->push_back(field.name);
        return list;
    }();
    return names;
}

// write_setting uses this to send a name here instead of writing it as a plain registry value.
bool is_connection_setting(const std::string& name)
{
    return field_named(name) != nullptr;
}

// The plain values must already be in `values`: they are the source of the fields when the
// connection has no settings of its own.
std::string read_connection_settings(const wchar_t* key_path, proxy_record::Values* values)
{
    bool present = false;
    std::vector<BYTE> bytes;
    if (std::string error = read_own_settings(key_path, &present, &bytes); !error.empty())
        return error;
    if (!present) {
        read_from_plain_values(values);
        return {};
    }
    // A value that is there but empty or cut short fails the parse as well, and goes on to the
    // query below.
    if (parse_own_settings(bytes, values))
        return {};
    return keeping_plain_values(key_path, [&] { return query_own_settings(values); });
}

std::string write_connection_setting(const wchar_t* key_path, const std::string& name, const proxy_record::Value& value)
{
    const Field* field = field_named(name);
    if (!field)
        return "no connection setting " + name;
    // The type is looked at before the field: for this type the text is ignored and the whole
    // stored value goes, whichever of the four names was given.
    if (value.type == FROM_PLAIN_VALUES_TYPE)
        return forget_own_settings(key_path);
    return keeping_plain_values(key_path, [&] { return set_option(*field, value); });
}

}  // namespace windows_proxy
