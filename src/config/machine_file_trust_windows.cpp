/*
 * Judges whether a Windows file and the folder that holds it can be changed only by accounts that
 * pass an `administers` test, and reads the file if so. read_trusted_file runs the whole course: a
 * HeldFile opens and judges the folder, then the file, and then copies out the bytes. The judging
 * and reading steps answer with text, where an empty string means success and anything else is the
 * reason for refusal. The handles stay open until the HeldFile is destroyed, so the bytes come
 * from the very file that was judged, not from whatever the path names later.
 */
#include "config/machine_file_trust_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <utility>

namespace machine_file_trust {

namespace {

// Rights that let a holder change what a file says (or, on a folder, what it holds), replace or
// remove it, or change who may do so.
constexpr ACCESS_MASK CHANGING_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// Used for messages only. A SID that cannot be resolved to a name is shown in its S-1-... text
// form instead.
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

std::wstring error_text(const wchar_t* what, DWORD error)
{
    return std::wstring(what) + L" (error " + std::to_wstring(error) + L")";
}

// Opens without following a link, so that what is judged is the entry itself, and keeps others
// from renaming, removing or (a file) writing it while it is held.
HANDLE open_entry(const std::wstring& path, DWORD access, DWORD sharing, DWORD flags)
{
    return CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING, flags | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

// Empty when the entry is a plain file (or a plain folder, when `folder`); otherwise what it is.
std::wstring kind_problem(HANDLE handle, bool folder)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info))
        return error_text(L"it cannot be examined", GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return L"it is a link (reparse point)";
    const bool is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (is_folder != folder)
        return folder ? L"it is not a folder" : L"it is not a regular file";
    return std::wstring();
}

// The kind comes first, because the owner and access list of a link say nothing about its target.
// Both are then read through the handle, so they belong to the object that was opened.
std::wstring judge_handle(HANDLE handle, bool folder, Administers administers)
{
    if (std::wstring problem = kind_problem(handle, folder); !problem.empty())
        return problem;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS)
        return error_text(L"its owner and access list cannot be read", error);
    // The descriptor was allocated by GetSecurityInfo; the reason is a string of its own, so it
    // outlives the LocalFree.
    std::wstring reason = judge_security(descriptor, administers);
    LocalFree(descriptor);
    return reason;
}

void close(HANDLE* handle)
{
    if (*handle != INVALID_HANDLE_VALUE)
        CloseHandle(*handle);
    *handle = INVALID_HANDLE_VALUE;
}

}  // namespace

// Compares SIDs, not names, since Windows translates account names. A person's own account does
// not match, even as a member of Administrators.
bool administers_machine(PSID sid)
{
    return IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid);
}

std::wstring judge_security(PSECURITY_DESCRIPTOR descriptor, Administers administers)
{
    PSID owner = nullptr;
    BOOL owner_defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted) || !owner)
        return L"it has no owner";
    // The owner counts whatever the list grants, since an owner may normally rewrite the list.
    if (!administers(owner))
        return L"it is owned by " + account_name(owner) + L", not by Administrators or SYSTEM";

    BOOL has_dacl = FALSE;
    PACL dacl = nullptr;
    BOOL dacl_defaulted = FALSE;
    if (!GetSecurityDescriptorDacl(descriptor, &has_dacl, &dacl, &dacl_defaulted))
        return L"its access list cannot be read";
    // A missing list grants everyone full access, whereas a list with no entries grants nobody
    // anything and passes the loop below.
    if (!has_dacl || !dacl)
        return L"it has no access list, so everyone may change it";
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, index, reinterpret_cast<void**>(&header)))
            return L"its access list cannot be read";
        if (header->AceFlags & INHERIT_ONLY_ACE)
            continue;  // applies to what a directory holds, not to the file itself
        // Denials only take rights away. Skipping them can only make the verdict stricter: a grant
        // that an earlier denial cancels is still refused.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            // Object and callback entries have their own layouts; one that may grant anything is not judged here.
            return L"its access list holds an entry of a kind this program does not accept";
        }
        const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
        // The SID lies inside the entry, starting at SidStart; this layout holds only because the
        // type was checked above.
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        // One shared bit is enough. Read and execute (0x1200A9) shares none and passes for any
        // account; with FILE_WRITE_DATA (0x2) added, the account must pass `administers`.
        if ((ace->Mask & CHANGING_RIGHTS) && !administers(sid))
            return L"it may be changed by " + account_name(sid);
    }
    return std::wstring();
}

