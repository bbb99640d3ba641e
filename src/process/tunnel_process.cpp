// What both systems' tunnel processes do alike, through QProcess.
#include "process/tunnel_process.h"

#include <QProcess>

void TunnelProcess::kill()
{
    if (!has_exited())
        process_->kill();
}

void TunnelProcess::reap()
{
    // The process has exited: QProcess collects its status at once.
    if (process_ && process_->state() != QProcess::NotRunning)
        process_->waitForFinished(-1);
}

bool TunnelProcess::exited_with_failure()
{
    reap();
    return process_->exitStatus() == QProcess::CrashExit || process_->exitCode() != 0;
}
