#include "log_clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

LogClock::LogClock(const std::string& copy_path)
{
    copy_fd_ = ::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int fds[2];
    if (copy_fd_ < 0 || ::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot capture the log: ") + std::strerror(errno));
    std::fflush(stdout);
    saved_stdout_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    // Standard output itself (not CLOEXEC): children such as gsettings share it, as in the program.
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] { read_loop(); });
}

LogClock::~LogClock()
{
    std::fflush(stdout);
    // Putting the old standard output back closes the pipe's last writer: the reader sees its end.
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
    reader_.join();
    ::close(read_fd_);
    ::close(copy_fd_);
}

void LogClock::read_loop()
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(read_fd_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        const Clock::time_point now = Clock::now();
        [[maybe_unused]] const ssize_t copied = ::write(copy_fd_, buffer, static_cast<size_t>(count));
        pending.append(buffer, static_cast<size_t>(count));
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            lines_.push_back(Line{now, pending.substr(0, end)});
    }
}

std::size_t LogClock::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

std::optional<std::pair<std::size_t, LogClock::Line>> LogClock::find(std::size_t from, const std::string& prefix) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t index = from; index < lines_.size(); ++index)
        if (lines_[index].text.compare(0, prefix.size(), prefix) == 0)
            return std::make_pair(index, lines_[index]);
    return std::nullopt;
}

void LogClock::settle() const
{
    std::fflush(stdout);
    // The reader runs as soon as the pipe has data; a few milliseconds are ample.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
