// One program per user on Windows: a byte-range lock on the file, and a pipe name for the socket.
#include "app/single_instance.h"

#include <QDir>

#include <windows.h>

struct SingleInstance::HeldLock {
    HANDLE file = INVALID_HANDLE_VALUE;
    OVERLAPPED range{};

    ~HeldLock()
    {
        UnlockFileEx(file, 0, 1, 0, &range);
        CloseHandle(file);
    }
};

// The lock is a byte range of the file, which Windows releases when the handle closes, also when
// the process is killed. The file itself stays: deleting it could let two launches lock two files.
SingleInstance::Claim SingleInstance::lock_file(const QString& path, LockHandle* held)
{
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    const HANDLE file = CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Claim::Unavailable;
    LockHandle lock(new HeldLock);
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lock->range)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        return error == ERROR_LOCK_VIOLATION ? Claim::HeldByAnother : Claim::Unavailable;
    }
    lock->file = file;
    *held = std::move(lock);
    return Claim::Acquired;
}

void SingleInstance::ReleaseLock::operator()(HeldLock* held) const
{
    delete held;
}

QString SingleInstance::socket_name(const QString& app_dir)
{
    return directory_digest_name(app_dir);
}
