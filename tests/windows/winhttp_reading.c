/*
 * Turns the current user's WinHTTP proxy settings into text, passing a running offset from line to
 * line so each starts where the last ended.
 */
#include "winhttp_reading.h"

#include <winhttp.h>

#include <stdio.h>

/* One line "NAME: TEXT", or "NAME: (none)"; the text as UTF-8. */
static size_t append_line(char* text, size_t size, size_t used, const char* name, const wchar_t* value)
{
    char utf8[4096] = "(none)";
    if (value && WideCharToMultiByte(CP_UTF8, 0, value, -1, utf8, (int)sizeof utf8, NULL, NULL) == 0)
        snprintf(utf8, sizeof utf8, "(unreadable: error %lu)", (unsigned long)GetLastError());
    /* The offset counts what snprintf wanted to write, so it can pass the end: with size 20,
       "auto-detect: no" gives 16, then "proxy: (none)" 30. Without this stop, size - used would
       wrap around. */
    if (used >= size)
        return used;
    const int written = snprintf(text + used, size - used, "%s: %s\n", name, utf8);
    return written < 0 ? used : used + (size_t)written;
}

DWORD winhttp_reading(char* text, size_t size)
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
    ZeroMemory(&config, sizeof config);
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config))
        return GetLastError();
    size_t used = 0;
    if (size > 0)
        text[0] = '\0';
    used = append_line(text, size, used, "auto-detect", config.fAutoDetect ? L"yes" : L"no");
    used = append_line(text, size, used, "proxy", config.lpszProxy);
    used = append_line(text, size, used, "bypass", config.lpszProxyBypass);
    append_line(text, size, used, "autoconfig", config.lpszAutoConfigUrl);
    /* The caller owns these strings, so they are freed once the last line is formatted. */
    GlobalFree(config.lpszProxy);
    GlobalFree(config.lpszProxyBypass);
    GlobalFree(config.lpszAutoConfigUrl);
    return 0;
}
