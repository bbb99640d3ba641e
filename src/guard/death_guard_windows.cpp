// The guard on Windows: it waits on a handle to the program's process, and reads the program's word
// from a pipe once that process has ended. Its own word, that it holds the lock, is an event the
// program waits on (an anonymous pipe cannot be waited on with a bound). It is started outside the
// job that ends ss-local with the program, and inherits only its handles, named in a handle list.
#include "guard/death_guard.h"

#include "base/log.h"
#include "config/config.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>
#include <QWinEventNotifier>

#include <string>
#include <vector>

#include <windows.h>

#include <shellapi.h>

namespace {

// What the program writes once it has cleaned up; a process that ended without it died.
constexpr char CLEAN_END = 'C';
constexpr int LOCK_RETRY_MS = 50;
// After MODE_OPTION and the common arguments: the program's process handle, the pipe's read end and
// the event of the guard's word.
constexpr int HANDLE_ARGUMENTS = 3;

// An inheritable copy of one of this process's handles (GetCurrentProcess() too); null when it
// cannot be copied.
HANDLE inheritable_copy(HANDLE handle, DWORD access, DWORD options)
{
    HANDLE copy = nullptr;
    if (!handle || !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, access, TRUE, options))
        return nullptr;
    return copy;
}

// The same for a standard handle, which a program without a console may lack.
HANDLE inheritable_standard_handle(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    return handle == INVALID_HANDLE_VALUE ? nullptr : inheritable_copy(handle, 0, DUPLICATE_SAME_ACCESS);
}

QString handle_text(HANDLE handle)
{
    return QString::number(reinterpret_cast<quintptr>(handle));
}

HANDLE handle_from(const QString& text)
{
    return reinterpret_cast<HANDLE>(static_cast<quintptr>(text.toULongLong()));
}

// Windows file names hold no quotes, and none of ours ends in a backslash.
QString quoted(const QString& argument)
{
    return QLatin1Char('"') + argument + QLatin1Char('"');
}

// This program's environment without the deployment variables, as CreateProcessW takes it.
std::wstring environment_block()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QLatin1String(config::HOST_VARIABLE));
    environment.remove(QLatin1String(config::PASSWORD_VARIABLE));
    std::wstring block;
    for (const QString& entry : environment.toStringList())
        block += entry.toStdWString() + L'\0';
    block += L'\0';
    return block;
}

// The handle list that limits what the guard inherits. Empty where the system has none (it then
// inherits every inheritable handle, and only our copies are).
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles))
    {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
            return;
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr, nullptr))
            list_ = list;
        else
            DeleteProcThreadAttributeList(list);
    }
    ~InheritedHandles()
    {
        if (list_)
            DeleteProcThreadAttributeList(list_);
        for (HANDLE handle : handles_)
            CloseHandle(handle);
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

struct DeathGuard::Native {
    HANDLE process = nullptr;  // the guard's
    HANDLE link = nullptr;     // our end of its pipe
    HANDLE word = nullptr;     // set by the guard once it holds the lock
    DWORD pid = 0;
    bool stood_down = false;
    std::unique_ptr<QWinEventNotifier> notifier;
    std::unique_ptr<QWinEventNotifier> late_word;  // only while start() has given up on the word

    ~Native()
    {
        notifier.reset();
        late_word.reset();
        for (HANDLE handle : {process, link, word})
            if (handle)
                CloseHandle(handle);
    }
};

DeathGuard::DeathGuard(QObject* parent) : QObject(parent), native_(std::make_unique<Native>()) {}

DeathGuard::~DeathGuard() = default;

qint64 DeathGuard::pid() const
{
    return native_->pid;
}

bool DeathGuard::start(const QString& program, const QString& marker_path, int socks_port)
{
    SECURITY_ATTRIBUTES not_inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &not_inherited, 0)) {
        log_line(
            QStringLiteral("[WARNING] Guard against sudden death not started: no pipe (error %1)").arg(GetLastError()));
        return false;
    }
    // Its own copies, named in the handle list and closed here once it runs: the pipe's read end, a
    // handle to wait on this process, the event of its word, and our standard output and error where
    // there are any.
    const HANDLE guard_end = inheritable_copy(read_end, 0, DUPLICATE_SAME_ACCESS);
    const HANDLE program_process = inheritable_copy(GetCurrentProcess(), SYNCHRONIZE, 0);
    CloseHandle(read_end);
    native_->word = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE guard_word = inheritable_copy(native_->word, EVENT_MODIFY_STATE, 0);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = inheritable_standard_handle(STD_OUTPUT_HANDLE);
    startup.StartupInfo.hStdError = inheritable_standard_handle(STD_ERROR_HANDLE);
    std::vector<HANDLE> handles;
    for (HANDLE handle :
         {guard_end, program_process, guard_word, startup.StartupInfo.hStdOutput, startup.StartupInfo.hStdError})
        if (handle)
            handles.push_back(handle);
    const InheritedHandles inherited(handles);
    if (!guard_end || !program_process || !guard_word) {
        CloseHandle(write_end);
        log_line(QStringLiteral("[WARNING] Guard against sudden death not started: cannot hand it its handles"));
        return false;
    }
    startup.lpAttributeList = inherited.list();

    const QString native_program = QDir::toNativeSeparators(program);
    std::wstring command = QStringList{quoted(native_program),
                                       QLatin1String(MODE_OPTION),
                                       QString::number(GetCurrentProcessId()),
                                       QString::number(socks_port),
                                       quoted(QDir::toNativeSeparators(QFileInfo(marker_path).absoluteFilePath())),
                                       handle_text(program_process),
                                       handle_text(guard_end),
                                       handle_text(guard_word)}
                               .join(QLatin1Char(' '))
                               .toStdWString();
    const std::wstring application = native_program.toStdWString();
    std::wstring environment = environment_block();
    // A process group of its own (a console's Ctrl+C passes it by), and out of any job this program
    // runs in where the job allows it. ss-local's job is not one of those: only ss-local joins it.
    DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (inherited.list())
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION created{};
    BOOL started =
        CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE, flags | CREATE_BREAKAWAY_FROM_JOB,
                       environment.data(), nullptr, &startup.StartupInfo, &created);
    if (!started && GetLastError() == ERROR_ACCESS_DENIED)
        started = CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                                 nullptr, &startup.StartupInfo, &created);
    if (!started) {
        const DWORD error = GetLastError();
        CloseHandle(write_end);
        log_line(QStringLiteral("[WARNING] Guard against sudden death not started (error %1)").arg(error));
        return false;
    }
    CloseHandle(created.hThread);
    native_->process = created.hProcess;
    native_->pid = created.dwProcessId;
    native_->link = write_end;
    return settle(marker_path);
}

