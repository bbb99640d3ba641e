/*
 * Hooks Qt's message handler and the terminate handler so that a stored function can run before
 * the process aborts. Both hooks are plain functions without a user pointer, so the function, the
 * earlier handlers and the once-only flag are kept at file level, and one FatalEnd at a time is
 * assumed. Both paths meet in clean_up_on_gui_thread.
 */
#include "gui/fatal_end.h"

#include "base/log.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <utility>

namespace {

std::function<void()>& pending_clean_up()
{
    static std::function<void()> clean_up;
    return clean_up;
}

QtMessageHandler previous_message_handler = nullptr;
std::terminate_handler previous_terminate_handler = nullptr;
std::atomic<bool> ending{false};

bool on_gui_thread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// At most once, and only on the GUI thread: a fatal end during the cleanup itself goes its way.
void clean_up_on_gui_thread()
{
    // exchange returns the old value, so a second call, nested or from another thread, sees true
    // and leaves.
    if (ending.exchange(true) || !on_gui_thread())
        return;
    // A copy, so that the function stays alive even if running it destroys the FatalEnd, which
    // empties the original.
    const std::function<void()> clean_up = pending_clean_up();
    if (!clean_up)
        return;
    try {
        clean_up();
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[ERROR] Cleanup on the way out failed: ") + QString::fromUtf8(failure.what()));
    }
}

void on_message(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // The earlier handler goes first, so the message is out before the cleanup begins.
    previous_message_handler(type, context, message);
    if (type == QtFatalMsg)
        clean_up_on_gui_thread();  // Qt aborts once this returns
}

QString current_exception_text()
{
    const std::exception_ptr current = std::current_exception();
    // Null when std::terminate was called with no exception in flight.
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
    log_line(QStringLiteral("[ERROR] The program is ending on %1 (%2)")
                 .arg(current_exception_text(),
                      on_gui_thread() ? QStringLiteral("GUI thread") : QStringLiteral("another thread")));
    clean_up_on_gui_thread();
    std::abort();
}

}  // namespace

FatalEnd::FatalEnd(std::function<void()> clean_up)
{
    // Stored before the hooks go in, and cleared after they are out.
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
