// What the Windows proxy tests under Wine share: their checks, the registry read and set up through
// the plain registry API (independently of the code under test), the switch as the program makes it,
// and what a WinHTTP program reads.
#pragma once

#include "vpn_manager/proxy/proxy_record.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace proxy_test {

extern int passed;
extern int failed;

#define CHECK(expr)                                                                                                    \
    do {                                                                                                               \
        if (expr) {                                                                                                    \
            ++proxy_test::passed;                                                                                      \
        } else {                                                                                                       \
            ++proxy_test::failed;                                                                                      \
            std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #expr);                                                \
            std::fflush(stdout);                                                                                       \
        }                                                                                                              \
    } while (0)

struct RegistryValue {
    bool exists = false;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// A value of the Internet Settings key, or of its Connections subkey.
RegistryValue read_value(const wchar_t* name, bool connections = false);
bool is_dword(const RegistryValue& value, DWORD expected);
// Exact match on type, stored size and text, so a length given in characters instead of bytes or
// trailing garbage after the text shows up as well.
bool is_string(const RegistryValue& value, const std::wstring& expected, DWORD type = REG_SZ);
bool set_enable(DWORD value);
bool set_string(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ);
bool delete_value(const wchar_t* name);
bool key_exists(const wchar_t* path);

// DefaultConnectionSettings as Windows' settings page leaves it: the format WinHTTP reads (version,
// a change counter, the flags, then the proxy server, the bypass list and the PAC address, each after
// its length), with the fields of automatic detection after them left empty.
bool plant_connection_settings(DWORD flags, const std::string& server, const std::string& bypass,
                               const std::string& autoconfig);
bool plant_connection_bytes(const std::vector<BYTE>& bytes);
bool delete_connection_settings();

// The settings as the program reads them, and whether every one of `wanted` holds, as the program's
// read-back after its writes asks.
proxy_record::Values read_settings();
bool holds_all(const proxy_record::Values& wanted);

// The switch-on and switch-off as the program makes them, with the same record of what was there;
// with `bypass_local`, the local network added to the user's exceptions. switch_on() and switch_off()
// also read back what they wrote.
proxy_record::Record write_switch_on(const std::string& server, bool bypass_local = false);
proxy_record::Record switch_on(const std::string& server, bool bypass_local = false);
void switch_off(const proxy_record::Record& record);

// What a WinHTTP program reads (winhttp_reading.h), on one line.
std::string winhttp_reads();

}  // namespace proxy_test
