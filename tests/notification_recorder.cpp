/*
 * Takes the notification service's place on the session bus and turns each incoming Notify call
 * into one line of text. The bus connection is opened at construction, but the service can be
 * reached by its name only between serve and stop_serving.
 */
#include "notification_recorder.h"

namespace {
const char SERVICE[] = "org.freedesktop.Notifications";
const char PATH[] = "/org/freedesktop/Notifications";
}  // namespace

NotificationRecorder::NotificationRecorder()
    : connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notification-recorder")))
{
}

NotificationRecorder::~NotificationRecorder()
{
    stop_serving();
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-recorder"));
}

bool NotificationRecorder::serve()
{
    // The object goes up before the name, so whoever sees the service can already call it.
    return connection.registerObject(QLatin1String(PATH), this, QDBusConnection::ExportAllSlots) &&
           connection.registerService(QLatin1String(SERVICE));
}

void NotificationRecorder::stop_serving()
{
    connection.unregisterService(QLatin1String(SERVICE));
    connection.unregisterObject(QLatin1String(PATH));
}

uint NotificationRecorder::Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                                  const QString& summary, const QString& body, const QStringList&, const QVariantMap&,
                                  int)
{
    received << QStringList{app_name, QString::number(replaces_id), app_icon, summary, body}.join('|');
    // The count doubles as the notification's id, 1 for the first, as the protocol reserves 0.
    return static_cast<uint>(received.size());
}
