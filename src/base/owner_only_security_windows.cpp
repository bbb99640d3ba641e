/*
 * Builds a security descriptor around the user SID in this process's token, and compares the token
 * users of two processes. The constructor reads the token into user_, builds a one-entry list in
 * acl_ and ties both to descriptor_, which attributes_ points to. These are pointers into the
 * object's own members, so the object must outlive every use of what attributes() and user()
 * return.
 */
#include "base/owner_only_security_windows.h"

#include <QString>

#include <stdexcept>

namespace {

QString windows_error(DWORD code)
{
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // System messages end in a line break, which trimmed() drops. A code without a message is
    // shown by its number.
    QString message = length ? QString::fromWCharArray(text, static_cast<int>(length)).trimmed()
                             : QStringLiteral("error %1").arg(code);
    LocalFree(text);
    return message;
}

[[noreturn]] void throw_error(DWORD code)
{
    throw std::runtime_error(
        QStringLiteral("cannot build an owner-only access list: %1").arg(windows_error(code)).toStdString());
}

[[noreturn]] void throw_last_error()
{
    throw_error(GetLastError());
}

// The TOKEN_USER of the process's token; empty when it cannot be read.
std::vector<BYTE> token_user(HANDLE process)
{
    std::vector<BYTE> user;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return user;
    DWORD size = 0;
    // This call has no buffer and is expected to fail: it only reports the size needed, which
    // covers the TOKEN_USER and the SID it points to.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user.resize(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size))
        user.clear();
    CloseHandle(token);
    return user;
}

}  // namespace

OwnerOnlySecurity::OwnerOnlySecurity() : user_(token_user(GetCurrentProcess()))
{
    if (user_.empty())
        throw_last_error();
    PSID sid = user();
    // Room for a single entry. ACCESS_ALLOWED_ACE already contains the first four bytes of the
    // SID, so the sum is slightly more than the list needs.
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    // The chain stops at the first call that fails, so the last error still belongs to that call
    // when it is thrown.
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        throw_last_error();
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
}

PSID OwnerOnlySecurity::user() const
{
    return reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
}

bool process_is_current_users(HANDLE process)
{
    const std::vector<BYTE> theirs = token_user(process);
    const std::vector<BYTE> ours = token_user(GetCurrentProcess());
    // A token that cannot be read, on either side, counts as another user.
    return !theirs.empty() && !ours.empty() &&
           EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid);
}
