// Tells a running program that the session ends, as Windows does at log-off or shut-down: sends a
// message to every top-level window (hidden ones too) of the processes with that program's name,
// one after the other, and prints each window's answer. For the Windows tests under Wine:
//   session_message PROGRAM.exe query [logoff]   WM_QUERYENDSESSION (lParam 0, or ENDSESSION_LOGOFF)
//   session_message PROGRAM.exe end [logoff]     WM_ENDSESSION with TRUE: the session ends
//   session_message PROGRAM.exe cancel           WM_ENDSESSION with FALSE: the end was cancelled
//   session_message PROGRAM.exe list             the windows only
// Exit status 0 when at least one window got the message, 1 when none was found, 2 on bad use.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr UINT ANSWER_WAIT_MS = 60000;

std::set<DWORD> processes_named(const wchar_t* name)
{
    std::set<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return ids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, name) == 0)
            ids.insert(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return ids;
}

struct Search {
    std::set<DWORD> processes;
    std::vector<HWND> windows;
};

BOOL CALLBACK collect(HWND window, LPARAM data)
{
    auto* search = reinterpret_cast<Search*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (search->processes.count(process))
        search->windows.push_back(window);
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: session_message PROGRAM.exe query|end|cancel|list [logoff]\n");
        return 2;
    }
    const std::wstring action = argv[2];
    const LPARAM reason = (argc > 3 && std::wcscmp(argv[3], L"logoff") == 0) ? ENDSESSION_LOGOFF : 0;
    UINT message = 0;
    WPARAM ends = FALSE;
    if (action == L"query") {
        message = WM_QUERYENDSESSION;
    } else if (action == L"end" || action == L"cancel") {
        message = WM_ENDSESSION;
        ends = action == L"end";
    } else if (action != L"list") {
        std::fprintf(stderr, "session_message: unknown action %ls\n", action.c_str());
        return 2;
    }

    Search search{processes_named(argv[1]), {}};
    EnumWindows(collect, reinterpret_cast<LPARAM>(&search));
    for (HWND window : search.windows) {
        wchar_t class_name[256] = {};
        GetClassNameW(window, class_name, 256);
        std::wprintf(L"window %p class %ls %ls", static_cast<void*>(window), class_name,
                     IsWindowVisible(window) ? L"visible" : L"hidden");
        if (message != 0) {
            DWORD_PTR answer = 0;
            const LRESULT sent =
                SendMessageTimeoutW(window, message, ends, reason, SMTO_NORMAL, ANSWER_WAIT_MS, &answer);
            std::wprintf(sent ? L" answered %lu" : L" gave no answer (error %lu)",
                         sent ? static_cast<unsigned long>(answer) : GetLastError());
        }
        std::wprintf(L"\n");
    }
    std::fflush(stdout);
    return search.windows.empty() ? 1 : 0;
}
