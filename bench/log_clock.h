#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Timestamps the program's log lines as they are written: standard output goes into a pipe that a
// thread reads, stamping each line with the time it arrived (microseconds after the write). The
// log says where the program is, so the stamps split an operation into its steps without any
// change to the program. Every line is also copied to a file for diagnosis.
class LogClock {
public:
    using Clock = std::chrono::steady_clock;
    struct Line {
        Clock::time_point at;
        std::string text;
    };

    explicit LogClock(const std::string& copy_path);
    ~LogClock();
    LogClock(const LogClock&) = delete;
    LogClock& operator=(const LogClock&) = delete;

    // The number of lines so far; an index to search from later.
    std::size_t size() const;
    // The first line at or after `from` that starts with `prefix`, and its index.
    std::optional<std::pair<std::size_t, Line>> find(std::size_t from, const std::string& prefix) const;
    // Waits (briefly) until lines written before this call have arrived.
    void settle() const;

private:
    int saved_stdout_ = -1;
    int read_fd_ = -1;
    int copy_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;

    void read_loop();
};
