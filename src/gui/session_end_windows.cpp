#include "gui/session_end.h"

#include "base/log.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>

#include <utility>

#include <windows.h>

class SessionEndWatch::Filter : public QAbstractNativeEventFilter {
public:
    explicit Filter(std::function<void()> tear_down);

    bool nativeEventFilter(const QByteArray& event_type, void* message, long* result) override;

private:
    std::function<void()> tear_down_;
    bool ended_ = false;
};

SessionEndWatch::Filter::Filter(std::function<void()> tear_down) : tear_down_(std::move(tear_down)) {}

bool SessionEndWatch::Filter::nativeEventFilter(const QByteArray& event_type, void* message, long*)
{
    if (event_type != "windows_generic_MSG")
        return false;
    const MSG* msg = static_cast<const MSG*>(message);
    // A cancelled end (another program refused it, or the user went back): the session goes on, and
    // its next end must be acted on again.
    if (msg->message == WM_ENDSESSION && !msg->wParam) {
        ended_ = false;
        return false;
    }
    // Both messages come to every top-level window, ours and Qt's hidden ones: the first one acts.
    const bool ending = msg->message == WM_QUERYENDSESSION || msg->message == WM_ENDSESSION;
    if (ended_ || !ending)
        return false;
    ended_ = true;
    log_line(QStringLiteral("[DEBUG] Session ending (%1), cleaning up...")
                 .arg((msg->lParam & ENDSESSION_LOGOFF) ? QStringLiteral("log off") : QStringLiteral("shut down")));
    tear_down_();
    return false;
}

SessionEndWatch::SessionEndWatch(QCoreApplication& app, const std::function<void()>& tear_down)
    : filter_(std::make_unique<Filter>(tear_down))
{
    app.installNativeEventFilter(filter_.get());
}

// The filter takes itself out of the application when it is destroyed.
SessionEndWatch::~SessionEndWatch() = default;
