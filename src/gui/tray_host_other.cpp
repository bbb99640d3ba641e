// Systems without D-Bus (Windows): the system's own notification area, which Qt asks itself.
#include "gui/tray_host.h"

#include <QSystemTrayIcon>

namespace tray_host {

bool status_notifier_host_registered()
{
    return false;
}

bool any_host_present()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace tray_host
