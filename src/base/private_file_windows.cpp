// Writing a private file on Windows: created under an owner-only security descriptor, flushed, then
// moved over the old file.
#include "base/private_file.h"

#include "base/owner_only_security_windows.h"

#include <QDir>
#include <QRandomGenerator>

#include <memory>
#include <stdexcept>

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
