#pragma once

#include <string>

#include <windows.h>

// A machine-wide settings file (under %PROGRAMDATA%) is read by every user's program, so only
// those who administer the machine may control it: it must be owned by Administrators or SYSTEM,
// and no entry of its access list may let anyone else change it. Plain Win32, no Qt, so that it
// can be tested on its own.
namespace machine_file_trust {

// Empty when the file may be trusted; otherwise why not, naming the file.
std::wstring judge_file(const wchar_t* path);

// Empty when a file with this owner and DACL may be trusted; otherwise why not.
std::wstring judge_security(PSECURITY_DESCRIPTOR descriptor);

}  // namespace machine_file_trust
