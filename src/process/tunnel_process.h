#pragma once

#include "process/output_capture.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;
class QSocketNotifier;

// One started `ss-local`: its output read continuously into two bounded captures, waits that end
// as soon as the process does, and a non-blocking check whether it has exited. On Linux the child
// gets SIGTERM when this program dies, on Windows it is killed with the program's job object.
// Failures are thrown as std::runtime_error.
class TunnelProcess : public QObject {
    Q_OBJECT

public:
    // The tunnel program's file name on this system.
    static const char PROGRAM_FILE_NAME[];
    // The full path of the program of the SIP003 plugin `name` (config::plugin_programs), found as
    // the tunnel program is (or under the "ss-" name Debian gives some); empty when there is none
    // (always on Windows, whose tunnel program starts no plugins).
    static QString find_plugin(const QString& name);

    TunnelProcess();
    // Stops a process that still runs and reaps it, so that none outlives its handle.
    ~TunnelProcess() override;

    void start(const QString& program, const QStringList& arguments);
    qint64 pid() const { return pid_; }

    // Whether the process has exited, tested without waiting.
    bool has_exited();
    // Blocks until the process exits or the deadline passes, reading its output meanwhile. True
    // when it has exited.
    bool wait_for_exit(const QDeadlineTimer& deadline);
    // Asks the process to end: SIGTERM; on Windows, where a console program never reads the close
    // message that a polite request posts, the process is terminated.
    void terminate();
    void kill();

    // After exit: whether it ended with a non-zero status or through a signal.
    bool exited_with_failure();
    // After exit: reads what is left in the pipes, up to their end; throws when that takes longer
    // than `msecs` (a grandchild may hold them open).
    void read_remaining_output(int msecs);

    const OutputCapture& standard_output() const { return stdout_capture_; }
    const OutputCapture& standard_error() const { return stderr_capture_; }

private:
    struct Native;  // the platform's own handles: our output pipes on POSIX, the process handle on Windows
    std::unique_ptr<QProcess> process_;
    std::unique_ptr<Native> native_;
    qint64 pid_ = 0;
    bool exited_ = false;
    OutputCapture stdout_capture_;
    OutputCapture stderr_capture_;

    void reap();
};
