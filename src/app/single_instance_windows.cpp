// One program per user on Windows: a byte-range lock on the file, and a named pipe of this user's.
#include "app/single_instance.h"

#include "base/log.h"
#include "base/owner_only_security_windows.h"

#include <QDir>
#include <QLocalSocket>
#include <QWinEventNotifier>

#include <exception>
#include <memory>
#include <string>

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

// The listening end: named pipe instances of our own rather than QLocalServer's, whose first
// instance does not claim the name (FILE_FLAG_FIRST_PIPE_INSTANCE) and whose access list cannot be
// made protected. Here the first instance fails when anyone already holds the name, every instance
// is this user's alone and refuses remote clients, and one always waits for a client, so that the
// name stays ours while the program listens. A client that connects is handed over as the
// QLocalSocket that QLocalServer would have made of it.
struct SingleInstance::Listener {
    std::wstring path;
    OwnerOnlySecurity security;
    HANDLE pipe = INVALID_HANDLE_VALUE;  // the instance waiting for a client
    OVERLAPPED overlapped{};
    bool connected_at_once = false;  // the client came before the wait began: nothing overlapped
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::unique_ptr<QWinEventNotifier> notifier;

    ~Listener()
    {
        notifier.reset();
        close_waiting();
        CloseHandle(event);
    }

    void close_waiting()
    {
        if (pipe == INVALID_HANDLE_VALUE)
            return;
        DWORD ignored = 0;
        if (!connected_at_once && CancelIo(pipe))
            GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
        CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
    }

    // A new instance waiting for a client; `first`: the one that claims the name. False with the
    // system's error code when it cannot be made.
    bool wait_for_client(bool first, DWORD* error)
    {
        pipe = CreateNamedPipeW(
            path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
            PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0, security.attributes());
        if (pipe == INVALID_HANDLE_VALUE) {
            *error = GetLastError();
            return false;
        }
        ResetEvent(event);
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event;
        connected_at_once = false;
        if (!ConnectNamedPipe(pipe, &overlapped)) {
            const DWORD result = GetLastError();
            connected_at_once = result == ERROR_PIPE_CONNECTED;
            if (connected_at_once)
                SetEvent(event);  // a client came between the two calls
            else if (result != ERROR_IO_PENDING) {
                *error = result;
                close_waiting();
                return false;
            }
        }
        return true;
    }

    // The connected instance, its successor already waiting; INVALID_HANDLE_VALUE when the wait
    // failed (the instance is made anew).
    HANDLE take_client()
    {
        DWORD ignored = 0;
        const bool connected = connected_at_once || GetOverlappedResult(pipe, &overlapped, &ignored, FALSE);
        HANDLE client = pipe;
        pipe = INVALID_HANDLE_VALUE;
        if (!connected) {
            CloseHandle(client);
            client = INVALID_HANDLE_VALUE;
        }
        DWORD error = 0;
        if (!wait_for_client(false, &error))
            log_detail(
                QStringLiteral("Vexmora VPN: no later launch can reach this one any more (error %1)").arg(error));
        return client;
    }

    static constexpr DWORD PIPE_BUFFER_BYTES = 64 * 1024;
};

void SingleInstance::CloseListener::operator()(Listener* listener) const
{
    delete listener;
}

bool SingleInstance::start_listener(QString* error)
{
    std::unique_ptr<Listener, CloseListener> started;
    try {
        started.reset(new Listener);
    } catch (const std::exception& failure) {
        *error = QString::fromUtf8(failure.what());
        return false;
    }
    started->path = (QStringLiteral("\\\\.\\pipe\\") + name).toStdWString();
    DWORD code = 0;
    if (!started->wait_for_client(true, &code)) {
        *error = code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY
                     ? QStringLiteral("another program already holds the pipe's name")
                     : QStringLiteral("cannot create the pipe (error %1)").arg(code);
        return false;
    }
    Listener* waiting = started.get();
    waiting->notifier = std::make_unique<QWinEventNotifier>(waiting->event);
    connect(waiting->notifier.get(), &QWinEventNotifier::activated, this, [this, waiting] {
        const HANDLE client = waiting->take_client();
        if (client == INVALID_HANDLE_VALUE)
            return;
        auto* socket = new QLocalSocket(this);
        socket->setSocketDescriptor(reinterpret_cast<qintptr>(client));
        take_connection(socket);
    });
    listener = std::move(started);
    return true;
}

// Pipes have no directory to keep others out: the program serving the pipe must run as this user.
bool SingleInstance::server_is_own(const QLocalSocket& socket, QString* why)
{
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(socket.socketDescriptor()), &pid)) {
        *why = QStringLiteral("cannot tell which program serves the pipe %1 (error %2)")
                   .arg(socket.serverName())
                   .arg(GetLastError());
        return false;
    }
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    const bool own = process && process_is_current_users(process);
    if (process)
        CloseHandle(process);
    if (!own)
        *why = QStringLiteral("the pipe %1 is served by a program (PID %2) that is not this user's")
                   .arg(socket.serverName())
                   .arg(pid);
    return own;
}
