#pragma once

#include <functional>

// Qt's X layer ends the process with exit(1) when the connection to the display breaks (the X
// server died, the display went away with the session): the event loop never returns and no
// destructor of ours runs. While an ExitCleanup lives, an exit handler runs its cleanup at that
// point, so that the proxy setting and ss-local do not outlive the program. The exit status stays
// what exit() was given.
class ExitCleanup {
public:
    explicit ExitCleanup(std::function<void()> cleanup);
    // A normal end needs no handler: the window has taken the tunnel down by then.
    ~ExitCleanup();
    ExitCleanup(const ExitCleanup&) = delete;
    ExitCleanup& operator=(const ExitCleanup&) = delete;
};
