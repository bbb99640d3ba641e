#pragma once

#include <QString>

// A notification handed straight to the desktop's notification service
// (org.freedesktop.Notifications), for desktops with no tray to show it (GNOME without the
// AppIndicator extension). Titled "Vexmora VPN", with the icon "vexmora-vpn".
namespace desktop_notice {

// Asynchronous: it never waits for the service. A service that does not answer or refuses leaves
// one "[WARNING] " line; the window's status remains the place for the news then.
void send(const QString& message);

}  // namespace desktop_notice
