// Judges owners and access lists of a machine-wide settings file with machine_file_trust, under
// Wine. The security descriptors are first built from SDDL in memory, so that owners Wine cannot
// give a file (it reports every file as owned by the user running it) are judged as on Windows.
// Then real folders and files in C:\ProgramData are opened, judged through their handles and read
// from them, as Wine reports them: it keeps no access list but makes one from a file's mode bits
// (the owner's and everyone else's), so what it can express (who may write) is judged for real.
#include "config/machine_file_trust_windows.h"

#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const std::wstring& what, const std::wstring& detail)
{
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    std::wprintf(L"FAIL %ls: %ls\n", what.c_str(), detail.c_str());
    std::fflush(stdout);
}

struct Case {
    const wchar_t* name;
    const wchar_t* sddl;
    const wchar_t* reason_part;  // nullptr: trusted
};

// BA Administrators, SY SYSTEM, BU Users, AU Authenticated Users, WD Everyone, IU Interactive.
const Case CASES[] = {
    {L"Administrators own it and alone write, users read", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", nullptr},
    {L"SYSTEM owns it, everyone reads", L"O:SYD:P(A;;FA;;;SY)(A;;0x1200a9;;;WD)", nullptr},
    {L"no entry at all", L"O:BAD:P", nullptr},
    {L"a deny entry for users", L"O:BAD:(D;;FA;;;BU)(A;;FA;;;BA)", nullptr},
    {L"write for users on what a folder holds only", L"O:BAD:(A;OICIIO;FA;;;BU)(A;;FA;;;BA)", nullptr},
    {L"a user owns it", L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;SY)(A;;FA;;;BA)", L"not by Administrators or SYSTEM"},
    {L"Users own it", L"O:BUD:P(A;;FA;;;SY)", L"not by Administrators or SYSTEM"},
    {L"users may write", L"O:BAD:P(A;;FA;;;BA)(A;;FW;;;BU)", L"may be changed by"},
    {L"users may append", L"O:BAD:P(A;;FA;;;BA)(A;;0x4;;;BU)", L"may be changed by"},
    {L"everyone has full control", L"O:BAD:P(A;;FA;;;WD)", L"may be changed by"},
    {L"authenticated users have generic write", L"O:SYD:P(A;;GW;;;AU)", L"may be changed by"},
    {L"interactive users have generic all", L"O:SYD:P(A;;GA;;;IU)", L"may be changed by"},
    {L"users may change the access list", L"O:BAD:P(A;;WD;;;BU)", L"may be changed by"},
    {L"users may take ownership", L"O:BAD:P(A;;WO;;;BU)", L"may be changed by"},
    {L"users may delete it", L"O:BAD:P(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;;SD;;;BU)", L"may be changed by"},
    {L"users may delete what a folder holds", L"O:BAD:P(A;;FA;;;BA)(A;;0x40;;;BU)", L"may be changed by"},
    {L"one user may write", L"O:BAD:P(A;;FA;;;BA)(A;;FW;;;S-1-5-21-1-2-3-1001)", L"may be changed by"},
    {L"no access list: everyone may", L"O:BA", L"no access list"},
};

void judge(const Case& test)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(test.sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
        check(false, test.name, L"Wine cannot read the SDDL " + std::wstring(test.sddl));
        return;
    }
    const std::wstring reason = machine_file_trust::judge_security(descriptor);
    LocalFree(descriptor);
    if (!test.reason_part)
        check(reason.empty(), test.name, L"judged untrusted: " + reason);
    else
        check(reason.find(test.reason_part) != std::wstring::npos, test.name,
              L"expected a reason with \"" + std::wstring(test.reason_part) + L"\", got \"" + reason + L"\"");
}

// Wine reads no object or callback entries from SDDL: this callback entry (the layout of an allowed
// entry, another type) is put together by hand.
void judge_callback_entry()
{
    BYTE users[SECURITY_MAX_SID_SIZE] = {};
    DWORD users_size = sizeof users;
    BYTE ace_bytes[sizeof(ACCESS_ALLOWED_CALLBACK_ACE) + SECURITY_MAX_SID_SIZE] = {};
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_CALLBACK_ACE*>(ace_bytes);
    BYTE acl_bytes[256] = {};
    auto* acl = reinterpret_cast<ACL*>(acl_bytes);
    BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
    DWORD administrators_size = sizeof administrators;
    SECURITY_DESCRIPTOR descriptor{};
    bool built = CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &users_size) &&
                 CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &administrators_size);
    if (built) {
        ace->Header.AceType = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
        ace->Header.AceSize = static_cast<WORD>(sizeof(ACCESS_ALLOWED_CALLBACK_ACE) - sizeof(DWORD) + users_size);
        ace->Mask = FILE_ALL_ACCESS;
        CopySid(users_size, &ace->SidStart, users);
        built = InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION_DS) &&
                AddAce(acl, ACL_REVISION_DS, MAXDWORD, ace, ace->Header.AceSize) &&
                InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                SetSecurityDescriptorOwner(&descriptor, administrators, FALSE) &&
                SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    }
    check(built, L"a callback entry", L"cannot build the descriptor");
    if (built) {
        const std::wstring reason = machine_file_trust::judge_security(&descriptor);
        check(reason.find(L"does not accept") != std::wstring::npos, L"a callback entry", L"got \"" + reason + L"\"");
    }
}