HeldFile::HeldFile(std::wstring path, Administers administers) : path_(std::move(path)), administers_(administers)
{
    // For C:\data\app.conf the folder is C:\data; a bare app.conf gives the current directory.
    const std::size_t separator = path_.find_last_of(L"\\/");
    folder_path_ = separator == std::wstring::npos ? std::wstring(L".") : path_.substr(0, separator);
}

HeldFile::~HeldFile()
{
    close(&file_);
    close(&folder_);
}

std::wstring HeldFile::open_and_judge()
{
    std::wstring reason = judge_folder();
    if (reason.empty())
        reason = judge_file();
    // Set only when folder and file both passed; read() refuses without it.
    judged_ = reason.empty();
    return reason.empty() ? reason : path_ + L": " + reason;
}

// The folder first, held so that the name the file is opened by still leads through it.
std::wstring HeldFile::judge_folder()
{
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS, and GetSecurityInfo needs
    // READ_CONTROL on the handle.
    folder_ = open_entry(folder_path_, READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         FILE_FLAG_BACKUP_SEMANTICS);
    const std::wstring reason = folder_ == INVALID_HANDLE_VALUE ? error_text(L"it cannot be opened", GetLastError())
                                                                : judge_handle(folder_, true, administers_);
    return reason.empty() ? reason : L"its folder " + folder_path_ + L" is refused (" + reason + L")";
}

std::wstring HeldFile::judge_file()
{
    // Sharing for reading only makes the open fail while somebody has the file open for writing,
    // and keeps new writers out until the handle closes.
    file_ = open_entry(path_, GENERIC_READ, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL);
    if (file_ == INVALID_HANDLE_VALUE)
        return error_text(L"it cannot be opened", GetLastError());
    return judge_handle(file_, false, administers_);
}

std::wstring HeldFile::read(std::size_t max_size, std::string* contents)
{
    if (!judged_)
        return path_ + L": it has not been judged";
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file_, &size))
        return path_ + L": " + error_text(L"its size cannot be read", GetLastError());
    // Checked before the buffer is allocated. The limit itself is allowed: with 65536, a file of
    // 65536 bytes is read and one of 65537 refused.
    if (static_cast<unsigned long long>(size.QuadPart) > max_size)
        return path_ + L": it is too large to be a settings file";
    contents->assign(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t done = 0;
    // A read may return less than asked: if 60 of 100 bytes arrive, the next round asks for 40 at
    // offset 60. An empty file skips the loop and succeeds.
    while (done < contents->size()) {
        DWORD got = 0;
        if (!ReadFile(file_, contents->data() + done, static_cast<DWORD>(contents->size() - done), &got, nullptr))
            return path_ + L": " + error_text(L"it cannot be read", GetLastError());
        if (got == 0)
            break;  // shorter than it said: what is there is all there is
        done += got;
    }
    // Cuts off the zero filling that a short file leaves at the end.
    contents->resize(done);
    return std::wstring();
}

std::wstring read_trusted_file(const wchar_t* path, std::size_t max_size, std::string* contents)
{
    HeldFile file(path);
    // On a refusal here `contents` is left untouched.
    if (std::wstring reason = file.open_and_judge(); !reason.empty())
        return reason;
    return file.read(max_size, contents);
}

}  // namespace machine_file_trust
