#pragma once

#include <map>
#include <string>
#include <vector>

// Which GSettings keys the user has set, as GIO tells (g_settings_get_user_value): a key the user
// never set follows the system's default, which an administrator may change, so that it must be
// put back unset rather than pinned to today's default. No Qt here: GIO's headers and Qt's
// keywords do not mix.
namespace gsettings_user_values {

// For each of `keys` ("<schema> <key>"), whether the user has set it. Throws std::runtime_error
// when a schema or key is not installed.
std::map<std::string, bool> user_set(const std::vector<std::string>& keys);

}  // namespace gsettings_user_values
