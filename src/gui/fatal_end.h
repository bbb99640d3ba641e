#pragma once

#include <functional>

// Two ends skip every handler of the program: a Qt fatal error (qFatal; Qt's Wayland platform ends
// the program so when the compositor goes) and std::terminate (an exception nobody caught). While a
// FatalEnd lives, either one on the GUI thread first runs `clean_up`, the normal switch-off, and the
// program then ends as it would have (abort). On another thread the GUI thread's objects cannot be
// touched safely: that end is left to the guard against sudden death (guard/death_guard.h).
class FatalEnd {
public:
    explicit FatalEnd(std::function<void()> clean_up);
    // Puts the handlers that were there before back.
    ~FatalEnd();
    FatalEnd(const FatalEnd&) = delete;
    FatalEnd& operator=(const FatalEnd&) = delete;
};
