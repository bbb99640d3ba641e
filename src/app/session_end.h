#pragma once

#include <functional>
#include <memory>

class QCoreApplication;

// Windows ends a session (log off, shut down, restart) by asking every top-level window with
// WM_QUERYENDSESSION and then telling it with WM_ENDSESSION; once WM_ENDSESSION has been answered
// the process may be ended at any moment, without a signal or a close. While a SessionEndWatch
// lives, the messages to Qt's windows (through a native event filter) and to a hidden window of its
// own (a program started in the tray has no Qt window that hears them) run `tear_down` on the
// first of the two, before Qt answers as usual, and WM_ENDSESSION quits the event loop. A
// WM_ENDSESSION that says the end was cancelled does not count, and makes the next end count
// again. Qt closes the visible windows on WM_QUERYENDSESSION as well; the watch does not depend
// on that.
//
// Elsewhere the session manager's commitDataRequest tells of the end, and the watch does nothing
// (session_end_posix.cpp).
class SessionEndWatch {
public:
    SessionEndWatch(QCoreApplication& app, const std::function<void()>& tear_down);
    ~SessionEndWatch();
    SessionEndWatch(const SessionEndWatch&) = delete;
    SessionEndWatch& operator=(const SessionEndWatch&) = delete;

private:
    class Filter;  // the platform's native event filter, none on POSIX systems
    std::unique_ptr<Filter> filter;
};
