#include "process/tunnel_process.h"

#include "config/plugin.h"
#include "process/child_launch.h"

#include <QFile>
#include <QProcess>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace {

constexpr qint64 POLL_SLICE_NS = qint64{10} * 1000 * 1000;
constexpr qint64 READ_BUDGET_BYTES = 1 << 20;  // per wake-up, so a flood cannot starve the GUI

// How long one poll may wait: a slice, or less when the deadline comes first.
qint64 poll_wait_ns(const QDeadlineTimer& deadline)
{
    return deadline.isForever() ? POLL_SLICE_NS : qMin(deadline.remainingTimeNSecs(), POLL_SLICE_NS);
}

std::runtime_error system_error(const char* what)
{
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The child's stdout and stderr go to pipes of our own rather than QProcess's: QProcess's blocking
// waits read its pipes until they are quiet, which never happens while a child floods its output.
// Our pipes are read in bounded slices, so every wait ends on time.
class ChildProcess : public QProcess {
public:
    ChildProcess(int stdout_fd, int stderr_fd) : stdout_fd_(stdout_fd), stderr_fd_(stderr_fd), parent_pid_(getpid()) {}

protected:
    // Runs in the child between fork and exec: async-signal-safe calls only.
    void setupChildProcess() override
    {
        ::dup2(stdout_fd_, STDOUT_FILENO);
        ::dup2(stderr_fd_, STDERR_FILENO);
#ifdef Q_OS_LINUX
        // A killed program must not leave its ss-local holding the local port.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent_pid_)
            ::_exit(127);
#endif
    }

private:
    int stdout_fd_;
    int stderr_fd_;
    pid_t parent_pid_;
};

}  // namespace

struct TunnelProcess::Native {
    struct Stream {
        int read_fd = -1;
        int write_fd = -1;
        OutputCapture* capture = nullptr;
        std::unique_ptr<QSocketNotifier> notifier;
    };
    std::array<Stream, 2> streams;

    ~Native()
    {
        for (Stream& stream : streams) {
            stream.notifier.reset();
            close_fd(stream.read_fd);
            close_fd(stream.write_fd);
        }
    }

    static void close_fd(int& fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // Reads what the pipe holds, at most `budget` bytes. Returns false once the pipe has reached its end.
    static bool drain(Stream& stream, qint64 budget)
    {
        char buffer[65536];
        while (stream.read_fd >= 0 && budget > 0) {
            const ssize_t count = ::read(stream.read_fd, buffer, sizeof buffer);
            if (count > 0) {
                stream.capture->feed(buffer, count);
                budget -= count;
            } else if (count < 0 && errno == EINTR) {
                continue;
            } else if (count < 0 && errno == EAGAIN) {
                return true;
            } else {
                stream.notifier.reset();
                close_fd(stream.read_fd);
                return false;
            }
        }
        return stream.read_fd >= 0;
    }

    bool all_closed() const { return streams[0].read_fd < 0 && streams[1].read_fd < 0; }

    // Waits up to `nsecs` for output and reads it. Returns at once when both pipes are closed.
    // Nanoseconds, so that a wait for a deadline ends on it rather than up to a millisecond late.
    void poll_and_drain(qint64 nsecs)
    {
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        for (const Stream& stream : streams)
            if (stream.read_fd >= 0)
                fds[count++] = pollfd{stream.read_fd, POLLIN, 0};
        const timespec timeout{static_cast<time_t>(nsecs / 1000000000), static_cast<long>(nsecs % 1000000000)};
        if (::ppoll(count == 0 ? nullptr : fds.data(), count, &timeout, nullptr) <= 0 || count == 0)
            return;
        for (Stream& stream : streams)
            drain(stream, READ_BUDGET_BYTES);
    }
};

const char TunnelProcess::PROGRAM_FILE_NAME[] = "ss-local";

// Each of the plugin's programs by its own name, then by the "ss-" name Debian gives some (v2ray-plugin
// is ss-v2ray-plugin there), while links name them as upstream does.
QString TunnelProcess::find_plugin(const QString& name)
{
    // A name looked up in PATH's absolute entries, never a path.
    if (!config::is_program_name(name))
        return QString();
    for (const QString& program : config::plugin_programs(name)) {
        for (const QString& candidate : {program, QStringLiteral("ss-") + program}) {
            if (QString found = child_launch::find_program(candidate); !found.isEmpty())
                return found;
        }
    }
    return QString();
}

TunnelProcess::TunnelProcess() : native_(std::make_unique<Native>())
{
    native_->streams[0].capture = &stdout_capture_;
    native_->streams[1].capture = &stderr_capture_;
}

TunnelProcess::~TunnelProcess()
{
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
    const QString executable = child_launch::find_program(program);
    if (executable.isEmpty())
        throw std::runtime_error(
            QStringLiteral("cannot start %1: not found in any absolute directory of PATH").arg(program).toStdString());
    for (Native::Stream& stream : native_->streams) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw system_error("cannot create a pipe");
        stream.read_fd = fds[0];
        stream.write_fd = fds[1];
        ::fcntl(stream.read_fd, F_SETFL, ::fcntl(stream.read_fd, F_GETFL) | O_NONBLOCK);
    }
    process_ = std::make_unique<ChildProcess>(native_->streams[0].write_fd, native_->streams[1].write_fd);
    process_->setProcessEnvironment(child_launch::environment());
    process_->setInputChannelMode(QProcess::ForwardedInputChannel);
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->setStandardErrorFile(QProcess::nullDevice());
    process_->start(executable, arguments);
    const bool started = process_->waitForStarted(-1);
    for (Native::Stream& stream : native_->streams)
        Native::close_fd(stream.write_fd);
    if (!started) {
        const QString reason = process_->errorString();
        process_.reset();
        throw std::runtime_error(QStringLiteral("cannot start %1: %2").arg(program, reason).toStdString());
    }
    pid_ = process_->processId();
    for (Native::Stream& stream : native_->streams) {
        stream.notifier = std::make_unique<QSocketNotifier>(stream.read_fd, QSocketNotifier::Read);
        Native::Stream* watched = &stream;
        QObject::connect(stream.notifier.get(), &QSocketNotifier::activated, this,
                         [watched] { Native::drain(*watched, READ_BUDGET_BYTES); });
    }
}

bool TunnelProcess::has_exited()
{
    if (exited_ || !process_)
        return true;
    siginfo_t info{};
    const int result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    // ECHILD: Qt has already reaped it.
    exited_ = (result == 0 && info.si_pid != 0) || (result != 0 && errno == ECHILD);
    return exited_;
}

bool TunnelProcess::wait_for_exit(const QDeadlineTimer& deadline)
{
    while (!has_exited()) {
        if (deadline.hasExpired())
            return false;
        native_->poll_and_drain(poll_wait_ns(deadline));
    }
    return true;
}

void TunnelProcess::terminate()
{
    if (has_exited())
        return;
    process_->terminate();
    // A stopped ss-local (SIGSTOP) would hold the SIGTERM until the kill: let it act on it now.
    ::kill(static_cast<pid_t>(process_->processId()), SIGCONT);
}

void TunnelProcess::read_remaining_output(int msecs)
{
    const QDeadlineTimer deadline(msecs, Qt::PreciseTimer);
    for (Native::Stream& stream : native_->streams)
        Native::drain(stream, READ_BUDGET_BYTES);
    while (!native_->all_closed()) {
        if (deadline.hasExpired())
            throw std::runtime_error(
                QStringLiteral("reading the output of ss-local did not finish within %1 ms").arg(msecs).toStdString());
        native_->poll_and_drain(poll_wait_ns(deadline));
    }
}
