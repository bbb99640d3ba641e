#include "connection_test.h"

#include "proxy_test_support.h"
#include "vpn_manager/proxy/proxy_record.h"
#include "vpn_manager/proxy/windows_connection_settings.h"
#include "vpn_manager/proxy/windows_internet_settings.h"

#include <wininet.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace proxy_test;
using windows_proxy::CONNECTION_AUTOCONFIG_URL;
using windows_proxy::CONNECTION_FLAGS;
using windows_proxy::CONNECTION_PROXY_BYPASS;
using windows_proxy::CONNECTION_PROXY_SERVER;

const std::string FRONT = "http=127.0.0.1:1081;https=127.0.0.1:1081";
const std::wstring USER_SERVER = L"http=proxy.example.org:3128;https=proxy.example.org:3129";
const std::wstring USER_PAC = L"http://wpad.example.org/proxy.pac";

bool has_connection_settings()
{
    return read_value(windows_proxy::kConnectionSettingsValue, true).exists;
}

// A user with a proxy of their own, switched off, a PAC address and exceptions, in the plain values.
void give_user_plain_values()
{
    CHECK(set_enable(0) && set_string(L"ProxyServer", USER_SERVER) && set_string(L"ProxyOverride", L"<local>") &&
          set_string(L"AutoConfigURL", USER_PAC));
}

void require_user_plain_values()
{
    CHECK(is_dword(read_value(L"ProxyEnable"), 0));
    CHECK(is_string(read_value(L"ProxyServer"), USER_SERVER));
    CHECK(is_string(read_value(L"ProxyOverride"), L"<local>"));
    CHECK(is_string(read_value(L"AutoConfigURL"), USER_PAC));
}

// Wine's WinINet keeps the connection's settings in the plain values alone: it neither writes
// DefaultConnectionSettings nor reads it, so its WinHTTP finds none and reads automatic detection
// without a proxy, before, during and after a connection. On Windows the per-connection options are
// DefaultConnectionSettings, and a WinHTTP program reads the HTTP front while connected.
void a_winhttp_program_reads_the_switch()
{
    CHECK(delete_connection_settings());
    give_user_plain_values();
    const std::string before = winhttp_reads();
    std::printf("WinHTTP reads before the switch-on: %s\n", before.c_str());
    const proxy_record::Record record = switch_on(FRONT, true);
    // Every field of the connection is written, and read back.
    for (const char* name : {CONNECTION_AUTOCONFIG_URL, CONNECTION_PROXY_SERVER, CONNECTION_FLAGS})
        CHECK(record.ours.count(name) == 1);
    CHECK(record.ours.at(CONNECTION_PROXY_BYPASS) == proxy_record::Value(read_settings().at("ProxyOverride").text));
    const std::string during = winhttp_reads();
    if (has_connection_settings()) {
        std::printf("WinHTTP reads while switched on: %s\n", during.c_str());
        CHECK(during.find("auto-detect: no | proxy: " + FRONT + " | bypass: <local>;localhost;") == 0);
        CHECK(during.find("autoconfig: (none)") != std::string::npos);
    } else {
        std::printf("WINE DIFFERENCE: WinINet kept no DefaultConnectionSettings; WinHTTP (Chrome, Edge) reads while "
                    "switched on: %s\n",
                    during.c_str());
        CHECK(during == before);
    }
    switch_off(record);
    CHECK(winhttp_reads() == before);
    CHECK(!has_connection_settings());
    require_user_plain_values();
}

// Whenever WinINet loads or saves the per-connection options, Wine's cuts ProxyServer down to its
// http= entry and writes a ProxyEnable where there was none (Windows' makes them agree with the
// connection): each plain value stays the user's until the switch writes it itself.
void the_per_connection_options_leave_the_plain_values_alone()
{
    CHECK(delete_value(L"ProxyEnable") && set_string(L"ProxyServer", USER_SERVER) &&
          set_string(L"ProxyOverride", L"<local>") && delete_value(L"AutoConfigURL"));
    CHECK(windows_proxy::write_setting(CONNECTION_PROXY_SERVER, FRONT).empty());
    CHECK(windows_proxy::write_setting(CONNECTION_FLAGS, std::to_string(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY)).empty());
    CHECK(windows_proxy::write_setting(CONNECTION_PROXY_BYPASS, "10.*").empty());
    CHECK(windows_proxy::write_setting(CONNECTION_AUTOCONFIG_URL, "").empty());
    CHECK(!read_value(L"ProxyEnable").exists);
    CHECK(is_string(read_value(L"ProxyServer"), USER_SERVER));
    CHECK(is_string(read_value(L"ProxyOverride"), L"<local>"));
    CHECK(!read_value(L"AutoConfigURL").exists);
    // A field the record holds in a form that is not a number is refused, and nothing is written.
    const std::string error = windows_proxy::write_setting(CONNECTION_FLAGS, "3; ProxyEnable=1");
    std::printf("hostile flags: %s\n", error.c_str());
    CHECK(error.find("is not a number") != std::string::npos);
    CHECK(!read_value(L"ProxyEnable").exists);
    CHECK(delete_connection_settings());
}

