/*
 * Moves single registry values under HKEY_CURRENT_USER to and from proxy_record::Value, with UTF-8
 * text on the record's side and wide strings on the registry's. A read keeps the registry type
 * beside the text and a write uses it to store the value in the same form, while a missing value
 * is a state of its own that is written back as a deletion. keeping_plain_values builds on both to
 * undo what another call does to the plain values. Failures are returned as text, empty for
 * success, and functions that open a key for themselves hold it in a KeyGuard.
 */
#include "vpn_manager/proxy/windows_registry_values.h"

#include <cstring>
#include <cwchar>
#include <limits>

namespace windows_proxy {
namespace {

// `length` leaves out the terminator, so the size measured by the first conversion call has none
// either and the string is exactly that long.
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

// The type a value goes back with: the one it had, or ProxyEnable's DWORD and the others' string.
DWORD type_of(const std::string& name, const proxy_record::Value& value)
{
    if (value.type == REG_SZ_NAME)
        return REG_SZ;
    if (value.type == REG_EXPAND_SZ_NAME)
        return REG_EXPAND_SZ;
    // Only an untyped value depends on its name: an untyped "1" becomes a DWORD for ProxyEnable
    // and a string for ProxyServer.
    if (value.type == REG_DWORD_NAME || (value.type.empty() && name == PROXY_ENABLE))
        return REG_DWORD;
    return REG_SZ;
}

}  // namespace

// `text` must not be null and must be terminated, as its length is measured here.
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
    // A failed conversion gives size 0 and so an empty string; callers get no separate error.
    std::wstring result(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), length, &result[0], size);
    return result;
}

std::string describe_error(DWORD code)
{
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, which
    // is why a pointer to the pointer is passed under a cast, and why LocalFree follows.
    // IGNORE_INSERTS is needed because no arguments are given for placeholders in the message.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string message;
    if (buffer) {
        message = to_utf8(buffer, static_cast<int>(length));
        LocalFree(buffer);
    }
    // System messages end in a line break, which would split the description before the code:
    // error 5 should read "Access is denied. (error 5)" on one line.
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n'))
        message.pop_back();
    if (message.empty())
        message = "unknown error";
    return message + " (error " + std::to_string(code) + ")";
}

// Accepts plain decimal digits only: no sign, space or hexadecimal. On false `*number` keeps what
// it had, so a caller can set a default first, as flags_of does.
bool parse_dword(const std::string& text, DWORD* number)
{
    // The largest DWORD, 4294967295, has 10 digits. Stopping there also keeps the sum below from
    // overflowing its 64 bits; "4294967296" passes here and is refused by the range check.
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long long parsed = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        parsed = parsed * 10 + static_cast<unsigned>(c - '0');
    }
    if (parsed > std::numeric_limits<DWORD>::max())
        return false;
    *number = static_cast<DWORD>(parsed);
    return true;
}

std::string open_key(const wchar_t* key_path, REGSAM access, HKEY* key)
{
    const LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, key_path, 0, access, key);
    if (status != ERROR_SUCCESS)
        return "cannot open HKCU\\" + to_utf8(key_path) + ": " + describe_error(static_cast<DWORD>(status));
    return {};
}

// Unlike open_key, a missing key is no error here: the result is empty and `*key` is null, so
// callers have to test both before using the key.
std::string open_key_if_present(const wchar_t* key_path, REGSAM access, HKEY* key)
{
    const LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, key_path, 0, access, key);
    if (status == ERROR_FILE_NOT_FOUND) {
        *key = nullptr;
        return {};
    }
    if (status != ERROR_SUCCESS)
        return "cannot open HKCU\\" + to_utf8(key_path) + ": " + describe_error(static_cast<DWORD>(status));
    return {};
}

