#include "app/fatal_end.h"

#include "base/log.h"

#include <QGuiApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

namespace {

// A Wayland end seen on another thread waits this long for the GUI thread to take up the cleanup,
// which it may not while a blocking step of a connect runs; the guard repairs after that.
constexpr std::chrono::seconds WAYLAND_CLEAN_UP_START{2};
// ... and this long for a cleanup under way to finish (its tools have their own time limits).
constexpr std::chrono::seconds WAYLAND_CLEAN_UP_FINISH{20};

std::function<void(const QString&)>& pending_clean_up()
{
    static std::function<void(const QString&)> clean_up;
    return clean_up;
}

QtMessageHandler previous_message_handler = nullptr;
std::terminate_handler previous_terminate_handler = nullptr;
std::atomic<bool> ending{false};

// Where the cleanup stands, for a thread that waits for it before the process ends.
struct CleanUpProgress {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool finished = false;
};

CleanUpProgress& progress()
{
    static CleanUpProgress state;
    return state;
}

void mark_progress(bool CleanUpProgress::*step)
{
    {
        const std::lock_guard<std::mutex> lock(progress().mutex);
        progress().*step = true;
    }
    progress().changed.notify_all();
}

bool on_gui_thread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// At most once, and only on the GUI thread: a fatal end during the cleanup itself goes its way.
void clean_up_on_gui_thread(const QString& cause)
{
    if (!on_gui_thread() || ending.exchange(true))
        return;
    mark_progress(&CleanUpProgress::started);
    const std::function<void(const QString&)> clean_up = pending_clean_up();
    try {
        if (clean_up)
            clean_up(cause);
    } catch (const std::exception& failure) {
        log_line(LogLevel::Error,
                 QStringLiteral("Cleanup on the way out failed: ") + QString::fromUtf8(failure.what()));
    }
    mark_progress(&CleanUpProgress::finished);
}

// Qt's Wayland platform reads the compositor's events on a thread of its own, and that thread
// reports the lost connection and calls _exit(1) once the warning is written. It is held here while
// the GUI thread, told through its event queue, cleans up; the GUI thread may also meet the broken
// connection itself first, and then cleans up in place.
void clean_up_before_other_thread_ends(const QString& cause)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    const auto clean_up_there = [cause] { clean_up_on_gui_thread(cause); };
    QMetaObject::invokeMethod(app, clean_up_there, Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(progress().mutex);
    if (progress().changed.wait_for(lock, WAYLAND_CLEAN_UP_START, [] { return progress().started; }))
        progress().changed.wait_for(lock, WAYLAND_CLEAN_UP_FINISH, [] { return progress().finished; });
}

// QWaylandDisplay::checkError's warnings (Qt 5.15), each followed by _exit(1): the compositor went
// away ("... broke. Did the Wayland compositor die?") or the connection failed otherwise.
bool announces_wayland_exit(QtMsgType type, const QString& message)
{
    return type == QtWarningMsg && QGuiApplication::platformName().startsWith(QLatin1String("wayland")) &&
           message.startsWith(QLatin1String("The Wayland connection "));
}

void on_message(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    previous_message_handler(type, context, message);
    if (type == QtFatalMsg) {
        clean_up_on_gui_thread(QStringLiteral("a fatal error"));  // Qt aborts once this returns
    } else if (announces_wayland_exit(type, message)) {
        const QString cause = QStringLiteral("a lost Wayland connection");
        if (on_gui_thread())
            clean_up_on_gui_thread(cause);
        else
            clean_up_before_other_thread_ends(cause);
    }
}

QString current_exception_text()
{
    const std::exception_ptr current = std::current_exception();
    if (!current)
        return QStringLiteral("std::terminate");
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& failure) {
        return QStringLiteral("an uncaught exception: ") + QString::fromUtf8(failure.what());
    } catch (...) {
        return QStringLiteral("an uncaught exception");
    }
}

[[noreturn]] void on_terminate()
{
    log_line(LogLevel::Error, QStringLiteral("The program is ending on %1 (%2)")
                                  .arg(current_exception_text(), on_gui_thread() ? QStringLiteral("GUI thread")
                                                                                 : QStringLiteral("another thread")));
    clean_up_on_gui_thread(QStringLiteral("a fatal error"));
    std::abort();
}

}  // namespace

FatalEnd::FatalEnd(std::function<void(const QString& cause)> clean_up)
{
    pending_clean_up() = std::move(clean_up);
    previous_message_handler = qInstallMessageHandler(on_message);
    previous_terminate_handler = std::set_terminate(on_terminate);
}

FatalEnd::~FatalEnd()
{
    std::set_terminate(previous_terminate_handler);
    qInstallMessageHandler(previous_message_handler);
    pending_clean_up() = nullptr;
}
