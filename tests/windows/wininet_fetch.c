/* A Windows program that follows the system proxy, as browsers and most Windows programs do: WinINet
 * opened with INTERNET_OPEN_TYPE_PRECONFIG reads the per-user Internet Settings the program switches.
 * Usage: wininet_fetch.exe URL   writes the page to standard output and ends with 0; a failure
 * ends with 1 and a line "wininet_fetch: STEP failed: error N" on standard error. */
#include <windows.h>
#include <wininet.h>

#include <stdio.h>

static int fail(const char* step)
{
    fprintf(stderr, "wininet_fetch: %s failed: error %lu\n", step, (unsigned long)GetLastError());
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: wininet_fetch.exe URL\n");
        return 2;
    }
    HINTERNET session = InternetOpenA("vexmora-wininet-fetch", INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, 0);
    if (!session)
        return fail("InternetOpenA");
    const DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE;
    HINTERNET page = InternetOpenUrlA(session, argv[1], NULL, 0, flags, 0);
    if (!page) {
        int status = fail("InternetOpenUrlA");
        InternetCloseHandle(session);
        return status;
    }
    char buffer[4096];
    DWORD got = 0;
    int status = 0;
    for (;;) {
        if (!InternetReadFile(page, buffer, sizeof buffer, &got)) {
            status = fail("InternetReadFile");
            break;
        }
        if (got == 0)
            break;
        fwrite(buffer, 1, got, stdout);
    }
    InternetCloseHandle(page);
    InternetCloseHandle(session);
    return status;
}