std::string read_value(HKEY key, const std::string& name, proxy_record::Value* value)
{
    const std::wstring wide_name = to_wide(name);
    DWORD type = 0;
    DWORD size = 0;
    // This first call only learns whether the value exists and how large it is.
    LONG status = RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) {
        *value = proxy_record::Value();
        return {};
    }
    // Room for a terminator the registry may not have stored.
    std::wstring data(size / sizeof(wchar_t) + 2, L'\0');
    // The whole buffer is offered, not just the size reported: for 8 bytes that is 8 / 2 + 2 = 6
    // characters, or 12 bytes. The zeros left at the end terminate a string stored without its
    // terminator.
    size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    if (status == ERROR_SUCCESS)
        status = RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
    if (status != ERROR_SUCCESS)
        return "cannot read " + name + ": " + describe_error(static_cast<DWORD>(status));
    // A DWORD of another size falls through to the error below. The bytes are copied out because
    // the buffer is one of wide characters.
    if (type == REG_DWORD && size == sizeof(DWORD)) {
        DWORD number = 0;
        std::memcpy(&number, data.data(), sizeof(number));
        *value = proxy_record::Value::typed(std::to_string(number), REG_DWORD_NAME);
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
        *value = proxy_record::Value::typed(to_utf8(data.c_str()), type == REG_SZ ? REG_SZ_NAME : REG_EXPAND_SZ_NAME);
    } else {
        // Failing here keeps a value of another type, REG_BINARY for one, from being recorded as
        // text and later put back in a different form.
        return "cannot read " + name + ": a value of an unexpected type (" + std::to_string(type) + ")";
    }
    return {};
}

std::string write_value(HKEY key, const std::string& name, const proxy_record::Value& value)
{
    const std::wstring wide_name = to_wide(name);
    LONG status;
    const DWORD type = type_of(name, value);
    // An absent value is put back by deleting it, and one that is already gone counts as deleted.
    if (value.state != proxy_record::Value::State::Set) {
        status = RegDeleteValueW(key, wide_name.c_str());
        if (status == ERROR_FILE_NOT_FOUND)
            status = ERROR_SUCCESS;
    } else if (type == REG_DWORD) {
        DWORD number = 0;
        // Checked before the registry is touched, so text that is not a number leaves the old
        // value in place.
        if (!parse_dword(value.text, &number))
            return "cannot set " + name + ": '" + value.text + "' is not a DWORD";
        status = RegSetValueExW(key, wide_name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                                sizeof(number));
    } else {
        const std::wstring text = to_wide(value.text);
        // The size is in bytes and includes the terminator: "ab" is stored as (2 + 1) * 2 = 6
        // bytes.
        status = RegSetValueExW(key, wide_name.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    if (status != ERROR_SUCCESS)
        return "cannot " + std::string(value.present() ? "set " : "delete ") + name + ": " +
               describe_error(static_cast<DWORD>(status));
    return {};
}

// Writers go down this list in order, so ProxyServer is in place before ProxyEnable turns the
// proxy on.
const std::vector<std::string>& plain_value_names()
{
    // Never destroyed: the switch-off also runs from an exit handler, after static destructors.
    static const std::vector<std::string>& names =
        *new std::vector<std::string>{"AutoConfigURL", "ProxyServer", PROXY_ENABLE, "ProxyOverride"};
    return names;
}

std::string read_plain_values(const wchar_t* key_path, proxy_record::Values* values)
{
    HKEY key = nullptr;
    if (std::string error = open_key(key_path, KEY_READ, &key); !error.empty())
        return error;
    KeyGuard guard(key);
    // A missing value still gets its entry, marked absent, so that a later write knows to delete
    // it. The first failure ends the read and leaves the entries read so far.
    for (const std::string& name : plain_value_names())
        if (std::string error = read_value(key, name, &(*values)[name]); !error.empty())
            return error;
    return {};
}

std::string keeping_plain_values(const wchar_t* key_path, const std::function<std::string()>& action)
{
    proxy_record::Values before;
    // Without a snapshot nothing could be restored, so the action is not run at all.
    if (std::string error = read_plain_values(key_path, &before); !error.empty())
        return error;
    // The result is held back, not returned at once: a failed action may have changed the plain
    // values too, and they are restored either way.
    const std::string failure = action();
    proxy_record::Values after;
    std::string error = read_plain_values(key_path, &after);
    HKEY key = nullptr;
    if (error.empty())
        error = open_key(key_path, KEY_WRITE, &key);
    // The action's own failure is reported ahead of one from the restoring.
    if (!error.empty())
        return failure.empty() ? error : failure;
    KeyGuard guard(key);
    for (const std::string& name : plain_value_names()) {
        // The type is compared as well, so a ProxyEnable that went from the DWORD 1 to the string
        // "1" is written back. Unchanged values are not rewritten.
        if (after[name] == before[name] && after[name].type == before[name].type)
            continue;
        if (error = write_value(key, name, before[name]); !error.empty())
            return failure.empty() ? error : failure;
    }
    return failure;
}

}  // namespace windows_proxy
