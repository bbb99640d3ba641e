#include "gui/session_end.h"

#include "base/log.h"

#include <QByteArray>

#include <utility>

#include <windows.h>

SessionEndFilter::SessionEndFilter(std::function<void()> tear_down) : tear_down_(std::move(tear_down)) {}

bool SessionEndFilter::nativeEventFilter(const QByteArray& event_type, void* message, long*)
{
    if (ended_ || event_type != "windows_generic_MSG")
        return false;
    const MSG* msg = static_cast<const MSG*>(message);
    // Both messages come to every top-level window, ours and Qt's hidden ones.
    const bool ending = msg->message == WM_QUERYENDSESSION || (msg->message == WM_ENDSESSION && msg->wParam);
    if (!ending)
        return false;
    ended_ = true;
    log_line(QStringLiteral("[DEBUG] Session ending (%1), cleaning up...")
                 .arg((msg->lParam & ENDSESSION_LOGOFF) ? QStringLiteral("log off") : QStringLiteral("shut down")));
    tear_down_();
    return false;
}
