#include "config/machine_file_trust_windows.h"

#include <aclapi.h>
#include <sddl.h>

namespace machine_file_trust {

namespace {

// Rights that let a holder change what the file says, or who may change it.
constexpr ACCESS_MASK CHANGING_RIGHTS =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

bool is_administration(PSID sid)
{
    return IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid);
}

std::wstring account_name(PSID sid)
{
    wchar_t name[256] = {};
    wchar_t domain[256] = {};
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use{};
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use))
        return domain[0] ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return L"an unknown account";
    std::wstring result(text);
    LocalFree(text);
    return result;
}

}  // namespace

std::wstring judge_security(PSECURITY_DESCRIPTOR descriptor)
{
    PSID owner = nullptr;
    BOOL owner_defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted) || !owner)
        return L"it has no owner";
    if (!is_administration(owner))
        return L"it is owned by " + account_name(owner) + L", not by Administrators or SYSTEM";

    BOOL has_dacl = FALSE;
    PACL dacl = nullptr;
    BOOL dacl_defaulted = FALSE;
    if (!GetSecurityDescriptorDacl(descriptor, &has_dacl, &dacl, &dacl_defaulted))
        return L"its access list cannot be read";
    if (!has_dacl || !dacl)
        return L"it has no access list, so everyone may change it";
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, index, reinterpret_cast<void**>(&header)))
            return L"its access list cannot be read";
        if (header->AceFlags & INHERIT_ONLY_ACE)
            continue;  // applies to what a directory holds, not to the file itself
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            // Object and callback entries have their own layouts; one that may grant anything is not judged here.
            return L"its access list holds an entry of a kind this program does not accept";
        }
        const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        if ((ace->Mask & CHANGING_RIGHTS) && !is_administration(sid))
            return L"it may be changed by " + account_name(sid);
    }
    return std::wstring();
}

std::wstring judge_file(const wchar_t* path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error =
        GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS)
        return std::wstring(path) + L": its owner and access list cannot be read (error " + std::to_wstring(error) +
               L")";
    std::wstring reason = judge_security(descriptor);
    LocalFree(descriptor);
    return reason.empty() ? reason : std::wstring(path) + L": " + reason;
}

}  // namespace machine_file_trust
