/* The user's proxy as a WinHTTP program reads it: Chrome, Edge and most services ask
 * WinHttpGetIEProxyConfigForCurrentUser, which reads the connection's own settings
 * (DefaultConnectionSettings), not the plain ProxyEnable and ProxyServer values. Plain C, also
 * compiled as C++ into proxy_test. */
#pragma once

#include <windows.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the reading as four lines, UTF-8, each "auto-detect: yes" or "no", "proxy: ",
 * "bypass: " and "autoconfig: " followed by what WinHTTP read, or "(none)"; at most `size` bytes
 * with the terminator. Returns 0, or the error of a failed read (and writes nothing). */
DWORD winhttp_reading(char* text, size_t size);

#ifdef __cplusplus
}
#endif
