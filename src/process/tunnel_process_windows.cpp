/*
 * Runs one console program on Windows through QProcess and feeds its output into the two captures.
 * start() resolves a full path, launches the program suspended, puts it into a process-wide job
 * object and only then lets it run; a failure before that point throws and leaves no process_.
 * Afterwards a handle of its own, kept in Native, lets has_exited() see the end without waiting
 * for QProcess to process events. The destructor kills a program that is still running, waits for
 * it and reaps it.
 */
#include "process/tunnel_process.h"

#include "process/windows_program_search.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

#include <stdexcept>

#include <windows.h>

namespace {

// The deployment settings stay with this program: ss-local reads what it needs from its file.
constexpr const char* PRIVATE_VARIABLES[] = {"VEXMORA_VPN_PASSWORD", "VEXMORA_VPN_HOST"};

[[noreturn]] void fail(const QString& description)
{
    throw std::runtime_error(description.toStdString());
}

// Every ss-local joins this job; the job dies with the program and takes its processes along.
HANDLE kill_on_close_job()
{
    // Made once, on the first call; a null result is kept too. No code closes the handle: Windows
    // does so when this program ends, however it ends, and that closing triggers the limit.
    static const HANDLE job = [] {
        HANDLE created = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        // Without the limit the job would end nothing, so a job that refuses it is dropped and
        // reported as null.
        if (created && !SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(created);
            created = nullptr;
        }
        return created;
    }();
    return job;
}

QString full_program_path(const QString& program)
{
    const QString path = windows_program_search::find(
        program,
        windows_program_search::directories(QCoreApplication::applicationDirPath(), qEnvironmentVariable("PATH")));
    if (path.isEmpty())
        fail(QStringLiteral("%1 is neither in %2 nor in an absolute directory of PATH")
                 .arg(program, QDir::toNativeSeparators(QCoreApplication::applicationDirPath())));
    return path;
}

QProcessEnvironment child_environment()
{
    // A copy: the removals below reach the child only, not this program's own environment.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : PRIVATE_VARIABLES)
        environment.remove(QLatin1String(name));
    return environment;
}

}  // namespace

struct TunnelProcess::Native {
    // An owned duplicate, null until start() has got the process running.
    HANDLE process = nullptr;
    // Filled in by CreateProcess while QProcess starts the program; only read right after.
    PROCESS_INFORMATION* created = nullptr;
    // A member because CreateProcess reads it through a bare pointer while QProcess starts the
    // program.
    std::wstring application;
    ~Native()
    {
        if (process)
            CloseHandle(process);
    }
};

const char TunnelProcess::PROGRAM_FILE_NAME[] = "ss-local.exe";

QString TunnelProcess::find_plugin(const QString&)
{
    return QString();
}

TunnelProcess::TunnelProcess() : native_(std::make_unique<Native>()) {}

TunnelProcess::~TunnelProcess()
{
    // Null when start() was never called or failed.
    if (!process_)
        return;
    if (!has_exited()) {
        kill();
        wait_for_exit(QDeadlineTimer::Forever);
    }
    reap();
}

void TunnelProcess::start(const QString& program, const QStringList& arguments)
{
    const HANDLE job = kill_on_close_job();
    if (!job)
        fail(QStringLiteral("cannot create the job object that ends ss-local with this program (error %1)")
                 .arg(GetLastError()));
    const QString path = full_program_path(program);
    native_->application = path.toStdWString();
    // If this is still null after the start, the modifier below never ran.
    native_->created = nullptr;

    process_ = std::make_unique<QProcess>();
    process_->setInputChannelMode(QProcess::ForwardedInputChannel);
    process_->setProcessEnvironment(child_environment());
    // The full path as the application name: CreateProcess then searches nowhere. The process
    // starts suspended and runs only once it is in the job, so nothing it starts can escape.
    process_->setCreateProcessArgumentsModifier([native = native_.get()](QProcess::CreateProcessArguments* args) {
        // Added to the flags QProcess has already chosen, which must stay.
        args->flags |= CREATE_NO_WINDOW | CREATE_SUSPENDED;
        args->applicationName = native->application.c_str();
        native->created = args->processInformation;
    });
    QObject::connect(process_.get(), &QProcess::readyReadStandardOutput, this, [this] {
        const QByteArray bytes = process_->readAllStandardOutput();
        stdout_capture_.feed(bytes.constData(), bytes.size());
    });
    QObject::connect(process_.get(), &QProcess::readyReadStandardError, this, [this] {
        const QByteArray bytes = process_->readAllStandardError();
        stderr_capture_.feed(bytes.constData(), bytes.size());
    });
    process_->start(path, arguments);
    if (!process_->waitForStarted(-1) || !native_->created) {
        // Read before the reset, which destroys the object holding the text.
        const QString reason = process_->errorString();
        process_.reset();
        fail(QStringLiteral("cannot start %1: %2").arg(path, reason));
    }
    // Copied because the structure belongs to QProcess; the handles in the copy are not closed
    // here.
    const PROCESS_INFORMATION created = *native_->created;
    native_->created = nullptr;
    // A process that cannot be put in the job never runs a single instruction.
    const auto stop_and_fail = [this, &created, &path](const char* what) {
        // Taken first, since the calls below may overwrite it. `what` has its own %1 for the path:
        // "resume %1" becomes "cannot resume C:\x\ss-local.exe (error 5)".
        const DWORD error = GetLastError();
        TerminateProcess(created.hProcess, 1);
        process_->waitForFinished(-1);
        process_.reset();
        fail(QStringLiteral("cannot %1 (error %2); it was stopped before it ran")
                 .arg(QString::fromLatin1(what).arg(path))
                 .arg(error));
    };
    if (!AssignProcessToJobObject(job, created.hProcess))
        stop_and_fail("put %1 into the job object that ends it with this program");
    // ResumeThread returns the previous suspend count, so 1 is the normal answer here and
    // 0xFFFFFFFF means failure.
    if (ResumeThread(created.hThread) == static_cast<DWORD>(-1))
        stop_and_fail("resume %1");
    pid_ = process_->processId();
    // The duplicate stays valid after QProcess closes its own handle. SYNCHRONIZE is what the wait
    // in has_exited() needs.
    DuplicateHandle(GetCurrentProcess(), created.hProcess, GetCurrentProcess(), &native_->process,
                    SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
}

bool TunnelProcess::has_exited()
{
    // Once true, the answer stays true; having no process counts as exited.
    if (exited_ || !process_ || process_->state() == QProcess::NotRunning)
        return exited_ = true;
    // A timeout of 0 only polls.
    exited_ = native_->process && WaitForSingleObject(native_->process, 0) == WAIT_OBJECT_0;
    return exited_;
}

bool TunnelProcess::wait_for_exit(const QDeadlineTimer& deadline)
{
    const int msecs = deadline.isForever() ? -1 : static_cast<int>(deadline.remainingTime());  // rounded up
    // The first check also keeps a null process_ from being dereferenced; the last catches an end
    // that waitForFinished did not report.
    return has_exited() || process_->waitForFinished(msecs) || has_exited();
}

void TunnelProcess::terminate()
{
    // QProcess::terminate only posts WM_CLOSE, which a console program never reads.
    kill();
}

void TunnelProcess::read_remaining_output(int)
{
    reap();
    // Picks up what the readyRead handlers have not delivered; process_ must exist.
    const QByteArray out = process_->readAllStandardOutput();
    stdout_capture_.feed(out.constData(), out.size());
    const QByteArray err = process_->readAllStandardError();
    stderr_capture_.feed(err.constData(), err.size());
}
