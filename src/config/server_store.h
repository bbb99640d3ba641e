#pragma once

#include "config/server.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

// The server the user sets up in the window: kept in the user's deployment file, its password in
// the desktop's keyring when there is one.
namespace config {

// `text` (a deployment file's bytes) with each key of `values` set to its value, or its lines
// removed (nullopt). A key's first line is replaced in place, later ones dropped, missing ones
// appended; every other line stays as it was, byte for byte.
using KeyValues = std::vector<std::pair<QString, std::optional<QString>>>;
QByteArray updated_deployment_text(const QByteArray& text, const KeyValues& values);

// Sets `values` in the user's deployment file at `path` as updated_deployment_text does, making the
// file (0600, starting with `heading`) and its folder (0700) when missing. Throws std::runtime_error
// when it cannot be written.
void write_user_settings(const QString& path, const KeyValues& values, const QByteArray& heading);

// Writes host, port, method and the plugin with its options into `path` (folder 0700, file 0600),
// and either `password_store=keyring` (the keyring has just taken the password) or the password
// itself; the settings of this run follow (model().server_changed()). Throws std::runtime_error
// when the file cannot be written. ServerSave (server_save.h) puts the password in the keyring first.
void store_server_file(const Server& server, const QString& path, bool password_in_keyring);

// The user's settings file cannot be read: a save would lose its other lines. Throws
// std::runtime_error saying so; an absent file is fine.
void require_readable_settings(const QString& path);

}  // namespace config
