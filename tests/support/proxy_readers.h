#pragma once

#include <QString>

// The proxy settings as the programs that follow them read them, not as this program wrote them.
namespace testsupport {

// What GLib's GNOME resolver (the one GTK programs use) gives for `url`: its first proxy, such as
// "http://127.0.0.1:1081" or "direct://", or what went wrong.
QString gnome_resolved_proxy(const QString& url);
// A key of [Proxy Settings] in the user's kioslaverc as KDE's programs read it (kreadconfig5);
// "(absent)" when it is not there at all.
QString kde_key(const QString& key);

}  // namespace testsupport
