/* A Windows program that takes the user's proxy as Chrome and Edge do, from WinHTTP
 * (WinHttpGetIEProxyConfigForCurrentUser). Usage:
 *   winhttp_proxy.exe       writes what it read (winhttp_reading.h) and ends with 0
 *   winhttp_proxy.exe URL   writes that, then the page fetched with it: through the proxy it read for
 *                           the page's scheme (WINHTTP_ACCESS_TYPE_NAMED_PROXY, with the bypass list),
 *                           or directly when it read none (automatic detection and a PAC address are
 *                           not followed: this client has no WPAD). The page follows a line "page:".
 * A failure ends with 1 and a line "winhttp_proxy: STEP failed: error N" on standard error. */
#include "winhttp_reading.h"

#include <winhttp.h>

#include <stdio.h>
#include <wchar.h>

static int fail(const char* step, DWORD error)
{
    fprintf(stderr, "winhttp_proxy: %s failed: error %lu\n", step, (unsigned long)error);
    return 1;
}

/* The proxy for `scheme` in what WinHTTP read, picked as Chrome picks it: the entry "SCHEME=HOST:PORT"
 * of a list by scheme, or the whole text where it names no scheme; empty when the list has none. */
static void proxy_for(const wchar_t* list, const wchar_t* scheme, wchar_t* proxy, size_t size)
{
    proxy[0] = L'\0';
    if (!wcschr(list, L'=')) {
        wcsncpy(proxy, list, size - 1);
        proxy[size - 1] = L'\0';
        return;
    }
    const size_t scheme_length = wcslen(scheme);
    for (const wchar_t* entry = list; *entry;) {
        const wchar_t* end = entry + wcscspn(entry, L"; ");
        const size_t length = (size_t)(end - entry);
        if (length > scheme_length && _wcsnicmp(entry, scheme, scheme_length) == 0 && entry[scheme_length] == L'=') {
            const size_t copied = length - scheme_length - 1 < size - 1 ? length - scheme_length - 1 : size - 1;
            wmemcpy(proxy, entry + scheme_length + 1, copied);
            proxy[copied] = L'\0';
            return;
        }
        entry = *end ? end + 1 : end;
    }
}

static HINTERNET open_session(const wchar_t* scheme)
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
    ZeroMemory(&config, sizeof config);
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config))
        return NULL;
    wchar_t proxy[1024] = L"";
    if (config.lpszProxy)
        proxy_for(config.lpszProxy, scheme, proxy, sizeof proxy / sizeof proxy[0]);
    HINTERNET session;
    if (proxy[0])
        session = WinHttpOpen(L"vexmora-winhttp-proxy", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy,
                              config.lpszProxyBypass ? config.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS, 0);
    else
        session = WinHttpOpen(L"vexmora-winhttp-proxy", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    const DWORD error = GetLastError();
    GlobalFree(config.lpszProxy);
    GlobalFree(config.lpszProxyBypass);
    GlobalFree(config.lpszAutoConfigUrl);
    SetLastError(error);
    return session;
}

/* The request on an open connection: its status must be 200, its body goes to standard output. */
static int read_page(HINTERNET request)
{
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return fail("WinHttpSendRequest", GetLastError());
    if (!WinHttpReceiveResponse(request, NULL))
        return fail("WinHttpReceiveResponse", GetLastError());
    DWORD status = 0;
    DWORD length = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &length, WINHTTP_NO_HEADER_INDEX))
        return fail("WinHttpQueryHeaders", GetLastError());
    if (status != 200)
        return fail("the request (HTTP status)", status);
    printf("page:\n");
    char buffer[4096];
    DWORD got = 0;
    do {
        if (!WinHttpReadData(request, buffer, sizeof buffer, &got))
            return fail("WinHttpReadData", GetLastError());
        fwrite(buffer, 1, got, stdout);
    } while (got > 0);
    return 0;
}

static int fetch(const char* address)
{
    wchar_t url[2048];
    wchar_t host[256];
    wchar_t path[2048];
    if (!MultiByteToWideChar(CP_UTF8, 0, address, -1, url, sizeof url / sizeof url[0]))
        return fail("MultiByteToWideChar", GetLastError());
    URL_COMPONENTS parts;
    ZeroMemory(&parts, sizeof parts);
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof host / sizeof host[0];
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof path / sizeof path[0];
    if (!WinHttpCrackUrl(url, 0, 0, &parts))
        return fail("WinHttpCrackUrl", GetLastError());
    HINTERNET session = open_session(parts.nScheme == INTERNET_SCHEME_HTTPS ? L"https" : L"http");
    if (!session)
        return fail("WinHttpOpen", GetLastError());
    WinHttpSetTimeouts(session, 10000, 10000, 10000, 10000);
    int status = 1;
    HINTERNET connection = WinHttpConnect(session, host, parts.nPort, 0);
    HINTERNET request = connection ? WinHttpOpenRequest(connection, L"GET", path, NULL, WINHTTP_NO_REFERER,
                                                        WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                        parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)
                                   : NULL;
    if (!connection)
        status = fail("WinHttpConnect", GetLastError());
    else if (!request)
        status = fail("WinHttpOpenRequest", GetLastError());
    else
        status = read_page(request);
    if (request)
        WinHttpCloseHandle(request);
    if (connection)
        WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
    return status;
}

int main(int argc, char** argv)
{
    if (argc > 2) {
        fprintf(stderr, "usage: winhttp_proxy.exe [URL]\n");
        return 2;
    }
    char reading[8192];
    const DWORD error = winhttp_reading(reading, sizeof reading);
    if (error)
        return fail("WinHttpGetIEProxyConfigForCurrentUser", error);
    fputs(reading, stdout);
    fflush(stdout);
    return argc == 2 ? fetch(argv[1]) : 0;
}
