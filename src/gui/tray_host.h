#pragma once

// Which tray the desktop offers the icon. Qt 5.15 speaks StatusNotifierItem over D-Bus (KDE
// Plasma, GNOME with the AppIndicator extension, Cinnamon, XFCE 4.18) when the watcher reports a
// host as the first tray icon is created, and keeps that choice for the run; otherwise it docks
// the icon in an XEmbed tray (or in Windows' own notification area).
namespace tray_host {

// Asks org.kde.StatusNotifierWatcher for IsStatusNotifierHostRegistered, the question Qt asks.
// Always false where there is no D-Bus.
bool status_notifier_host_registered();

// A tray of any kind is there: a StatusNotifierItem host, an XEmbed tray manager on the X
// display, or the system's own. Unlike QSystemTrayIcon::isSystemTrayAvailable(), which fixes
// Qt's choice of route at its first call, it may be asked before the icon exists.
bool any_host_present();

// Waits (blocking) up to `limit_ms` for a tray of any kind; true when one is there.
bool wait_for_host(int limit_ms);

}  // namespace tray_host
