#include "gui/tray_host.h"

#include <QElapsedTimer>
#include <QThread>

namespace tray_host {

namespace {
// A panel that comes up is seen within this time; the asks are cheap.
constexpr int POLL_INTERVAL_MS = 200;
}  // namespace

bool wait_for_host(int limit_ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!any_host_present()) {
        if (waited.elapsed() >= limit_ms)
            return false;
        QThread::msleep(POLL_INTERVAL_MS);
    }
    return true;
}

}  // namespace tray_host
