#pragma once

#include <string>

// GNOME's ignore-hosts as gsettings prints it (GVariant text, e.g. ['localhost', '127.0.0.0/8']),
// parsed and printed by GLib itself so that the text written is the text read back. No Qt here:
// GLib's headers and Qt's keywords do not mix.
namespace gnome_ignore_hosts {

// `printed` with each local range it lacks added after the user's own entries, printed as gsettings
// prints it. Throws std::runtime_error when `printed` is not a list of strings.
std::string with_local_network(const std::string& printed);

}  // namespace gnome_ignore_hosts