// The SID of the user running the test, as text: Wine's owner of every file.
std::wstring own_sid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return std::wstring();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    wchar_t* text = nullptr;
    std::wstring result;
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        result = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return result;
}

std::wstring own_sid_text;

bool running_under_wine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Wine cannot give a file to Administrators: the user running the test stands in for them here.
bool user_stands_in_for_administration(PSID sid)
{
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return false;
    const bool own = own_sid_text == text;
    LocalFree(text);
    return own || machine_file_trust::administers_machine(sid);
}

const std::wstring FOLDER = L"C:\\ProgramData\\vexmora-trust-test";
const std::wstring FILE_PATH = FOLDER + L"\\deployment.conf";
const std::string CONTENTS = "host=192.0.2.1\r\npassword=JudgedAndReadFromOneHandle\r\n";

bool write_file(const std::wstring& path, const std::string& contents)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool done = WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
                      written == contents.size();
    CloseHandle(file);
    return done;
}

// Sets a protected DACL given in SDDL, "U" standing for the user running the test. Wine turns it
// into the entry's mode bits.
bool set_dacl(const std::wstring& path, std::wstring sddl)
{
    for (std::size_t at = sddl.find(L";U)"); at != std::wstring::npos; at = sddl.find(L";U)", at))
        sddl.replace(at + 1, 1, own_sid_text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    const bool done =
        SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    return done;
}

void make_fixture(const wchar_t* folder_dacl, const wchar_t* file_dacl)
{
    CreateDirectoryW(FOLDER.c_str(), nullptr);
    check(write_file(FILE_PATH, CONTENTS), L"fixture", L"cannot write " + FILE_PATH);
    const wchar_t* own_only = L"D:P(A;;FA;;;SY)(A;;FA;;;U)(A;;0x1200a9;;;WD)";
    check(set_dacl(FILE_PATH, file_dacl ? file_dacl : own_only) &&
              set_dacl(FOLDER, folder_dacl ? folder_dacl : own_only),
          L"fixture", L"cannot set the access lists");
}

void remove_fixture()
{
    DeleteFileW(FILE_PATH.c_str());
    RemoveDirectoryW(FOLDER.c_str());
}

struct RealCase {
    const wchar_t* name;
    const wchar_t* folder_dacl;  // nullptr: the user (standing in for Administrators) and SYSTEM alone write
    const wchar_t* file_dacl;
    const wchar_t* reason_part;  // nullptr: trusted, and read
};

// Everyone's write is what Wine can express of an access list (its mode bits for others).
const RealCase REAL_CASES[] = {
    {L"a folder and a file only administration writes", nullptr, nullptr, nullptr},
    {L"everyone may write the file", nullptr, L"D:P(A;;FA;;;U)(A;;FA;;;WD)", L"deployment.conf: it may be changed by"},
    {L"everyone may add to or remove from the folder", L"D:P(A;;FA;;;U)(A;;FA;;;WD)", nullptr,
     L"deployment.conf: its folder C:\\ProgramData\\vexmora-trust-test is refused (it may be changed by"},
};

void judge_real_case(const RealCase& test)
{
    make_fixture(test.folder_dacl, test.file_dacl);
    machine_file_trust::HeldFile file(FILE_PATH, user_stands_in_for_administration);
    const std::wstring reason = file.open_and_judge();
    if (!test.reason_part) {
        std::string read;
        const std::wstring read_reason = reason.empty() ? file.read(4096, &read) : reason;
        check(read_reason.empty() && read == CONTENTS, test.name, L"not read: " + read_reason);
    } else {
        check(reason.find(test.reason_part) == FOLDER.size() + 1, test.name,
              L"expected \"" + std::wstring(test.reason_part) + L"\", got \"" + reason + L"\"");
    }
    std::wprintf(L"%ls: %ls\n", test.name, reason.empty() ? L"trusted" : reason.c_str());
}

// Once judged, the file is held: it cannot be swapped, written or have its folder renamed, and
// what is read is what was judged.
void judged_file_is_held()
{
    make_fixture(nullptr, nullptr);
    const std::wstring other = FOLDER + L"-other.conf";
    write_file(other, "host=203.0.113.9\r\npassword=SwappedInAfterTheCheck\r\n");
    machine_file_trust::HeldFile file(FILE_PATH, user_stands_in_for_administration);
    const std::wstring reason = file.open_and_judge();
    check(reason.empty(), L"held: judged", reason);

    const bool swapped = MoveFileExW(other.c_str(), FILE_PATH.c_str(), MOVEFILE_REPLACE_EXISTING);
    check(!swapped, L"held: the file cannot be replaced", L"MoveFileExW replaced it");
    HANDLE writer =
        CreateFileW(FILE_PATH.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    check(writer == INVALID_HANDLE_VALUE, L"held: the file cannot be opened for writing", L"it was");
    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle(writer);
    const std::wstring moved = FOLDER + L"-moved";
    const bool folder_moved = MoveFileExW(FOLDER.c_str(), moved.c_str(), 0);
    if (folder_moved && running_under_wine()) {
        // Wine differs from Windows: it renames a folder that is held open without delete sharing,
        // where Windows refuses with a sharing violation. The read below still gives the judged file.
        std::wprintf(L"WINE: the held folder could be renamed (Windows refuses it)\n");
    } else {
        check(!folder_moved, L"held: the folder cannot be renamed", L"MoveFileExW renamed it");
    }
    if (folder_moved)
        MoveFileExW(moved.c_str(), FOLDER.c_str(), 0);

    std::string read;
    const std::wstring read_reason = file.read(4096, &read);
    check(read_reason.empty() && read == CONTENTS, L"held: what is read is what was judged", read_reason);
    DeleteFileW(other.c_str());
}

void refusals_without_a_judgement()
{
    make_fixture(nullptr, nullptr);
    // Wine differs from Windows here: it reports the user running it as the owner of every file, so a
    // file made by an administrator cannot be had, and this one is refused for its owner.
    std::string read;
    std::wstring reason = machine_file_trust::read_trusted_file(FILE_PATH.c_str(), 4096, &read);
    std::wprintf(L"a file written by the user under Wine: %ls\n", reason.c_str());
    check(reason.find(FILE_PATH + L": its folder") == 0 &&
              reason.find(L"not by Administrators or SYSTEM") != std::wstring::npos && read.empty(),
          L"a folder and file the user made are refused, naming them", reason);

    {
        machine_file_trust::HeldFile unjudged(FILE_PATH, user_stands_in_for_administration);
        check(!unjudged.read(4096, &read).empty() && read.empty(), L"no read without a judgement", L"it was read");
    }
    {
        machine_file_trust::HeldFile small(FILE_PATH, user_stands_in_for_administration);
        reason = small.open_and_judge();
        const std::wstring too_large = reason.empty() ? small.read(CONTENTS.size() - 1, &read) : reason;
        check(too_large.find(L"too large") != std::wstring::npos, L"a file larger than allowed", too_large);
    }

    const std::wstring missing = FOLDER + L"\\missing.conf";
    reason = machine_file_trust::HeldFile(missing, user_stands_in_for_administration).open_and_judge();
    check(reason == missing + L": it cannot be opened (error 2)", L"a missing file is refused", reason);
    remove_fixture();
    reason = machine_file_trust::HeldFile(missing, user_stands_in_for_administration).open_and_judge();
    check(reason.find(L"its folder " + FOLDER + L" is refused (it cannot be opened") != std::wstring::npos,
          L"a missing folder is refused", reason);
}

// A link (reparse point) is judged as itself, never followed: the file's, or the folder's.
void links_are_refused()
{
    const std::wstring target = FOLDER + L"-target";
    struct Link {
        const wchar_t* name;
        std::wstring link;
        std::wstring target;
        DWORD flags;
        std::wstring reason_part;
    };
    const Link links[] = {
        {L"the file is a link", FILE_PATH, target + L"\\deployment.conf", 0, L"deployment.conf: it is a link"},
        {L"the folder is a link", FOLDER, target, SYMBOLIC_LINK_FLAG_DIRECTORY,
         L"deployment.conf: its folder " + FOLDER + L" is refused (it is a link"},
    };
    for (const Link& test : links) {
        CreateDirectoryW(target.c_str(), nullptr);
        write_file(target + L"\\deployment.conf", CONTENTS);
        if (test.flags == 0) {  // the folder stays; the file's place is left for the link
            make_fixture(nullptr, nullptr);
            DeleteFileW(FILE_PATH.c_str());
        }
        CreateSymbolicLinkW(test.link.c_str(), test.target.c_str(),
                            test.flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
        const DWORD attributes = GetFileAttributesW(test.link.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            // Wine differs from Windows: it makes no symbolic links (reparse points) for a program.
            std::wprintf(L"WINE: %ls: CreateSymbolicLinkW made no link here (attributes %lx); not judged\n", test.name,
                         attributes);
        } else {
            const std::wstring reason =
                machine_file_trust::HeldFile(FILE_PATH, user_stands_in_for_administration).open_and_judge();
            check(reason.find(test.reason_part) == FOLDER.size() + 1, test.name, reason);
        }
        RemoveDirectoryW(test.link.c_str());
        DeleteFileW(test.link.c_str());
        DeleteFileW((target + L"\\deployment.conf").c_str());
        RemoveDirectoryW(target.c_str());
        remove_fixture();
    }
}

void judge_real_files()
{
    own_sid_text = own_sid();
    check(!own_sid_text.empty(), L"the user's SID", L"cannot be read");
    for (const RealCase& test : REAL_CASES)
        judge_real_case(test);
    judged_file_is_held();
    links_are_refused();
    refusals_without_a_judgement();
    remove_fixture();
}

}  // namespace

int main()
{
    for (const Case& test : CASES)
        judge(test);
    judge_callback_entry();
    judge_real_files();
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}