DeathGuard::Word DeathGuard::await_word(int wait_ms)
{
    // Both at once (the word given, then the end) count as the word: the end is reported as it comes.
    const HANDLE events[] = {native_->word, native_->process};
    switch (WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(wait_ms))) {
    case WAIT_OBJECT_0: return Word::Given;
    case WAIT_OBJECT_0 + 1: return Word::GuardEnded;
    default: return Word::NotYet;
    }
}

void DeathGuard::watch_guard()
{
    native_->notifier = std::make_unique<QWinEventNotifier>(native_->process);
    connect(native_->notifier.get(), &QWinEventNotifier::activated, this, &DeathGuard::report_lost);
    if (WaitForSingleObject(native_->word, 0) == WAIT_OBJECT_0)
        return;
    native_->late_word = std::make_unique<QWinEventNotifier>(native_->word);
    connect(native_->late_word.get(), &QWinEventNotifier::activated, this, [this] {
        native_->late_word->setEnabled(false);  // the event stays set
        report_late_word();
    });
}

void DeathGuard::stand_down()
{
    if (!native_->link || native_->stood_down)
        return;
    native_->stood_down = true;
    DWORD written = 0;
    WriteFile(native_->link, &CLEAN_END, 1, &written, nullptr);
}

void DeathGuard::forget_lost_guard()
{
    if (native_->notifier)
        native_->notifier->setEnabled(false);
}

QStringList DeathGuard::guard_arguments(int, char*[])
{
    // The command line as Windows holds it (UTF-16): argv is in the ANSI code page, which cannot
    // carry every user's profile path.
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    QStringList arguments;
    for (int i = 2; words && i < count; ++i)
        arguments << QString::fromWCharArray(words[i]);
    LocalFree(words);
    return arguments;
}

void DeathGuard::detach_from_terminal()
{
    SetConsoleCtrlHandler(nullptr, TRUE);
}

bool DeathGuard::has_program(const QStringList& handles)
{
    if (handles.size() >= HANDLE_ARGUMENTS)
        return true;
    log_detail(QStringLiteral("%1: no program to guard (no handles given)").arg(QLatin1String(MODE_OPTION)));
    return false;
}

void DeathGuard::give_word(const QStringList& handles)
{
    const HANDLE word = handle_from(handles[2]);
    SetEvent(word);
    CloseHandle(word);
}

bool DeathGuard::wait_for_program(const QStringList& handles)
{
    const HANDLE program = handle_from(handles[0]);
    const HANDLE link = handle_from(handles[1]);
    // Blocked here for the program's whole run.
    if (WaitForSingleObject(program, INFINITE) != WAIT_OBJECT_0) {
        log_detail(
            QStringLiteral("%1: no program to guard (error %2)").arg(QLatin1String(MODE_OPTION)).arg(GetLastError()));
        return true;
    }
    // The program has ended: its word is in the pipe, or it never came.
    DWORD available = 0;
    char word = 0;
    DWORD read = 0;
    return PeekNamedPipe(link, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
           ReadFile(link, &word, 1, &read, nullptr) && read == 1 && word == CLEAN_END;
}

DeathGuard::LockState DeathGuard::take_lock(const QString& path, int wait_ms, bool keep)
{
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    const HANDLE file = CreateFileW(native.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LockState::Unusable;
    const QDeadlineTimer deadline(wait_ms < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(wait_ms));
    const DWORD blocking = wait_ms < 0 ? 0 : LOCKFILE_FAIL_IMMEDIATELY;
    for (;;) {
        OVERLAPPED range{};
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | blocking, 0, 1, 0, &range)) {
            if (!keep) {
                UnlockFileEx(file, 0, 1, 0, &range);
                CloseHandle(file);
            }
            return LockState::Taken;  // the guard itself keeps its handle to its end
        }
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION || deadline.hasExpired()) {
            CloseHandle(file);
            return error == ERROR_LOCK_VIOLATION ? LockState::Busy : LockState::Unusable;
        }
        QThread::msleep(LOCK_RETRY_MS);
    }
}
