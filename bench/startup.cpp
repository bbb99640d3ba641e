// Start-up as a user sees it: starts a program and watches the X server until (a) a top-level
// window of the program's PID is viewable and (b) a window of that PID is embedded in the tray
// host's (trayer's) window tree and viewable. Then it sends SIGTERM, reaps the program with wait4()
// and prints, as "key value" lines:
//   startup_ms   from just before fork() to the moment both conditions held
//   maxrss_kib   the program's peak resident set (ru_maxrss)
//   exit         how it ended
// The same observation for every program, so a bare Qt program and ours compare fairly.
//
// The program's standard output comes through a pipe that is read all along: with --mark
// KEY=PREFIX, KEY is the time from the previous mark (the fork at first) to the first line starting
// with PREFIX; an empty PREFIX stands for the moment it was shown. Marks split the start by the
// program's own log lines.
//
// Usage: bench_startup [--timeout SECONDS] [--mark KEY=PREFIX]... -- PROGRAM [ARGUMENTS...]
//   (DISPLAY names the X server)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The smallest windows counted: a main window is far larger than a tooltip or Qt's helper windows;
// a tray icon is at least 8x8, as the tray end-to-end test requires.
constexpr int MIN_MAIN_SIDE = 200;
constexpr int MIN_ICON_SIDE = 8;
constexpr int POLL_MS = 1;

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "bench_startup: %s\n", message.c_str());
    std::exit(1);
}

// Windows vanish while we look at them (a closing program, Qt's short-lived helpers): such errors
// only mean "not this window".
int ignore_x_errors(Display*, XErrorEvent*)
{
    return 0;
}

struct Tracked {
    bool ours = false;         // carries the program's _NET_WM_PID
    bool under_panel = false;  // a descendant of trayer's panel
};

struct Watch {
    Display* display = nullptr;
    Window root = 0;
    Window panel = 0;
    Atom pid_atom = 0;
    pid_t pid = 0;
    std::map<Window, Tracked> windows;
    bool main_shown = false;
    bool icon_embedded = false;
};

// One point of the start named by a log line.
struct Mark {
    std::string key;
    std::string prefix;  // empty: shown
};

// The program's standard output, stamped line by line as it arrives.
struct ChildLog {
    int fd = -1;
    Clock::time_point start;
    std::string pending;
    std::vector<Mark> marks;
    size_t next = 0;
    Clock::time_point previous;

    void drain()
    {
        char buffer[4096];
        ssize_t count;
        while (fd >= 0 && (count = read(fd, buffer, sizeof buffer)) > 0)
            pending.append(buffer, static_cast<size_t>(count));
        if (fd >= 0 && count == 0) {
            // The end of the output: a closed pipe would wake every poll at once.
            close(fd);
            fd = -1;
        }
        const Clock::time_point now = Clock::now();
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            if (next < marks.size() && !marks[next].prefix.empty() &&
                pending.compare(0, marks[next].prefix.size(), marks[next].prefix) == 0)
                reach(now);
    }

    void reach(Clock::time_point now)
    {
        std::printf("%s %.3f\n", marks[next++].key.c_str(),
                    std::chrono::duration<double, std::milli>(now - previous).count());
        previous = now;
    }
};

std::string res_name(Display* display, Window window)
{
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint))
        return {};
    std::string name = hint.res_name ? hint.res_name : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
    return name;
}

bool viewable(Display* display, Window window, int min_side)
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes))
        return false;
    return attributes.map_state == IsViewable && attributes.width >= min_side && attributes.height >= min_side;
}

std::vector<Window> children_of(Display* display, Window window)
{
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (XQueryTree(display, window, &root_return, &parent, &children, &count)) {
        result.assign(children, children + count);
        XFree(children);
    }
    return result;
}

// trayer's panel: the viewable window whose WM_CLASS instance is "panel" (as the e2e tests find it).
Window find_panel(Display* display, Window window)
{
    for (Window child : children_of(display, window)) {
        if (res_name(display, child) == "panel" && viewable(display, child, 1))
            return child;
        if (Window found = find_panel(display, child))
            return found;
    }
    return 0;
}

bool is_under(Display* display, Window window, Window ancestor)
{
    while (window != 0) {
        Window root_return = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root_return, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        if (parent == ancestor)
            return true;
        if (parent == root_return)
            return false;
        window = parent;
    }
    return false;
}

long window_pid(const Watch& watch, Window window)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(watch.display, window, watch.pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 32 && count == 1)
        pid = *reinterpret_cast<long*>(data);
    if (data)
        XFree(data);
    return pid;
}

// A new top-level window: from now on its property changes, mapping and reparenting reach us. Its
// PID is read after selecting the events, so a property set in between is not missed.
void track(Watch& watch, Window window)
{
    XSelectInput(watch.display, window, PropertyChangeMask | StructureNotifyMask);
    Tracked& tracked = watch.windows[window];
    tracked.ours = window_pid(watch, window) == watch.pid;
    tracked.under_panel = tracked.ours && is_under(watch.display, window, watch.panel);
}

void handle_event(Watch& watch, const XEvent& event)
{
    switch (event.type) {
    case CreateNotify:
        if (event.xcreatewindow.parent == watch.root)
            track(watch, event.xcreatewindow.window);
        break;
    case PropertyNotify:
        if (event.xproperty.atom == watch.pid_atom) {
            Tracked& tracked = watch.windows[event.xproperty.window];
            tracked.ours = window_pid(watch, event.xproperty.window) == watch.pid;
            tracked.under_panel = tracked.ours && is_under(watch.display, event.xproperty.window, watch.panel);
        }
        break;
    case ReparentNotify:
        if (auto found = watch.windows.find(event.xreparent.window); found != watch.windows.end() && found->second.ours)
            found->second.under_panel = is_under(watch.display, event.xreparent.window, watch.panel);
        break;
    case DestroyNotify: watch.windows.erase(event.xdestroywindow.window); break;
    default: break;
    }
}

