#pragma once

#include <QString>

// The XDG autostart entry behind "Start at login" on POSIX systems (autostart_posix.cpp): where it
// lives and what it says. Windows keeps the setting in the registry: no source of it includes this.
namespace autostart {

QString entry_path();
// The desktop entry's text: Exec= the program, quoted as the Desktop Entry specification asks, then
// --minimized. Throws std::runtime_error for a path that an entry cannot hold (a line break).
QString desktop_entry(const QString& program);

}  // namespace autostart
