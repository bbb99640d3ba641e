// Takes a named pipe's name before the program does, as another program (another user's, on a
// machine shared by several) could: creates \\.\pipe\NAME with the default access list, says
// "holding" and holds it until it is ended. For the Windows tests under Wine:
//   pipe_squatter NAME
// Exit status 1 when the pipe cannot be made, 2 on bad use.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t* argv[])
{
    if (argc != 2) {
        std::fwprintf(stderr, L"usage: pipe_squatter NAME\n");
        return 2;
    }
    const std::wstring path = std::wstring(L"\\\\.\\pipe\\") + argv[1];
    const HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                         4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fwprintf(stderr, L"cannot create %ls: error %lu\n", path.c_str(), GetLastError());
        return 1;
    }
    std::wprintf(L"holding %ls\n", path.c_str());
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
