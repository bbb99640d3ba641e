#pragma once

#include <QString>

// "Start at login": the program started with --minimized when the user logs in. On Linux an XDG
// autostart entry ($XDG_CONFIG_HOME/autostart/vexmora-vpn.desktop, gui/xdg_autostart.h), on Windows
// the value "Vexmora VPN" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
namespace autostart {

inline constexpr char MINIMIZED_OPTION[] = "--minimized";

// Whether the program is set to start at login now.
bool enabled();
// Sets `program` (an absolute path) to start at login, or removes that. Throws std::runtime_error.
void set_enabled(bool on, const QString& program);

}  // namespace autostart
