#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

// Stands in for the desktop's notification service (org.freedesktop.Notifications) on the test's
// own session bus, on a connection of its own, and records each Notify as
// "app name|replaces id|icon|summary|body". The real service (xfce4-notifyd) is the end-to-end
// tests' (tests/e2e/notifications.sh); it needs a display, which these tests do not have.
class NotificationRecorder : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    NotificationRecorder();
    ~NotificationRecorder() override;

    // Takes the service's name on the bus, or gives it up; false when that fails.
    bool serve();
    void stop_serving();

    QStringList received;

public slots:
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout);

private:
    QDBusConnection connection;
};
