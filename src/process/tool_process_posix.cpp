// Running a helper program to its end without fork(): posix_spawn, a pidfd to wait on, and a pipe
// for its standard output when that is wanted.
#include "process/tool_process.h"

#include "process/child_launch.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What a tool said on its standard error, shown inside our own log line.
constexpr int SHOWN_TOOL_ERROR_CHARACTERS = 200;

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A descriptor that becomes readable when the process ends (Linux 5.3 and later); invalid elsewhere.
FileDescriptor open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    Q_UNUSED(pid)
    return FileDescriptor();
#endif
}

// The tools print in the locale they are given, and a session in the C locale would turn a host name
// beyond ASCII into question marks or escapes: they run in C.UTF-8, and their output is read as UTF-8.
std::vector<char*> tool_environment()
{
    static char utf8_locale[] = "LC_ALL=C.UTF-8";
    std::vector<char*> environment = child_launch::environment_block();
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [](const char* entry) { return entry && std::strncmp(entry, "LC_ALL=", 7) == 0; }),
                      environment.end());
    environment.insert(environment.end() - 1, utf8_locale);
    return environment;
}

pid_t spawn(const QString& program, const QStringList& arguments, int stdout_fd, int stderr_fd)
{
    const QByteArray executable = QFile::encodeName(child_launch::require_program(program));
    std::vector<std::string> words{program.toStdString()};
    words.reserve(static_cast<size_t>(arguments.size()) + 1);
    for (const QString& argument : arguments)
        words.push_back(argument.toStdString());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
    // The tool starts with every signal unblocked and SIGPIPE at its default, whatever this process
    // has set for itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signal_set;
    sigemptyset(&signal_set);
    posix_spawnattr_setsigmask(&attributes, &signal_set);
    sigaddset(&signal_set, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signal_set);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> environment = tool_environment();
    pid_t pid = 0;
    const int error = posix_spawn(&pid, executable.constData(), &actions, &attributes, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        throw std::runtime_error(program.toStdString() + ": " + std::strerror(error));
    return pid;
}

enum class Read { Data, NothingNow, End };

// Reads what the pipe holds now, keeping at most MAX_CAPTURED_BYTES of it.
Read read_some(int fd, QByteArray* output)
{
    char buffer[4096];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
        const qint64 room = MAX_CAPTURED_BYTES - output->size();
        output->append(buffer, static_cast<int>(qMin<qint64>(room, count)));
        return Read::Data;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN))
        return Read::NothingNow;
    return Read::End;
}

// What is left in the pipe once the tool has ended; a process it left behind may hold the pipe
// open, so this takes only what is there and never waits.
void read_rest(int fd, QByteArray* output)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (read_some(fd, output) == Read::Data) {
    }
}

pid_t reap(pid_t pid, int* status, int options)
{
    pid_t result;
    do
        result = ::waitpid(pid, status, options);
    while (result < 0 && errno == EINTR);
    return result;
}

// One output stream of the tool: the pipe's read end and where its bytes go.
struct CapturedStream {
    FileDescriptor read_end;
    FileDescriptor write_end;
    QByteArray* target = nullptr;
};

void open_pipe(CapturedStream* stream, QByteArray* target)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    stream->read_end.reset(ends[0]);
    stream->write_end.reset(ends[1]);
    stream->target = target;
}

// Waits for the tool to end (or the deadline), draining its pipes meanwhile so that it never
// blocks on a full one. Returns false on the deadline.
bool wait_draining(pid_t pid, const FileDescriptor& pidfd, std::array<CapturedStream, 2>& streams,
                   const QDeadlineTimer& deadline, int* status)
{
    while (reap(pid, status, WNOHANG) == 0) {
        if (deadline.hasExpired())
            return false;
        std::array<pollfd, 3> watched{};
        std::array<CapturedStream*, 3> owner{};
        nfds_t count = 0;
        if (pidfd.valid())
            watched[count++] = {pidfd.get(), POLLIN, 0};
        for (CapturedStream& stream : streams) {
            if (stream.read_end.valid()) {
                owner[count] = &stream;
                watched[count++] = {stream.read_end.get(), POLLIN, 0};
            }
        }
        // Without a pidfd nothing wakes us when the tool ends: look again every millisecond.
        const int wait_ms = static_cast<int>(qMin<qint64>(deadline.remainingTime(), pidfd.valid() ? 1000 : 1));
        if (::poll(watched.data(), count, wait_ms) <= 0)
            continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (owner[i] && (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                read_some(owner[i]->read_end.get(), owner[i]->target) == Read::End)
                owner[i]->read_end.reset();
        }
    }
    return true;
}

}  // namespace

ToolRun run_tool(const QString& program, const QStringList& arguments, bool capture_output, int timeout_ms)
{
    ToolRun run;
    std::array<CapturedStream, 2> streams;
    if (capture_output)
        open_pipe(&streams[0], &run.output);
    open_pipe(&streams[1], &run.error_output);
    const pid_t pid = spawn(program, arguments, streams[0].write_end.get(), streams[1].write_end.get());
    run.pid = pid;
    for (CapturedStream& stream : streams)
        stream.write_end.reset();
    const FileDescriptor pidfd = open_pidfd(pid);

    int status = 0;
    if (!wait_draining(pid, pidfd, streams, QDeadlineTimer(timeout_ms), &status)) {
        ::kill(pid, SIGKILL);
        reap(pid, &status, 0);
        run.end = ToolRun::End::TimedOut;
        run.code = SIGKILL;
        return run;
    }
    for (CapturedStream& stream : streams)
        if (stream.read_end.valid())
            read_rest(stream.read_end.get(), stream.target);
    if (WIFSIGNALED(status)) {
        run.end = ToolRun::End::Signalled;
        run.code = WTERMSIG(status);
    } else {
        run.code = WEXITSTATUS(status);
    }
    return run;
}

namespace {

QString complaint(const ToolRun& run)
{
    const QString said = QString::fromUtf8(run.error_output).simplified();
    return said.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(said.left(SHOWN_TOOL_ERROR_CHARACTERS));
}

}  // namespace

QByteArray run_tool_to_end(const QString& program, const QStringList& arguments, bool capture_output, ToolStatus status,
                           int timeout_ms)
{
    std::fflush(stdout);
    const auto failure = [&](const QString& reason) {
        return std::runtime_error(
            QStringLiteral("%1 %2: %3").arg(program, arguments.join(QLatin1Char(' ')), reason).toStdString());
    };
    ToolRun run;
    try {
        run = run_tool(program, arguments, capture_output, timeout_ms);
    } catch (const std::exception& not_started) {
        throw failure(QString::fromUtf8(not_started.what()));
    }
    if (run.end == ToolRun::End::TimedOut)
        throw failure(QStringLiteral("no answer within %1 s").arg(timeout_ms / 1000));
    if (status == ToolStatus::Checked && run.end == ToolRun::End::Signalled)
        throw failure(QStringLiteral("ended by signal %1").arg(run.code) + complaint(run));
    if (status == ToolStatus::Checked && run.code != 0)
        throw failure(QStringLiteral("exit status %1").arg(run.code) + complaint(run));
    return run.output;
}