// A connection without settings of its own gets none back: Windows' WinINet makes
// DefaultConnectionSettings at the switch-on, and the switch-off removes it, so that the connection
// follows the plain values again. Wine's makes none; the test puts there what Windows' would.
void settings_the_switch_gave_the_connection_are_removed_again()
{
    CHECK(delete_connection_settings());
    give_user_plain_values();
    const proxy_record::Record record = write_switch_on(FRONT);
    CHECK(record.prior.at(CONNECTION_PROXY_SERVER) ==
          proxy_record::Value::typed("http=proxy.example.org:3128;https=proxy.example.org:3129",
                                     windows_proxy::FROM_PLAIN_VALUES_TYPE));
    CHECK(record.prior.at(CONNECTION_FLAGS).text == std::to_string(PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL));
    if (!has_connection_settings()) {
        std::printf(
            "WINE DIFFERENCE: no DefaultConnectionSettings after the switch-on; put there as Windows makes it\n");
        CHECK(plant_connection_settings(PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, FRONT, "<local>", ""));
    }
    CHECK(read_settings().at(CONNECTION_FLAGS).type == windows_proxy::OWN_SETTINGS_TYPE);
    CHECK(holds_all(record.ours));
    std::printf("WinHTTP reads while switched on: %s\n", winhttp_reads().c_str());
    switch_off(record);
    CHECK(!has_connection_settings());
    CHECK(winhttp_reads() == "auto-detect: yes | proxy: (none) | bypass: (none) | autoconfig: (none)");
    require_user_plain_values();
}

// The user's own connection settings, as Windows' settings page leaves them (automatic detection, a
// PAC address and a proxy of their own, which need not agree with the plain values), are recorded
// field by field, exactly, and come back.
void the_users_connection_settings_are_recorded_and_come_back()
{
    give_user_plain_values();
    const DWORD flags = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_AUTO_DETECT;
    CHECK(plant_connection_settings(flags, "proxy.example.org:3128", "<local>;*.corp.example",
                                    "http://wpad.example.org/proxy.pac"));
    const RegistryValue stored = read_value(windows_proxy::kConnectionSettingsValue, true);
    const std::string before = winhttp_reads();
    std::printf("WinHTTP reads the user's settings: %s\n", before.c_str());
    CHECK(before == "auto-detect: yes | proxy: proxy.example.org:3128 | bypass: <local>;*.corp.example | "
                    "autoconfig: http://wpad.example.org/proxy.pac");
    const proxy_record::Record record = write_switch_on(FRONT, true);
    const auto own = [](const std::string& text) {
        return proxy_record::Value::typed(text, windows_proxy::OWN_SETTINGS_TYPE);
    };
    CHECK(record.prior.at(CONNECTION_FLAGS) == own(std::to_string(flags)));
    CHECK(record.prior.at(CONNECTION_PROXY_SERVER) == own("proxy.example.org:3128"));
    CHECK(record.prior.at(CONNECTION_PROXY_BYPASS) == own("<local>;*.corp.example"));
    CHECK(record.prior.at(CONNECTION_AUTOCONFIG_URL) == own("http://wpad.example.org/proxy.pac"));
    CHECK(record.prior.at("AutoDetect") == proxy_record::Value("1"));
    // The local network joins the connection's own exceptions, which differ from ProxyOverride here.
    CHECK(record.ours.at(CONNECTION_PROXY_BYPASS).text.find("<local>;*.corp.example;localhost;127.*;") == 0);
    const std::optional<proxy_record::Record> decoded = proxy_record::decode(proxy_record::encode(record));
    CHECK(decoded && decoded->prior == record.prior && decoded->ours == record.ours &&
          decoded->prior.at(CONNECTION_FLAGS).type == windows_proxy::OWN_SETTINGS_TYPE);
    const RegistryValue during = read_value(windows_proxy::kConnectionSettingsValue, true);
    if (during.data == stored.data) {
        // The program's read-back after its writes fails such a switch-on and rolls it back: a WinHTTP
        // program would still read the user's settings, past the tunnel.
        std::printf("WINE DIFFERENCE: WinINet left DefaultConnectionSettings as it was; WinHTTP (Chrome, Edge) still "
                    "reads: %s\n",
                    winhttp_reads().c_str());
        CHECK(!holds_all(record.ours));
    } else {
        CHECK(holds_all(record.ours));
        CHECK(winhttp_reads().find("auto-detect: no | proxy: " + FRONT) == 0);
    }
    switch_off(decoded ? *decoded : record);
    CHECK(winhttp_reads() == before);
    CHECK(read_settings().at(CONNECTION_FLAGS) == own(std::to_string(flags)));
    require_user_plain_values();
    CHECK(delete_connection_settings());
}

// A DefaultConnectionSettings of a form not known here (another version, lengths past its end, no
// bytes at all) is never read past its end: WinINet's per-connection options tell the fields then.
void connection_settings_of_another_form_are_read_through_wininet()
{
    give_user_plain_values();
    const std::vector<std::vector<BYTE>> forms{
        {0x3C, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x46, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF, 'h', 't', 't', 'p'},
        {0x46, 0, 0, 0, 1, 0},
        {},
    };
    for (const std::vector<BYTE>& form : forms) {
        CHECK(plant_connection_bytes(form));
        const proxy_record::Values values = read_settings();
        CHECK(values.at(CONNECTION_FLAGS).type == windows_proxy::OWN_SETTINGS_TYPE);
        std::printf("DefaultConnectionSettings of %zu bytes reads through WinINet: flags %s, proxy '%s'\n", form.size(),
                    values.at(CONNECTION_FLAGS).text.c_str(), values.at(CONNECTION_PROXY_SERVER).text.c_str());
        require_user_plain_values();
    }
    CHECK(delete_connection_settings());
}

}  // namespace

void connection_tests()
{
    a_winhttp_program_reads_the_switch();
    the_per_connection_options_leave_the_plain_values_alone();
    settings_the_switch_gave_the_connection_are_removed_again();
    the_users_connection_settings_are_recorded_and_come_back();
    connection_settings_of_another_form_are_read_through_wininet();
}
