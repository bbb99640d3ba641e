// Judges owners and access lists of a machine-wide settings file with machine_file_trust, under
// Wine. The security descriptors are built from SDDL in memory, so that owners Wine cannot give a
// file (it reports every file as owned by the user running it) are judged as on Windows; a real
// file in C:\ProgramData is then judged as Wine reports it.
#include "config/machine_file_trust_windows.h"

#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <string>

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

void judge_real_files()
{
    const wchar_t* directory = L"C:\\ProgramData\\vexmora-trust-test";
    const wchar_t* path = L"C:\\ProgramData\\vexmora-trust-test\\deployment.conf";
    CreateDirectoryW(directory, nullptr);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    check(file != INVALID_HANDLE_VALUE, L"create a file in C:\\ProgramData", L"CreateFileW failed");
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    // Wine differs from Windows here: it reports the user running it as the owner of every file, so a
    // file made by an administrator cannot be had, and this one is refused for its owner.
    const std::wstring reason = machine_file_trust::judge_file(path);
    std::wprintf(L"a file written by the user under Wine: %ls\n", reason.c_str());
    check(reason.find(path) == 0 && reason.find(L"not by Administrators or SYSTEM") != std::wstring::npos,
          L"a file the user made is refused, naming it", reason);

    const std::wstring missing = machine_file_trust::judge_file(L"C:\\ProgramData\\vexmora-trust-test\\missing.conf");
    check(missing.find(L"cannot be read") != std::wstring::npos, L"a missing file is refused", missing);
    DeleteFileW(path);
    RemoveDirectoryW(directory);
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
