// Exercises the Windows proxy switch (windows_proxy with the program's own record of what to put
// back) against a real (Wine) registry and reads every value back
// through the plain registry API, independently of the code under test.
#include "connection_test.h"
#include "proxy_test_support.h"
#include "vpn_manager/proxy/proxy_record.h"
#include "vpn_manager/proxy/windows_internet_settings.h"

#include <wininet.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

using namespace proxy_test;

const wchar_t* const kMissingKey = L"Software\\VexmoraVpnTest\\Missing";
const wchar_t* const kMissingParent = L"Software\\VexmoraVpnTest";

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

// A record of the version before knew the plain values and automatic detection only: what a killed
// run of it left is still put back.
void a_record_of_the_version_before_is_put_back()
{
    CHECK(delete_connection_settings());
    CHECK(set_enable(1) && set_string(L"ProxyServer", L"http=127.0.0.1:1081;https=127.0.0.1:1081") &&
          delete_value(L"AutoConfigURL") && set_string(L"ProxyOverride", L"<local>"));
    const std::optional<proxy_record::Record> record =
        proxy_record::decode("vexmora-vpn system proxy 3\n"
                             "prior\tAutoConfigURL\tset\tREG_SZ\thttp://wpad.example.org/proxy.pac\n"
                             "prior\tAutoDetect\tset\t\t0\n"
                             "prior\tProxyEnable\tset\tREG_DWORD\t0\n"
                             "prior\tProxyOverride\tset\tREG_SZ\t<local>\n"
                             "prior\tProxyServer\tset\tREG_SZ\tproxy.example.org:3128\n"
                             "ours\tAutoConfigURL\tabsent\t\t\n"
                             "ours\tProxyEnable\tset\tREG_DWORD\t1\n"
                             "ours\tProxyServer\tset\tREG_SZ\thttp=127.0.0.1:1081;https=127.0.0.1:1081\n");
    CHECK(record.has_value());
    if (!record)
        return;
    switch_off(*record);
    CHECK(is_dword(read_value(L"ProxyEnable"), 0));
    CHECK(is_string(read_value(L"ProxyServer"), L"proxy.example.org:3128"));
    CHECK(is_string(read_value(L"AutoConfigURL"), L"http://wpad.example.org/proxy.pac"));
    CHECK(is_string(read_value(L"ProxyOverride"), L"<local>"));
    CHECK(delete_value(L"AutoConfigURL") && delete_value(L"ProxyOverride"));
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
    a_record_of_the_version_before_is_put_back();
    connection_tests();

    // Left as a user who had the proxy off with a server entry of their own, for the registry
    // read-back that follows this program.
    CHECK(set_enable(1) && set_string(L"ProxyServer", L"http=proxy.example.org:3128"));
    const proxy_record::Record record = switch_on("socks=127.0.0.1:1080");
    switch_off(record);

    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}
