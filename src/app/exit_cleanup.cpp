#include "app/exit_cleanup.h"

#include <cstdlib>
#include <exception>
#include <utility>

namespace {

std::function<void()>& pending_cleanup()
{
    static std::function<void()> cleanup;
    return cleanup;
}

void run_pending_cleanup()
{
    // Taken out first: it runs at most once, also should it end in exit() itself.
    std::function<void()> cleanup = std::exchange(pending_cleanup(), nullptr);
    if (!cleanup)
        return;
    try {
        cleanup();
    } catch (const std::exception&) {
        // Nothing can be reported any more; the process ends as exit() was asked to.
    }
}

}  // namespace

ExitCleanup::ExitCleanup(std::function<void()> cleanup)
{
    pending_cleanup() = std::move(cleanup);
    // Exit handlers run in the reverse order of their registration, static destructors included: a
    // handler registered now runs before the destruction of everything the program has set up so
    // far, Qt's own objects among them.
    std::atexit(run_pending_cleanup);
}

ExitCleanup::~ExitCleanup()
{
    pending_cleanup() = nullptr;
}
