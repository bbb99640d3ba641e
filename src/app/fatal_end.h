#pragma once

#include <QString>

#include <functional>

// Three ends skip every handler of the program: a Qt fatal error (qFatal), std::terminate (an
// exception nobody caught) and a lost Wayland compositor: Qt's Wayland platform warns "The Wayland
// connection broke. Did the Wayland compositor die?" and calls _exit(1), which runs no exit handler
// and no destructor. While a FatalEnd lives, any of them on the GUI thread first runs `clean_up`, the
// normal switch-off, with a few words on the cause ("a fatal error"), and the program then ends as
// it would have (abort, _exit). On another thread the GUI thread's objects cannot be touched safely:
// a fatal error there is left to the guard against sudden death (guard/death_guard.h). The Wayland
// warning comes from Qt's thread that reads the compositor's events: that thread is held until the
// GUI thread has cleaned up (for a bounded time, after which the guard repairs).
class FatalEnd {
public:
    explicit FatalEnd(std::function<void(const QString& cause)> clean_up);
    // Puts the handlers that were there before back.
    ~FatalEnd();
    FatalEnd(const FatalEnd&) = delete;
    FatalEnd& operator=(const FatalEnd&) = delete;
};
