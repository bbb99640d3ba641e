// The tray hosts of Linux desktops: a StatusNotifierItem host on the session bus, or an XEmbed tray
// manager, which owns the selection _NET_SYSTEM_TRAY_S<screen> on the X display.
#include "gui/tray_host.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QGuiApplication>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace tray_host {

namespace {

struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// Asked on a connection of its own: Qt's X connection is out of reach without its private headers.
bool xembed_tray_present()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    int screen = 0;
    const std::unique_ptr<xcb_connection_t, XcbDisconnect> connection(xcb_connect(nullptr, &screen));
    if (xcb_connection_has_error(connection.get()))
        return false;
    const QByteArray selection = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
    const xcb_intern_atom_cookie_t atom_cookie =
        xcb_intern_atom(connection.get(), 0, static_cast<uint16_t>(selection.size()), selection.constData());
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection.get(), atom_cookie, nullptr);
    if (!atom)
        return false;
    const xcb_get_selection_owner_cookie_t owner_cookie = xcb_get_selection_owner(connection.get(), atom->atom);
    std::free(atom);
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(connection.get(), owner_cookie, nullptr);
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

}  // namespace

bool status_notifier_host_registered()
{
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.kde.StatusNotifierWatcher"), QDBusConnection::sessionBus());
    return watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool();
}

bool any_host_present()
{
    return status_notifier_host_registered() || xembed_tray_present();
}

}  // namespace tray_host
