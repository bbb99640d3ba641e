#pragma once

#include <cstddef>
#include <string>

#include <windows.h>

// A machine-wide settings file (under %PROGRAMDATA%) is read by every user's program, so only
// those who administer the machine may control it: the file and the folder that holds it must be
// owned by Administrators or SYSTEM, and no entry of their access lists may let anyone else change
// them. A check by path and a read by path could meet two different files (anyone may create a
// folder in ProgramData and swap what it holds in between), so the file is opened once, judged
// through that handle and read from it. Plain Win32, no Qt, so that it can be tested on its own.
namespace machine_file_trust {

// Whether an account administers the machine: Administrators or SYSTEM.
bool administers_machine(PSID sid);
using Administers = bool (*)(PSID sid);

// Empty when a file or folder with this owner and DACL may be trusted; otherwise why not.
std::wstring judge_security(PSECURITY_DESCRIPTOR descriptor, Administers administers = administers_machine);

// One machine-wide file, held open from the judgement to the read. The folder is held open as
// well, and neither may be renamed, replaced or written by others while they are held.
class HeldFile {
public:
    explicit HeldFile(std::wstring path, Administers administers = administers_machine);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // Opens the folder and then the file, neither through a link (reparse point), and judges each
    // through its handle. Empty when both may be trusted; otherwise why not, naming the file.
    std::wstring open_and_judge();
    // The judged file's contents, from the same handle; at most max_size bytes. Empty on success,
    // otherwise why not, naming the file.
    std::wstring read(std::size_t max_size, std::string* contents);

private:
    std::wstring path_;
    std::wstring folder_path_;
    Administers administers_;
    HANDLE folder_ = INVALID_HANDLE_VALUE;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    bool judged_ = false;

    std::wstring judge_folder();
    std::wstring judge_file();
};

// Opens, judges and reads in one: empty with the contents when the file may be trusted.
std::wstring read_trusted_file(const wchar_t* path, std::size_t max_size, std::string* contents);

}  // namespace machine_file_trust
