// Process timings that need no Qt, printed as "key value" lines:
//
//   bench_proc listen-time PORT -- PROGRAM [ARGUMENTS...]
//       starts PROGRAM and connects to 127.0.0.1:PORT every millisecond until one connection is
//       accepted: listen_ms. Then SIGTERM and reaping. The baseline of click-to-connected: what
//       the bare ss-local needs before its SOCKS5 port answers.
//   bench_proc exit-time PID [LOG KEY=PREFIX...]
//       sends SIGTERM to PID (any process, not only a child) and waits on a pidfd for its end:
//       exit_ms, from the kill to the moment the kernel reports the process gone. With a log file,
//       the shutdown is split by the program's log lines: KEY is the time from the previous mark
//       (the kill at first) to the first new line starting with PREFIX; an empty PREFIX stands
//       for the exit.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int TIMEOUT_S = 30;

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "bench_proc: %s\n", message.c_str());
    std::exit(1);
}

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double ms_since(Clock::time_point start)
{
    return ms_between(start, Clock::now());
}

bool port_accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

pid_t spawn(char* const* argv)
{
    const pid_t pid = fork();
    if (pid < 0)
        fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        execvp(argv[0], argv);
        std::fprintf(stderr, "bench_proc: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    return pid;
}

void stop_child(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

int listen_time(int port, char* const* argv)
{
    // A listener that is already there would be timed as ours.
    if (port_accepts(port))
        fail("port " + std::to_string(port) + " already accepts connections before the start");
    const auto start = Clock::now();
    const pid_t pid = spawn(argv);
    while (!port_accepts(port)) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            fail(std::string(argv[0]) + " ended before listening on port " + std::to_string(port));
        if (ms_since(start) > TIMEOUT_S * 1000.0) {
            stop_child(pid);
            fail(std::string(argv[0]) + " did not listen within the time limit");
        }
        usleep(1000);
    }
    const double elapsed = ms_since(start);
    stop_child(pid);
    std::printf("listen_ms %.3f\n", elapsed);
    return 0;
}

// The new whole lines of a growing log file, read from where the last call stopped.
class LogTail {
public:
    explicit LogTail(const char* path) : fd_(path ? open(path, O_RDONLY | O_CLOEXEC) : -1)
    {
        if (path && fd_ < 0)
            fail(std::string("cannot read ") + path + ": " + std::strerror(errno));
        // Only what the program writes from now on counts.
        if (fd_ >= 0)
            lseek(fd_, 0, SEEK_END);
    }
    ~LogTail()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    std::vector<std::string> new_lines()
    {
        std::vector<std::string> lines;
        char buffer[4096];
        ssize_t count;
        while (fd_ >= 0 && (count = read(fd_, buffer, sizeof buffer)) > 0)
            pending_.append(buffer, static_cast<size_t>(count));
        for (size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1))
            lines.push_back(pending_.substr(0, end));
        return lines;
    }

private:
    int fd_;
    std::string pending_;
};

struct Mark {
    std::string key;
    std::string prefix;  // empty: the exit
};

std::vector<Mark> parse_marks(int count, char* const* arguments)
{
    std::vector<Mark> marks;
    for (int i = 0; i < count; ++i) {
        const std::string argument = arguments[i];
        const size_t equals = argument.find('=');
        if (equals == std::string::npos || equals == 0)
            fail("a mark must be KEY=PREFIX: " + argument);
        marks.push_back({argument.substr(0, equals), argument.substr(equals + 1)});
    }
    return marks;
}

int exit_time(pid_t pid, const char* log, const std::vector<Mark>& marks)
{
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        fail("pidfd_open(" + std::to_string(pid) + "): " + std::strerror(errno));
    LogTail tail(log);
    size_t next = 0;
    auto previous = Clock::now();
    const auto start = previous;
    // Through the pidfd, so the signal cannot reach a process that reused the PID.
    if (syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0)
        fail(std::string("pidfd_send_signal: ") + std::strerror(errno));
    pollfd fd{pidfd, POLLIN, 0};
    Clock::time_point end;
    for (;;) {
        // The log is read every millisecond while waiting, so a line's time is known to about 1 ms.
        const int ready = poll(&fd, 1, log ? 1 : TIMEOUT_S * 1000);
        const auto seen = Clock::now();
        for (const std::string& line : tail.new_lines())
            if (next < marks.size() && !marks[next].prefix.empty() && line.rfind(marks[next].prefix, 0) == 0) {
                std::printf("%s %.3f\n", marks[next++].key.c_str(), ms_between(previous, seen));
                previous = seen;
            }
        if (ready == 1) {
            end = seen;
            break;
        }
        if (ms_since(start) > TIMEOUT_S * 1000.0)
            fail("process " + std::to_string(pid) + " did not end within the time limit after SIGTERM");
    }
    if (next < marks.size() && marks[next].prefix.empty())
        std::printf("%s %.3f\n", marks[next++].key.c_str(), ms_between(previous, end));
    // The steps are for reading the total, which stands on its own: a changed log line only costs them.
    if (next < marks.size())
        std::fprintf(stderr,
                     "bench_proc: the log never showed a line starting with \"%s\"; steps from there on left out\n",
                     marks[next].prefix.c_str());
    std::printf("exit_ms %.3f\n", ms_between(start, end));
    close(pidfd);
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc >= 5 && std::strcmp(argv[1], "listen-time") == 0 && std::strcmp(argv[3], "--") == 0)
        return listen_time(std::atoi(argv[2]), argv + 4);
    if (argc >= 3 && std::strcmp(argv[1], "exit-time") == 0)
        return exit_time(static_cast<pid_t>(std::atol(argv[2])), argc >= 4 ? argv[3] : nullptr,
                         parse_marks(argc - 4 > 0 ? argc - 4 : 0, argv + 4));
    fail("usage: bench_proc listen-time PORT -- PROGRAM [ARGUMENTS...] | bench_proc exit-time PID [LOG KEY=PREFIX...]");
}
