// Reads and sets the owner and access list of a file under Wine, for the Windows tests:
//   security_probe get PATH         prints the owner and DACL as SDDL ("O:...D:...")
//   security_probe set PATH SDDL    sets the owner and (protected) DACL given in SDDL
//   security_probe user             prints the SID of the user running it
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

int fail(const char* what)
{
    std::fprintf(stderr, "security_probe: %s failed (error %lu)\n", what, GetLastError());
    return 1;
}

int get(const wchar_t* path)
{
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    GetFileSecurityW(path, wanted, nullptr, 0, &size);
    if (size == 0)
        return fail("GetFileSecurityW");
    std::vector<BYTE> descriptor(size);
    if (!GetFileSecurityW(path, wanted, descriptor.data(), size, &size))
        return fail("GetFileSecurityW");
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1, wanted, &text,
                                                              nullptr))
        return fail("ConvertSecurityDescriptorToStringSecurityDescriptorW");
    std::wprintf(L"%ls\n", text);
    LocalFree(text);
    return 0;
}

int set(const wchar_t* path, const wchar_t* sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return fail("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    const bool done = SetFileSecurityW(
        path, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    return done ? 0 : fail("SetFileSecurityW");
}

int user()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return fail("OpenProcessToken");
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return fail("GetTokenInformation");
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return fail("ConvertSidToStringSidW");
    std::wprintf(L"%ls\n", text);
    LocalFree(text);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t* argv[])
{
    if (argc == 3 && std::wcscmp(argv[1], L"get") == 0)
        return get(argv[2]);
    if (argc == 4 && std::wcscmp(argv[1], L"set") == 0)
        return set(argv[2], argv[3]);
    if (argc == 2 && std::wcscmp(argv[1], L"user") == 0)
        return user();
    std::fprintf(stderr, "usage: security_probe get PATH | set PATH SDDL | user\n");
    return 2;
}