// Only the program's own windows are asked about, one round trip each, so that watching every
// millisecond does not load the X server the program is talking to.
void check(Watch& watch)
{
    for (const auto& [window, tracked] : watch.windows) {
        if (!tracked.ours)
            continue;
        if (tracked.under_panel && !watch.icon_embedded)
            watch.icon_embedded = viewable(watch.display, window, MIN_ICON_SIDE);
        else if (!tracked.under_panel && !watch.main_shown)
            watch.main_shown = viewable(watch.display, window, MIN_MAIN_SIDE);
    }
}

pid_t spawn(char* const* argv, ChildLog& log)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail(std::string("pipe: ") + std::strerror(errno));
    log.start = log.previous = Clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execvp(argv[0], argv);
        std::fprintf(stderr, "bench_startup: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    log.fd = fds[0];
    return pid;
}

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "unknown";
}

// SIGTERM, then reaping with the resource usage; a program that ignores SIGTERM for 20 s is killed.
rusage stop_and_reap(pid_t pid, int* status, ChildLog& log)
{
    rusage usage{};
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (wait4(pid, status, WNOHANG, &usage) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, status, 0, &usage);
            fail("the program ignored SIGTERM for 20 s");
        }
        // Read on, or a program that logs its way out would block on a full pipe.
        log.drain();
        usleep(2000);
    }
    return usage;
}

Watch open_watch()
{
    Watch watch;
    XSetErrorHandler(ignore_x_errors);
    watch.display = XOpenDisplay(nullptr);
    if (!watch.display)
        fail("cannot open the X display (DISPLAY is not set or the server does not answer)");
    watch.root = DefaultRootWindow(watch.display);
    watch.pid_atom = XInternAtom(watch.display, "_NET_WM_PID", False);
    watch.panel = find_panel(watch.display, watch.root);
    if (!watch.panel)
        fail("no tray host: trayer's panel is not on the display");
    XSelectInput(watch.display, watch.root, SubstructureNotifyMask);
    XSync(watch.display, False);
    return watch;
}

enum class Outcome { Shown, Ended, TimedOut };

// Waits for both conditions, or for the program's end (reaped into `status`), or the time limit.
Outcome wait_until_shown(Watch& watch, ChildLog& log, int timeout_s, int* status)
{
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    std::array<pollfd, 2> fds{pollfd{ConnectionNumber(watch.display), POLLIN, 0}, pollfd{log.fd, POLLIN, 0}};
    for (;;) {
        log.drain();
        fds[1].fd = log.fd;
        while (XPending(watch.display)) {
            XEvent event;
            XNextEvent(watch.display, &event);
            handle_event(watch, event);
        }
        check(watch);
        if (watch.main_shown && watch.icon_embedded)
            return Outcome::Shown;
        if (waitpid(watch.pid, status, WNOHANG) == watch.pid)
            return Outcome::Ended;
        if (Clock::now() > deadline)
            return Outcome::TimedOut;
        // Events wake us at once; the timeout catches what no event reports (an ancestor mapped).
        poll(fds.data(), fds.size(), POLL_MS);
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    int timeout_s = 30;
    ChildLog log;
    int first = 1;
    for (; first + 1 < argc && std::strcmp(argv[first], "--") != 0; first += 2) {
        const std::string option = argv[first], value = argv[first + 1];
        const size_t equals = value.find('=');
        if (option == "--timeout")
            timeout_s = std::atoi(value.c_str());
        else if (option == "--mark" && equals != std::string::npos && equals > 0)
            log.marks.push_back({value.substr(0, equals), value.substr(equals + 1)});
        else
            fail("unknown option " + option + " " + value);
    }
    if (first >= argc || std::strcmp(argv[first], "--") != 0 || first + 1 >= argc)
        fail("usage: bench_startup [--timeout SECONDS] [--mark KEY=PREFIX]... -- PROGRAM [ARGUMENTS...]");
    Watch watch = open_watch();
    watch.pid = spawn(argv + first + 1, log);
    int status = 0;
    switch (wait_until_shown(watch, log, timeout_s, &status)) {
    case Outcome::Shown: break;
    case Outcome::Ended: fail("the program ended before it was shown: " + describe_status(status));
    case Outcome::TimedOut:
        stop_and_reap(watch.pid, &status, log);
        fail(std::string("not shown within ") + std::to_string(timeout_s) + " s (window " +
             (watch.main_shown ? "shown" : "missing") + ", tray icon " +
             (watch.icon_embedded ? "embedded" : "missing") + ")");
    }
    const Clock::time_point shown = Clock::now();
    if (log.next < log.marks.size() && log.marks[log.next].prefix.empty())
        log.reach(shown);
    if (log.next < log.marks.size())
        std::fprintf(stderr, "bench_startup: no log line starting with \"%s\"; marks from there on left out\n",
                     log.marks[log.next].prefix.c_str());
    log.marks.clear();
    const rusage usage = stop_and_reap(watch.pid, &status, log);
    std::printf("startup_ms %.3f\nmaxrss_kib %ld\nexit %s\n",
                std::chrono::duration<double, std::milli>(shown - log.start).count(), usage.ru_maxrss,
                describe_status(status).c_str());
    XCloseDisplay(watch.display);
    return 0;
}
