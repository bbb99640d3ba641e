/*
 * Runs ss-local on Windows through QProcess, backed by a native process handle and a job object.
 * start() launches the program, opens the handle and puts the process into the job; output signals
 * feed the two captures while events are processed. has_exited() also asks the handle, because
 * QProcess learns of an exit only when it handles events or waits. reap() closes that gap before
 * the exit code or the last output is read.
 */
#include "tunnel_process.h"

#include <QProcess>

#include <stdexcept>

#include <windows.h>

namespace {

// Every ss-local joins this job; the job dies with the program and takes its processes along.
HANDLE kill_on_close_job()
{
    // Created once, on the first call, and deliberately not closed here: the system closes the
    // handle when the program ends, even by a crash, and that triggers the kill.
    static const HANDLE job = [] {
        HANDLE created = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (created)
            SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return created;
    }();
    return job;
}

}  // namespace

struct TunnelProcess::Native {
    HANDLE process = nullptr;
    ~Native()
    {
        if (process)
            CloseHandle(process);
    }
};

TunnelProcess::TunnelProcess() : native_(std::make_unique<Native>()) {}

TunnelProcess::~TunnelProcess()
{
    // Nothing to end when start() was not called or failed.
    if (!process_)
        return;
    if (!has_exited()) {
        kill();
        wait_for_exit(-1);
    }
    reap();
}

void TunnelProcess::start(const QString& program, const QStringList& arguments)
{
    process_ = std::make_unique<QProcess>();
    process_->setInputChannelMode(QProcess::ForwardedInputChannel);
    process_->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
    QObject::connect(process_.get(), &QProcess::readyReadStandardOutput, this, [this] {
        const QByteArray bytes = process_->readAllStandardOutput();
        stdout_capture_.feed(bytes.constData(), bytes.size());
    });
    QObject::connect(process_.get(), &QProcess::readyReadStandardError, this, [this] {
        const QByteArray bytes = process_->readAllStandardError();
        stderr_capture_.feed(bytes.constData(), bytes.size());
    });
    process_->start(program, arguments);
    // The reason is copied before the reset destroys its source; without a process_ the destructor
    // then has nothing to do.
    if (!process_->waitForStarted(-1)) {
        const QString reason = process_->errorString();
        process_.reset();
        throw std::runtime_error(QStringLiteral("cannot start %1: %2").arg(program, reason).toStdString());
    }
    pid_ = process_->processId();
    // SYNCHRONIZE is for the wait in has_exited(), the other two rights are what joining a job
    // requires.
    native_->process =
        OpenProcess(SYNCHRONIZE | PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid_));
    if (HANDLE job = kill_on_close_job(); job && native_->process)
        AssignProcessToJobObject(job, native_->process);
}

// Once true, the answer stays true; no process at all counts as exited.
bool TunnelProcess::has_exited()
{
    if (exited_ || !process_ || process_->state() == QProcess::NotRunning)
        return exited_ = true;
    exited_ = native_->process && WaitForSingleObject(native_->process, 0) == WAIT_OBJECT_0;
    return exited_;
}

// The last check catches an exit that waitForFinished() did not report.
bool TunnelProcess::wait_for_exit(int msecs)
{
    return has_exited() || process_->waitForFinished(msecs) || has_exited();
}

void TunnelProcess::terminate()
{
    // QProcess::terminate only posts WM_CLOSE, which a console program never reads.
    kill();
}

void TunnelProcess::kill()
{
    if (!has_exited())
        process_->kill();
}

void TunnelProcess::reap()
{
    if (process_ && process_->state() != QProcess::NotRunning)
        process_->waitForFinished(-1);
}

// Needs a successful start(), and blocks until the process has ended.
bool TunnelProcess::exited_with_failure()
{
    reap();
    return process_->exitStatus() == QProcess::CrashExit || process_->exitCode() != 0;
}

// The time limit is unused, as reap() waits for the end. Bytes already fed by the signal handlers
// are gone from QProcess, so nothing is captured twice.
void TunnelProcess::read_remaining_output(int)
{
    reap();
    const QByteArray out = process_->readAllStandardOutput();
    stdout_capture_.feed(out.constData(), out.size());
    const QByteArray err = process_->readAllStandardError();
    stderr_capture_.feed(err.constData(), err.size());
}
