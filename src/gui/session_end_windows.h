#pragma once

#include <QAbstractNativeEventFilter>

#include <functional>

// Windows ends a session (log off, shut down, restart) by asking every top-level window with
// WM_QUERYENDSESSION and then telling it with WM_ENDSESSION; once WM_ENDSESSION has been answered
// the process may be ended at any moment, without a signal or a close. This filter runs
// `tear_down` on the first WM_ENDSESSION that says the session really ends, while the process can
// still do so, and then lets Qt answer the message as usual.
class SessionEndFilter : public QAbstractNativeEventFilter {
public:
    explicit SessionEndFilter(std::function<void()> tear_down);

    bool nativeEventFilter(const QByteArray& event_type, void* message, long* result) override;

private:
    std::function<void()> tear_down_;
    bool ended_ = false;
};
