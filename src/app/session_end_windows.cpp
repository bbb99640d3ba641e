#include "app/session_end.h"

#include "base/log.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>

#include <utility>

#include <windows.h>

namespace {

constexpr wchar_t WATCH_WINDOW_CLASS[] = L"VexmoraVpnSessionEndWatch";

}  // namespace

// Qt's own windows pass the messages through the native event filter. A program started in the
// tray has none that does (its hidden top-level windows are the tray icon's and the input
// method's), so the watch keeps a hidden top-level window of its own as well.
class SessionEndWatch::Filter : public QAbstractNativeEventFilter {
public:
    explicit Filter(std::function<void()> tear_down);
    ~Filter() override;

    bool nativeEventFilter(const QByteArray& event_type, void* message, long* result) override;

private:
    std::function<void()> run_tear_down;
    bool ended = false;
    HWND hidden_window = nullptr;

    void session_message(UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
};

SessionEndWatch::Filter::Filter(std::function<void()> tear_down) : run_tear_down(std::move(tear_down))
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = WATCH_WINDOW_CLASS;
    RegisterClassW(&window_class);  // fails harmlessly when already registered
    // Top-level, not message-only: only top-level windows are told of the session's end.
    hidden_window =
        CreateWindowExW(0, WATCH_WINDOW_CLASS, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (!hidden_window) {
        log_line(LogLevel::Warning,
                 QStringLiteral("No window of its own to learn of the session's end (error %1)").arg(GetLastError()));
        return;
    }
    SetWindowLongPtrW(hidden_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

SessionEndWatch::Filter::~Filter()
{
    if (hidden_window)
        DestroyWindow(hidden_window);
}

LRESULT CALLBACK SessionEndWatch::Filter::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (auto* filter = reinterpret_cast<Filter*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
        filter->session_message(message, wparam, lparam);
        if (message == WM_QUERYENDSESSION)
            return TRUE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool SessionEndWatch::Filter::nativeEventFilter(const QByteArray& event_type, void* message, long*)
{
    if (event_type == "windows_generic_MSG") {
        const MSG* msg = static_cast<const MSG*>(message);
        session_message(msg->message, msg->wParam, msg->lParam);
    }
    return false;
}

// The messages come to every top-level window, ours and Qt's: the first one of an end acts.
void SessionEndWatch::Filter::session_message(UINT message, WPARAM wparam, LPARAM lparam)
{
    // A cancelled end (another program refused it, or the user went back): the session goes on,
    // and its next end must be acted on again.
    if (message == WM_ENDSESSION && !wparam) {
        ended = false;
        return;
    }
    if (message != WM_QUERYENDSESSION && message != WM_ENDSESSION)
        return;
    if (!ended) {
        ended = true;
        log_line(LogLevel::Debug,
                 QStringLiteral("Session ending (%1), cleaning up...")
                     .arg((lparam & ENDSESSION_LOGOFF) ? QStringLiteral("log off") : QStringLiteral("shut down")));
        run_tear_down();
    }
    // Once WM_ENDSESSION is answered, Windows may end the process at any moment; Qt quits on it
    // only when one of its own windows is told.
    if (message == WM_ENDSESSION)
        QCoreApplication::quit();
}

SessionEndWatch::SessionEndWatch(QCoreApplication& app, const std::function<void()>& tear_down)
    : filter(std::make_unique<Filter>(tear_down))
{
    app.installNativeEventFilter(filter.get());
}

// The filter takes itself out of the application when it is destroyed.
SessionEndWatch::~SessionEndWatch() = default;
