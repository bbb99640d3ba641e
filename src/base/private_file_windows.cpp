// Writing a private file on Windows: created under an owner-only security descriptor, flushed, then
// moved over the old file.
#include "base/private_file.h"

#include <QDir>
#include <QRandomGenerator>

#include <memory>
#include <stdexcept>
#include <vector>

#include <windows.h>

namespace {

[[noreturn]] void fail(const QString& what, const QString& path, const QString& reason)
{
    throw std::runtime_error(QStringLiteral("cannot %1 %2: %3").arg(what, path, reason).toStdString());
}

QString windows_error(DWORD code)
{
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString message = length ? QString::fromWCharArray(text, static_cast<int>(length)).trimmed()
                             : QStringLiteral("error %1").arg(code);
    LocalFree(text);
    return message;
}

// A security descriptor that makes the current user the owner and gives that user, and no one
// else, access. The DACL is protected: nothing inherited from the directory is added to it.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity()
    {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            throw_last_error();
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        const bool queried = GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        const DWORD error = GetLastError();
        CloseHandle(token);
        if (!queried)
            throw_error(error);
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;

        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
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
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<BYTE> user_;
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};

    [[noreturn]] static void throw_error(DWORD code)
    {
        throw std::runtime_error(
            QStringLiteral("cannot build an owner-only access list: %1").arg(windows_error(code)).toStdString());
    }
    [[noreturn]] static void throw_last_error() { throw_error(GetLastError()); }
};

// Six letters or digits, as mkostemp makes them on POSIX, so that remove_abandoned_temporaries
// recognises what a killed write left.
QString random_suffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString suffix;
    for (int i = 0; i < 6; ++i)
        suffix += QLatin1Char(letters[QRandomGenerator::system()->bounded(int(sizeof letters - 1))]);
    return suffix;
}

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace

void write_private_file(const QString& path, const QByteArray& contents, FileLife life)
{
    OwnerOnlySecurity security;
    const QString native_path = QDir::toNativeSeparators(path);
    QString temporary;
    UniqueHandle file;
    // CREATE_NEW: the name is ours alone, never a file or link someone placed there.
    while (!file) {
        temporary = native_path + QLatin1Char('.') + random_suffix();
        HANDLE created = CreateFileW(reinterpret_cast<const wchar_t*>(temporary.utf16()), GENERIC_WRITE, 0,
                                     security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created != INVALID_HANDLE_VALUE)
            file.reset(created);
        else if (GetLastError() != ERROR_FILE_EXISTS)
            fail(QStringLiteral("create a file beside"), path, windows_error(GetLastError()));
    }
    const auto discard = [&](const QString& what, DWORD error) {
        file.reset();
        DeleteFileW(reinterpret_cast<const wchar_t*>(temporary.utf16()));
        fail(what, path, windows_error(error));
    };

    const char* data = contents.constData();
    qint64 left = contents.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(qMin<qint64>(left, 1 << 20));
        if (!WriteFile(file.get(), data, chunk, &written, nullptr) || written == 0)
            discard(QStringLiteral("write"), GetLastError());
        data += written;
        left -= written;
    }
    if (life == FileLife::Lasting && !FlushFileBuffers(file.get()))
        discard(QStringLiteral("write"), GetLastError());
    file.reset();
    // The renamed file keeps its own security descriptor, whatever the one it replaces allowed.
    if (!MoveFileExW(reinterpret_cast<const wchar_t*>(temporary.utf16()),
                     reinterpret_cast<const wchar_t*>(native_path.utf16()),
                     MOVEFILE_REPLACE_EXISTING | (life == FileLife::Lasting ? MOVEFILE_WRITE_THROUGH : 0)))
        discard(QStringLiteral("replace"), GetLastError());
}
