#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A short-lived helper program (gsettings) run to its end. It is spawned with posix_spawn, which
// does not copy this process the way fork() does: the proxy switch runs the tool three or four
// times per click, and copying a Qt program's address space cost more than a third of each run.
struct ToolRun {
    enum class End { Exited, Signalled, TimedOut };
    End end = End::Exited;
    int code = 0;  // the exit status, or the signal that ended it (SIGKILL after a timeout)
    qint64 pid = 0;
    QByteArray output;        // its standard output, when captured (at most MAX_CAPTURED_BYTES)
    QByteArray error_output;  // its standard error, always captured (at most MAX_CAPTURED_BYTES)
};

inline constexpr qint64 MAX_CAPTURED_BYTES = qint64{64} * 1024;

// Runs `program` (found in an absolute PATH entry, see child_launch) with `arguments` and the
// environment of this process without the deployment variables, in the locale C.UTF-8 (LC_ALL): what
// it prints is UTF-8. Its standard output is captured
// when `capture_output` is set and otherwise shared with ours; its standard error is always
// captured, so that what it says reaches the log only inside our own lines. After `timeout_ms` it
// is killed. Throws std::runtime_error when it cannot start (also when it is not found).
ToolRun run_tool(const QString& program, const QStringList& arguments, bool capture_output, int timeout_ms);

// Whether a run that ends with a signal or a status other than 0 has failed.
enum class ToolStatus { Checked, Ignored };

// Runs `program` as run_tool does, after flushing our standard output, which the tool may share.
// Throws std::runtime_error "<program> <arguments>: <why>" when it cannot start, gives no answer
// within `timeout_ms` or, with ToolStatus::Checked, ends with a signal or a status other than 0; the
// start of what it said on standard error follows in brackets. Returns its standard output when
// `capture_output` is set.
QByteArray run_tool_to_end(const QString& program, const QStringList& arguments, bool capture_output, ToolStatus status,
                           int timeout_ms);
