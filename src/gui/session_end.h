#pragma once

#include <QAbstractNativeEventFilter>

#include <functional>

// Windows ends a session (log off, shut down, restart) by asking every top-level window with
// WM_QUERYENDSESSION and then telling it with WM_ENDSESSION; once WM_ENDSESSION has been answered
// the process may be ended at any moment, without a signal or a close. This filter runs
// `tear_down` on the first of the two (a WM_ENDSESSION that says the end was cancelled does not
// count), before Qt answers the message as usual. Qt closes the visible windows on
// WM_QUERYENDSESSION as well; the filter does not depend on that.
class SessionEndFilter : public QAbstractNativeEventFilter {
public:
    explicit SessionEndFilter(std::function<void()> tear_down);

    bool nativeEventFilter(const QByteArray& event_type, void* message, long* result) override;

private:
    std::function<void()> tear_down_;
    bool ended_ = false;
};
