// Systems without D-Bus (Windows): the tray, always there, shows every notification.
#include "gui/desktop_notice.h"

#include "base/log.h"

namespace desktop_notice {

void send(const QString& message)
{
    log_line(QStringLiteral("[WARNING] Notification not shown (no tray and no notification service): ") + message);
}

}  // namespace desktop_notice
