/*
 * Reads and writes the current user's proxy values in the Windows registry. Setting and querying
 * each open the key on their own, hand it to a guard that closes it on whichever return follows,
 * and stop at the first registry call that fails. Failures travel back as text built from the
 * Windows error code, and an empty string means success. Nothing is kept between calls.
 */
#include "windows_proxy.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wininet.h>

#ifdef _MSC_VER
#pragma comment(lib, "wininet.lib")
#endif

#include <cwchar>
#include <string>

namespace windows_proxy {
namespace {

// Owns an open registry key and closes it when the scope ends. Copying is deleted because two
// owners would close the same handle twice. Build it only after the open has succeeded, since the
// destructor closes whatever it was given.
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
    // WideCharToMultiByte fails on a length of 0 and takes -1 to mean null-terminated input, so
    // neither may reach it.
    if (length <= 0)
        return {};
    // Without an output buffer the call only returns the number of bytes needed; the second call
    // fills a string of that size. With an explicit length no terminator is counted.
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

std::string describe_error(LONG code)
{
    wchar_t* buffer = nullptr;
    // The system allocates the text and stores its address through the cast pointer, hence
    // LocalFree below. No arguments are passed, so inserts such as %1 must be left alone.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string message;
    if (buffer) {
        message = to_utf8(buffer, static_cast<int>(length));
        LocalFree(buffer);
    }
    // System messages end in a line break: in English, code 5 becomes "Access is denied. (error
    // 5)".
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n'))
        message.pop_back();
    if (message.empty())
        message = "unknown error";
    return message + " (error " + std::to_string(code) + ")";
}

LONG set_dword(HKEY key, const wchar_t* name, DWORD value)
{
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

LONG set_string(HKEY key, const wchar_t* name, const std::wstring& value)
{
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
}

}  // namespace

std::string set_proxy(bool enable, int port, const wchar_t* key_path)
{
    {
        // The block around this ends, closing the key, before running programs are told to reread
        // it.
        HKEY key = nullptr;
        // Only open: creating the key here would leave stray registry state behind on a broken setup.
        LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, key_path, 0, KEY_WRITE, &key);
        if (status != ERROR_SUCCESS)
            return "cannot open HKCU\\" + to_utf8(key_path) + ": " + describe_error(status);
        KeyGuard guard(key);

        status = set_dword(key, L"ProxyEnable", enable ? 1 : 0);
        if (status != ERROR_SUCCESS)
            return "cannot set ProxyEnable: " + describe_error(status);

        if (enable) {
            status = set_string(key, L"ProxyServer", L"socks=127.0.0.1:" + std::to_wstring(port));
            if (status != ERROR_SUCCESS)
                return "cannot set ProxyServer: " + describe_error(status);
        }
    }

    // Running programs cache the proxy settings; these two calls make them reread the registry.
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    return {};
}

std::string query_proxy(ProxyState* state, const wchar_t* key_path)
{
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, key_path, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS)
        return "cannot open HKCU\\" + to_utf8(key_path) + ": " + describe_error(status);
    // Up to here *state is untouched; a later failure may leave it partly filled, so look at the
    // returned text first.
    KeyGuard guard(key);

    *state = ProxyState{};
    DWORD type = 0;
    DWORD enable = 0;
    DWORD size = sizeof(enable);
    status = RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enable), &size);
    if (status == ERROR_SUCCESS && type == REG_DWORD)
        state->enable = enable;
    else if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return "cannot read ProxyEnable: " + describe_error(status);

    wchar_t server[1024] = {};
    // The previous query overwrote size with the byte count it read, so it is set again. A value
    // that does not fit is reported as an error, not cut.
    size = sizeof(server) - sizeof(wchar_t);  // room for a terminator the registry may not store
    status = RegQueryValueExW(key, L"ProxyServer", nullptr, &type, reinterpret_cast<BYTE*>(server), &size);
    if (status == ERROR_SUCCESS && type == REG_SZ)
        state->server = to_utf8(server);
    else if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return "cannot read ProxyServer: " + describe_error(status);
    return {};
}

}  // namespace windows_proxy
