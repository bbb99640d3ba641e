/*
 * Builds one Notify method call and hands it to the session bus without blocking. send returns
 * before the service has replied. The answer reaches the handler of a pending-call watcher later,
 * through the application's event loop, and that handler logs an error reply and disposes of the
 * watcher.
 */
#include "gui/desktop_notice.h"

#include "base/log.h"
#include "config/config.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace desktop_notice {

namespace {
constexpr char ICON_NAME[] = "vexmora-vpn";
// The service's own default display time.
constexpr int DEFAULT_EXPIRY = -1;
}  // namespace

void send(const QString& message)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    const QString app_name = QLatin1String(config::APP_NAME);
    // The desktop entry lets the desktop group the notification under the program's name and icon.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("vexmora-vpn")}};
    // The order and types are those of Notify's signature, susssasa{sv}i. The zero has to be
    // unsigned, since a plain int would be marshalled as another type; as the id to replace it
    // means a new notification.
    call << app_name << 0U << QString::fromLatin1(ICON_NAME) << app_name << message << QStringList() << hints
         << DEFAULT_EXPIRY;
    auto* answer =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), QCoreApplication::instance());
    QObject::connect(answer, &QDBusPendingCallWatcher::finished, [](QDBusPendingCallWatcher* finished) {
        const QDBusPendingReply<unsigned int> reply = *finished;
        if (reply.isError())
            log_line(QStringLiteral("[WARNING] Notification not shown: ") + reply.error().message());
        // Deferred, because the watcher is still emitting finished at this point.
        finished->deleteLater();
    });
}

}  // namespace desktop_notice
